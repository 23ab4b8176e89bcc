#include "core/download.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log_mirror.h"
#include "sjis.h"

namespace {

using namespace simpleget;
using Events = std::vector<std::string>;

// The return value and the error code are scripted apart, because the loop logs both but its
// dialog shows just the error code: {-1, -5} gives "ret=-1 err=-5" and "(-5)".
struct Outcome {
    int ret;
    int err;
};

// Every fake writes into one event list, so that the order of log lines,
// library calls, beeps and dialogs is checked as a whole.
class FakeLibrary : public LinkLibrary {
public:
    explicit FakeLibrary(Events& events) : events_(events) {}

    // Taken from the front, one per call, so {{-1, 7}} makes the first call fail and the second
    // succeed.
    std::deque<Outcome> nego_outcomes, download_outcomes, end_outcomes;
    bool refuse_empty_name = false;
    int cleanup_err = -1;  // written by an end call through a variable other than the last one seen

    int nego(int port, int mode, int speed_code, int* err) override {
        events_.push_back(call("nego", port, mode, speed_code));
        // Only the address matters: end() compares it with its own pointer to tell whether the
        // caller passes the same error variable again.
        last_err_ = err;
        return next(nego_outcomes, err);
    }
    int download(int port, int mode, int speed_code, const char* name, const char* path, int* err) override {
        events_.push_back(call("download", port, mode, speed_code) + " " + name + " " + path);
        last_err_ = err;
        // The refusal comes before the queue is touched, so it repeats on every attempt and uses
        // up no scripted outcome.
        if (refuse_empty_name && *name == '\0') {
            *err = 3;
            return -1;
        }
        return next(download_outcomes, err);
    }
    int end(int port, int mode, int speed_code, int* err) override {
        events_.push_back(call("end", port, mode, speed_code) + (err == last_err_ ? "" : " scratch"));
        // A different variable marks the cleanup call after a failed download. It fails with
        // cleanup_err and leaves end_outcomes alone; the " scratch" suffix makes the choice of
        // variable visible in the event list.
        if (err != last_err_) {
            *err = cleanup_err;
            return -1;
        }
        return next(end_outcomes, err);
    }

private:
    static std::string call(const char* what, int port, int mode, int speed_code) {
        return std::string(what) + " COM" + std::to_string(port) + " mode " + std::to_string(mode) + " code " +
               std::to_string(speed_code);
    }
    static int next(std::deque<Outcome>& outcomes, int* err) {
        // Zero for both values is what the loop logs as "Ok!!".
        Outcome o{0, 0};
        if (!outcomes.empty()) {
            o = outcomes.front();
            outcomes.pop_front();
        }
        *err = o.err;
        return o.ret;
    }

    Events& events_;
    int* last_err_ = nullptr;
};

class FakeLog : public LogView {
public:
    explicit FakeLog(Events& events) : events_(events) {}
    void add_line(std::string_view line) override { events_.push_back("log: " + std::string(line)); }
    void repaint() override { events_.push_back("repaint"); }

private:
    Events& events_;
};

class FakeDialog : public ErrorDialog {
public:
    explicit FakeDialog(Events& events) : events_(events) {}
    std::deque<int> answers;
    std::vector<std::string> messages;

    int show(const std::string& message, bool offer_switch) override {
        // The event records just whether the switch was offered; the text goes to `messages`, so
        // that tests of the order need not repeat it.
        events_.push_back(offer_switch ? "dialog with switch" : "dialog without switch");
        messages.push_back(message);
        // Cancel as the fallback keeps a failure without a scripted answer from being retried.
        int answer = answers.empty() ? kModalCancel : answers.front();
        if (!answers.empty()) answers.pop_front();
        return answer;
    }

private:
    Events& events_;
};

class FakeBeeper : public Beeper {
public:
    explicit FakeBeeper(Events& events) : events_(events) {}
    // Every type other than kBeepWarning is recorded as information.
    void beep(unsigned type) override { events_.push_back(type == kBeepWarning ? "beep warning" : "beep information"); }

private:
    Events& events_;
};

class FakeApp : public AppControl {
public:
    explicit FakeApp(Events& events) : events_(events) {}
    void terminate() override { events_.push_back("terminate"); }
    void show_end_button() override { events_.push_back("end button"); }

private:
    Events& events_;
};

class DownloadLoop : public ::testing::Test {
protected:
    // The tests fill Settings directly instead of through configure(), so path and device name
    // must both be set here. The other fields keep their defaults, which show up in the expected
    // calls as COM1 and code 4.
    DownloadLoop() {
        settings.DownloadPath = R"(C:\DATA\MEMO.TXT)";
        settings.DownloadName = "MEMO.TXT";
    }

    // Returns a copy of everything recorded since the last clear(), not just the events of this
    // run.
    Events run() {
        run_downloads(settings, library, log, beeper, dialog, app);
        return events;
    }

    // The log lines and repaint of a phase.
    static Events phase(const std::string& text) { return {"log:  ", "log: " + text, "repaint"}; }

    static Events concat(std::initializer_list<Events> parts) {
        Events all;
        for (const Events& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    Settings settings;
    // Declared before the fakes, which keep a reference to it: members are built in this order and
    // destroyed in reverse, so the list outlives them.
    Events events;
    FakeLibrary library{events};
    FakeLog log{events};
    FakeDialog dialog{events};
    FakeBeeper beeper{events};
    FakeApp app{events};

    const std::string nego_dock = sjis("ネゴシエーション：ドッキングステーション");
    const std::string nego_infrared = sjis("ネゴシエーション：赤外線");
    const std::string download = sjis("ダウンロード");
    const std::string end_of_link = sjis("終了処理");
    // Negotiation and end are expected with mode 5, the download between them with mode -1.
    const std::string nego_call = "nego COM1 mode 5 code 4";
    const std::string download_call = R"(download COM1 mode -1 code 4 MEMO.TXT C:\DATA\MEMO.TXT)";
    const std::string end_call = "end COM1 mode 5 code 4";
};

TEST_F(DownloadLoop, SuccessfulRunLogsEachPhase) {
    // Each phase() stands for three events: a log line of a single space, the phase's title and a
    // repaint. The library call must come after the repaint, so the title is on screen before the
    // call begins.
    EXPECT_EQ(run(), concat({phase(nego_dock),
                             {nego_call, "log: Ok!!"},
                             phase(download),
                             {download_call, "log: Ok!!"},
                             phase(end_of_link),
                             {end_call, "log: Ok!!", "beep information", "end button"}}));
}

TEST_F(DownloadLoop, NegotiationFailureStopsBeforeTheDownload) {
    // After a failed negotiation no end call is expected, not even a cleanup one. No answer is
    // queued, so the dialog cancels and the program terminates.
    library.nego_outcomes = {{-1, -5}};
    EXPECT_EQ(run(),
              concat({phase(nego_dock),
                      {nego_call, "log: NG!! ret=-1 err=-5", "beep warning", "dialog without switch", "terminate"}}));
    ASSERT_EQ(dialog.messages.size(), 1u);
    EXPECT_EQ(dialog.messages[0], sjis("Orvaneからの受信に失敗しました。(-5)\r\n"
                                       "Port = ドッキングステーション，COM1\r\n"
                                       "Speed = 19200\r\n"
                                       "Phase = ネゴシエーション"));
}

TEST_F(DownloadLoop, DownloadFailureEndsTheLinkAndReportsTheDownloadsCode) {
    library.download_outcomes = {{-1, -3}};
    // Unlike the download's -3, so the "(-3)" in the message proves that the cleanup's error did
    // not replace it. The cleanup's own result is not logged either.
    library.cleanup_err = -1;
    EXPECT_EQ(run(), concat({phase(nego_dock),
                             {nego_call, "log: Ok!!"},
                             phase(download),
                             {download_call, "log: NG!! ret=-1 err=-3", end_call + " scratch", "beep warning",
                              "dialog without switch", "terminate"}}));
    EXPECT_EQ(dialog.messages.at(0), sjis("Orvaneからの受信に失敗しました。(-3)\r\n"
                                          "Port = ドッキングステーション，COM1\r\n"
                                          "Speed = 19200\r\n"
                                          "Phase = ダウンロード"));
}

TEST_F(DownloadLoop, EndFailureIsReportedAndARetryFetchesTheFileAgain) {
    // The single entry fails the first attempt's end call; the second attempt finds the queue
    // empty and succeeds.
    library.end_outcomes = {{-1, 7}};
    dialog.answers = {kModalRetry};
    // Stops at the end call, before its result, because the two attempts are alike up to there and
    // differ only afterwards. A retry starts again from negotiation.
    Events attempt = concat({phase(nego_dock),
                             {nego_call, "log: Ok!!"},
                             phase(download),
                             {download_call, "log: Ok!!"},
                             phase(end_of_link),
                             {end_call}});
    EXPECT_EQ(run(), concat({attempt,
                             {"log: NG!! ret=-1 err=7", "beep warning", "dialog without switch"},
                             attempt,
                             {"log: Ok!!", "beep information", "end button"}}));
    EXPECT_NE(dialog.messages.at(0).find(sjis("(7)\r\n")), std::string::npos);
    EXPECT_NE(dialog.messages.at(0).find(sjis("Phase = 終了処理")), std::string::npos);
}

TEST_F(DownloadLoop, SwitchTogglesThePortAndEveryAttemptNamesIt) {
    settings.PortNumbers = {1, 3};
    settings.Speed = 9600;
    settings.SpeedCode = 5;
    library.nego_outcomes = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Traced: COM1 fails, switch to COM3, fails, switch back to COM1, fails, cancel. That takes
    // three failures and three answers.
    dialog.answers = {kModalSwitch, kModalSwitch, kModalCancel};
    Events got = run();

    auto failed_attempt = [](const std::string& line, int port) {
        return concat({phase(line),
                       {"nego COM" + std::to_string(port) + " mode 5 code 5", "log: NG!! ret=-1 err=-1", "beep warning",
                        "dialog with switch"}});
    };
    EXPECT_EQ(got, concat({failed_attempt(nego_dock, 1),
                           failed_attempt(nego_infrared, 3),
                           failed_attempt(nego_dock, 1),
                           {"terminate"}}));
    ASSERT_EQ(dialog.messages.size(), 3u);
    EXPECT_EQ(dialog.messages[1], sjis("Orvaneからの受信に失敗しました。(-1)\r\n"
                                       "Port = 赤外線，COM3\r\n"
                                       "Speed = 9600\r\n"
                                       "Phase = ネゴシエーション"));
    // Two switches bring the index back to the port the run began with.
    EXPECT_EQ(settings.PortIndex, 0);
}

TEST_F(DownloadLoop, AnyAnswerButSwitchOrCancelRetriesOnTheSamePort) {
    settings.PortNumbers = {1, 3};
    settings.PortIndex = 1;
    for (int answer : {kModalRetry, 0, 1, 7}) {
        // The indices below count from the start of the list, so the events of the previous answer
        // must go first.
        events.clear();
        library.nego_outcomes = {{-1, -6}};
        dialog.answers = {answer};
        Events got = run();
        ASSERT_GE(got.size(), 9u) << answer;
        EXPECT_EQ(got[3], "nego COM3 mode 5 code 4") << answer;
        // A failed attempt takes seven events, 0 to 6: three for the phase, then call, result,
        // beep and dialog. The second attempt therefore has its title at 8 and its call at 10;
        // infrared and COM3 there show that the port was kept.
        EXPECT_EQ(got[8], "log: " + nego_infrared) << answer;
        EXPECT_EQ(got[10], "nego COM3 mode 5 code 4") << answer;
        EXPECT_EQ(got.back(), "end button") << answer;
    }
}

TEST_F(DownloadLoop, AutoCloseEndsTheProgramAfterSuccessOnly) {
    settings.AutoClose = 1;
    EXPECT_EQ(run().back(), "terminate");

    events.clear();
    // Two failures, retried and then cancelled: the one "terminate" comes from the cancel, so
    // AutoClose adds none after a failed attempt.
    dialog.answers = {kModalRetry, kModalCancel};
    library.nego_outcomes = {{-1, -5}, {-1, -5}};
    Events got = run();
    EXPECT_EQ(std::count(got.begin(), got.end(), "terminate"), 1);
    EXPECT_EQ(dialog.messages.size(), 2u);

    events.clear();
    // Only 1 closes the program here; 2 leaves the end button as 0 does.
    settings.AutoClose = 2;
    EXPECT_EQ(run().back(), "end button");
}

TEST_F(DownloadLoop, EmptyArgumentIsRefusedByTheLibraryOnEveryAttempt) {
    settings.DownloadPath.clear();
    settings.DownloadName.clear();
    library.refuse_empty_name = true;
    dialog.answers = {kModalRetry, kModalCancel};
    // The download event ends in two blanks, the separators before an empty name and an empty
    // path. Negotiation still runs first, as the refusal comes from the download call.
    Events attempt = concat({phase(nego_dock),
                             {nego_call, "log: Ok!!"},
                             phase(download),
                             {"download COM1 mode -1 code 4  ", "log: NG!! ret=-1 err=3", end_call + " scratch",
                              "beep warning", "dialog without switch"}});
    EXPECT_EQ(run(), concat({attempt, attempt, {"terminate"}}));
    EXPECT_EQ(dialog.messages.at(1), sjis("Orvaneからの受信に失敗しました。(3)\r\n"
                                          "Port = ドッキングステーション，COM1\r\n"
                                          "Speed = 19200\r\n"
                                          "Phase = ダウンロード"));
}

TEST(LogFileMirror, KeepsTheWholeLogInTheFile) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("simpleget_log_" + std::to_string(getpid()) + ".txt")).string();
    // Old content shows that the mirror starts the file afresh. The temporary stream closes at the
    // end of the statement, before the mirror opens the same path.
    std::ofstream(path) << "left over from an earlier run\r\n";
    Events events;
    FakeLog inner(events);
    {
        // The block ends the mirror's life before the file is read, so the check does not depend
        // on when the mirror flushes.
        LogFileMirror mirror(inner, path);
        mirror.add_line("Port0 = 1");
        mirror.add_line(" ");
        mirror.repaint();
    }
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove(path);
    // Each line gets CR LF, and the repaint reaches the inner log but leaves no trace in the file.
    EXPECT_EQ(text, "Port0 = 1\r\n \r\n");
    EXPECT_EQ(events, (Events{"log: Port0 = 1", "log:  ", "repaint"}));
}

}  // namespace
