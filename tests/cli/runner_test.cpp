// The commands against a scripted device: what reaches the library, in which
// order, what is printed, and the exit code.
#include <gtest/gtest.h>

#include <hostlink.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/outcome.h"
#include "cli/runner.h"

namespace hostlink::cli {
namespace {

// Records every call as one line; answers with the result code set for
// that call's name (0 when none), and fills out-values from its fields.
class ScriptedLink : public Link {
public:
    std::vector<std::string> calls;
    std::map<std::string, int> results;
    std::vector<uint8_t> listing;  // raw entries the device holds
    int listing_total = 0;
    ClockBytes clock{24, 1, 2, 3, 4, 5};
    ClockBytes clock_set{};
    ChkdskResult chkdsk_answer;

    int answer(const std::string& name, const std::string& detail = "") {
        calls.push_back(detail.empty() ? name : name + " " + detail);
        const auto it = results.find(name);
        return it == results.end() ? 0 : it->second;
    }
    int nego() override { return answer("nego"); }
    int end() override { return answer("end"); }
    int copy(const std::string& s, const std::string& t) override { return answer("copy", s + " " + t); }
    int del(const std::string& n) override { return answer("del", n); }
    int dir(const std::string& path, std::size_t capacity, Listing& l) override {
        const int err = answer("dir", path + " " + std::to_string(capacity));
        if (err) return err;
        const std::size_t stored = std::min<std::size_t>(capacity, static_cast<std::size_t>(listing_total)) * 22;
        l.entries.assign(listing.begin(), listing.begin() + static_cast<std::ptrdiff_t>(stored));
        l.total = listing_total;
        return 0;
    }
    int format(const std::array<int, 4>& p, int type) override {
        return answer("format", std::to_string(p[0]) + "," + std::to_string(p[3]) + " " + std::to_string(type));
    }
    int stdform(int type) override { return answer("stdform", std::to_string(type)); }
    int ren(const std::string& o, const std::string& n) override { return answer("ren", o + " " + n); }
    int reset() override { return answer("reset"); }
    int ver(VersionBytes& v) override {
        v = {'E', 'M', 'U', '0', '1', '.', '0', '0'};
        return answer("ver");
    }
    int download(const std::string& d, const std::string& l) override { return answer("download", d + " " + l); }
    int upload(const std::string& l, const std::string& d) override { return answer("upload", l + " " + d); }
    int mkdir(const std::string& n) override { return answer("mkdir", n); }
    int rmdir(const std::string& n) override { return answer("rmdir", n); }
    int chdir(const std::string& n) override { return answer("chdir", n); }
    int gtime(ClockBytes& c) override {
        c = clock;
        return answer("gtime");
    }
    int stime(const ClockBytes& c) override {
        clock_set = c;
        return answer("stime");
    }
    int gpower(int& b) override {
        b = 3900;
        return answer("gpower");
    }
    int gsysfile(SystemFile& d) override {
        d.fill(7);
        return answer("gsysfile");
    }
    int ssysfile(const SystemFile&) override { return answer("ssysfile"); }
    int chkdsk(int mode, ChkdskResult& r) override {
        r = chkdsk_answer;
        return answer("chkdsk", std::to_string(mode));
    }
    FailureFacts explain(int err) override {
        return {err > 0 && err != 2 && err != 3, "text " + std::to_string(err), ""};
    }
};

struct RunnerTest : ::testing::Test {
    ScriptedLink link;
    Feedback feedback;
    std::ostringstream out, err;
    std::istringstream in;
    RunnerSettings settings;
    bool interrupted = false;

    RunnerTest() {
        settings.port_label = "/dev/ttyX";
        settings.interrupted = [this] { return interrupted; };
        settings.is_local_file = [](const std::string& p) { return p == "a.txt" || p == "b.txt"; };
        settings.is_local_dir = [](const std::string&) { return false; };
        settings.local_now = [] {
            std::tm t{};
            t.tm_year = 125;
            t.tm_mon = 5;
            t.tm_mday = 7;
            t.tm_hour = 8;
            t.tm_min = 9;
            t.tm_sec = 10;
            return t;
        };
    }
    int run(std::vector<std::string> words, const std::string& input = "") {
        in.str(input);
        std::string line;
        for (const auto& w : words) line += "\"" + w + "\" ";
        ParseResult parsed = parse_batch_line(line);
        if (!parsed.invocation && words.at(0) == "batch") {  // batch is not a batch line of its own
            Command c;
            c.verb = Verb::batch;
            c.args.assign(words.begin() + 1, words.end());
            parsed.invocation = Invocation{{}, c};
        }
        EXPECT_TRUE(parsed.invocation) << line << parsed.error;
        Runner runner(link, feedback, settings, out, err, in);
        return runner.run(parsed.invocation->command);
    }
    std::string calls() const {
        std::string s;
        for (const auto& c : link.calls) s += c + "\n";
        return s;
    }
};

TEST_F(RunnerTest, EachCommandNegotiatesOnceCallsItsFunctionAndEndsTheLink) {
    struct Case {
        std::vector<std::string> words;
        const char* call;
    };
    const Case cases[] = {
        {{"cp", "A/B", "C"}, "copy A\\B C"},
        {{"mv", "/X", "Y"}, "ren \\X Y"},
        {{"mkdir", "D/E"}, "mkdir D\\E"},
        {{"rmdir", "D"}, "rmdir D"},
        {{"cd", "D"}, "chdir D"},
        {{"reset"}, "reset"},
        {{"format", "--yes", "2"}, "stdform 2"},
        {{"format", "--yes", "--params", "1", "2", "3", "4", "3"}, "format 1,4 3"},
        {{"chkdsk", "5"}, "chkdsk 5"},
        {{"get", "LOGS/A.TXT"}, "download LOGS\\A.TXT A.TXT"},
        {{"put", "a.txt", "b.txt", "LOGS"}, "upload a.txt LOGS\\a.txt\nupload b.txt LOGS\\b.txt"},
        {{"time", "--set", "2024-02-29", "23:59:58"}, "stime"},
        {{"sysfile", "put", "/dev/null"}, nullptr},  // refused before the link: not 512 bytes
    };
    for (const auto& c : cases) {
        link.calls.clear();
        const int code = run(c.words);
        if (!c.call) {
            EXPECT_EQ(code, kExitUsage);
            EXPECT_EQ(calls(), "");
            continue;
        }
        EXPECT_EQ(code, kExitOk) << err.str();
        EXPECT_EQ(calls(), "nego\n" + std::string(c.call) + "\nend\n") << c.words[0];
    }
    EXPECT_EQ(link.clock_set, (ClockBytes{24, 2, 29, 23, 59, 58}));
}

TEST_F(RunnerTest, NamesReachTheDeviceInItsBytesAndComeBackInOurs) {
    struct Case {
        std::vector<std::string> words;
        std::string call;
    };
    const Case cases[] = {
        {{"mkdir", "表"}, "mkdir \x95\x5C"},
        {{"cp", "表/A:81", "ｱ"}, "copy \x95\x5C\\A\x81 \xB1"},
        {{"get", "LOGS/表.TXT"}, "download LOGS\\\x95\x5C.TXT 表.TXT"},
        {{"get", "A:2FB"}, "download A/B A:2FB"},  // a '/' of the device's stays escaped here
        {{"put", "a.txt", "表"}, "upload a.txt \x95\x5C\\a.txt"},
        {{"ls", "表/*.TXT"}, "dir \x95\x5C\\*.TXT 256"},
    };
    for (const auto& c : cases) {
        link.calls.clear();
        EXPECT_EQ(run(c.words), kExitOk) << err.str();
        EXPECT_EQ(calls(), "nego\n" + c.call + "\nend\n") << c.words[0];
    }
    link.calls.clear();
    out.str("");
    link.listing.assign(22, 0);
    const std::string name = "\x95\x5C.TXT";
    std::copy(name.begin(), name.end(), link.listing.begin() + 9);
    link.listing_total = 1;
    EXPECT_EQ(run({"ls"}), kExitOk);
    EXPECT_EQ(out.str(), "表.TXT\n");
}

TEST_F(RunnerTest, NamesTheDeviceCannotHoldAreRefusedBeforeTheLinkIsUsed) {
    struct Case {
        std::vector<std::string> words;
        const char* line;
    };
    const Case cases[] = {
        {{"mkdir", "ŝ"}, "hostlink: mkdir ŝ: name \"ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"rm", "A", "LOGS/ŝ"}, "hostlink: rm LOGS/ŝ: name \"LOGS/ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"ls", "é"}, "hostlink: ls é: name \"é\": the device cannot hold \"é\" (U+00E9)\n"},
        {{"get", "ŝ.TXT"}, "hostlink: get: name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"get", "LOGS/.."}, "hostlink: get: 'LOGS/..' names a folder, not a file\n"},
        {{"put", "ŝ.txt"}, "hostlink: put: name \"ŝ.txt\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"put", "a.txt", "LOGS/ŝ"}, "hostlink: put: name \"LOGS/ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"put", "dir/A\\B.TXT"},
         "hostlink: put: name \"A\\B.TXT\": the device would read its '\\' as a folder separator\n"},
    };
    for (const auto& c : cases) {
        link.calls.clear();
        err.str("");
        EXPECT_EQ(run(c.words), kExitUsage) << c.words[0];
        EXPECT_EQ(err.str(), c.line);
        EXPECT_EQ(calls(), "");
    }
}

TEST_F(RunnerTest, AFailureIsOneLineWithItsExitCodeAndTheLinkStillEnds) {
    struct Case {
        std::string failing;
        int err;
        std::vector<std::string> words;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"download", 7, {"get", "MEMO.TXT"}, 1, "hostlink: get MEMO.TXT: device status 7 (text 7)\n"},
        {"download", HL_TIMED_OUT, {"get", "MEMO.TXT"}, 4, "hostlink: get MEMO.TXT: the device stopped answering\n"},
        {"del", HL_CANCELLED, {"rm", "A", "B"}, 130, "hostlink: rm A: cancelled\n"},
        {"nego", HL_LINK_BUSY, {"ls"}, 5, "hostlink: another program is using /dev/ttyX\n"},
        {"nego",
         HL_LINK_FAILED,
         {"ls"},
         3,
         "hostlink: no link to the device on /dev/ttyX (is it docked and switched on?)\n"},
        {"download",
         HL_SYSTEM_ERROR,
         {"get", "MEMO.TXT", "-o", "/x/m.txt"},
         6,
         "hostlink: get MEMO.TXT: cannot write /x/m.txt\n"},
        {"upload", HL_SYSTEM_ERROR, {"put", "a.txt"}, 6, "hostlink: put a.txt: cannot read a.txt\n"},
        {"end",
         HL_LINK_FAILED,
         {"reset"},
         3,
         "hostlink: ending the link: the link to the device failed on /dev/ttyX\n"},
    };
    for (const auto& c : cases) {
        link.calls.clear();
        link.results = {{c.failing, c.err}};
        err.str("");
        EXPECT_EQ(run(c.words), c.code) << c.failing;
        EXPECT_EQ(err.str(), c.line);
        // The link ends after a failed command, but not after a failed negotiation (nothing to end).
        EXPECT_EQ(link.calls.back() == "end", c.failing != "nego") << calls();
        EXPECT_EQ(std::count(link.calls.begin(), link.calls.end(), "del B"), 0);
    }
}

TEST_F(RunnerTest, AFailedEndAfterAFailedCommandKeepsTheFirstFailure) {
    link.results = {{"mkdir", 5}, {"end", HL_TIMED_OUT}};
    EXPECT_EQ(run({"mkdir", "X"}), kExitDeviceRefused);
    EXPECT_EQ(err.str(), "hostlink: mkdir X: device status 5 (text 5)\n");
}

TEST_F(RunnerTest, ListingAsksAgainWithRoomForEveryEntry) {
    link.listing_total = 300;
    link.listing.assign(300 * 22, 0);
    for (int i = 0; i < 300; ++i) link.listing[static_cast<std::size_t>(i) * 22 + 9] = 'A';
    EXPECT_EQ(run({"ls", "LOGS/"}), kExitOk);
    EXPECT_EQ(calls(), "nego\ndir LOGS\\ 256\ndir LOGS\\ 300\nend\n");
    const std::string listed = out.str();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 300);

    link.calls.clear();
    link.listing_total = 0;
    EXPECT_EQ(run({"ls"}), kExitOk);
    EXPECT_EQ(calls(), "nego\ndir *.* 256\nend\n");
}

TEST_F(RunnerTest, JsonResults) {
    settings.json = true;
    EXPECT_EQ(run({"battery"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["battery"], 3900);
    out.str("");
    EXPECT_EQ(run({"time"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["time"], "2024-01-02 03:04:05");
    out.str("");
    EXPECT_EQ(run({"version"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["version"], "EMU01.00");
    out.str("");
    link.chkdsk_answer = {true, {12, 3}, 0, ""};
    EXPECT_EQ(run({"chkdsk"}), 0);
    const auto counted = nlohmann::json::parse(out.str());
    EXPECT_EQ(counted["files"], 12);
    EXPECT_EQ(counted["directories"], 3);
    out.str("");
    link.chkdsk_answer = {false, {}, 4, "OK 12 FILES 3 DIRS"};
    EXPECT_EQ(run({"chkdsk", "1"}), 0);
    const auto texted = nlohmann::json::parse(out.str());
    EXPECT_EQ(texted["result"], 4);
    EXPECT_EQ(texted["text"], "OK 12 FILES 3 DIRS");
}

TEST_F(RunnerTest, PlainResults) {
    EXPECT_EQ(run({"time"}), 0);
    EXPECT_EQ(run({"battery"}), 0);
    EXPECT_EQ(run({"version"}), 0);
    link.chkdsk_answer = {false, {}, 0, "OK"};
    EXPECT_EQ(run({"chkdsk", "1"}), 0);
    EXPECT_EQ(out.str(), "2024-01-02 03:04:05\nbattery: 3900\nEMU01.00\nresult 0: OK\n");
}

TEST_F(RunnerTest, TimeSetNowTakesTheLocalClockAndBadTimesNeverReachTheDevice) {
    EXPECT_EQ(run({"time", "--set"}), 0);
    EXPECT_EQ(link.clock_set, (ClockBytes{25, 6, 7, 8, 9, 10}));
    EXPECT_EQ(run({"time", "--set", "now"}), 0);
    link.calls.clear();
    for (const auto& words : std::vector<std::vector<std::string>>{{"time", "--set", "2023-02-29", "10:00"},
                                                                   {"time", "--set", "2024-01-01"},
                                                                   {"time", "2024-01-01", "10:00"}}) {
        EXPECT_EQ(run(words), kExitUsage);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(RunnerTest, FormatWantsConsentBeforeTheLinkIsUsed) {
    EXPECT_EQ(run({"format"}), kExitUsage);
    EXPECT_NE(err.str().find("--yes"), std::string::npos);
    settings.may_ask = true;
    EXPECT_EQ(run({"format"}, "n\n"), kExitCancelled);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(run({"format"}, "y\n"), kExitOk);
    EXPECT_EQ(calls(), "nego\nstdform 1\nend\n");
}

TEST_F(RunnerTest, PutOfAMissingFileIsRefusedBeforeTheLinkIsUsed) {
    EXPECT_EQ(run({"put", "a.txt", "gone.txt"}), kExitOk);  // gone.txt is the device folder
    link.calls.clear();
    EXPECT_EQ(run({"put", "gone.txt"}), kExitPcFailure);
    EXPECT_EQ(err.str(), "hostlink: put gone.txt: no such file\n");
    EXPECT_EQ(calls(), "");
}

TEST_F(RunnerTest, BatchSharesOneLinkAndStopsAtTheFirstFailureWithItsLine) {
    const std::string script =
        "# make a folder\n"
        "mkdir NEW\n"
        "\n"
        "cd NEW\n"
        "   # indented comment\n"
        "rm GONE.TXT\n"
        "ls\n";
    link.results = {{"del", 4}};
    EXPECT_EQ(run({"batch"}, script), kExitDeviceRefused);
    EXPECT_EQ(calls(), "nego\nmkdir NEW\nchdir NEW\ndel GONE.TXT\nend\n");
    EXPECT_EQ(err.str(), "hostlink: line 6: rm GONE.TXT: device status 4 (text 4)\n");
}

TEST_F(RunnerTest, BatchRefusesABadLineBeforeConnecting) {
    EXPECT_EQ(run({"batch", "-"}, "ls\ncp ONLYONE\n"), kExitUsage);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(err.str().rfind("hostlink: line 2: ", 0), 0u) << err.str();
    err.str("");
    EXPECT_EQ(run({"batch", "/nonexistent/batch.txt"}), kExitPcFailure);
    EXPECT_EQ(err.str(), "hostlink: batch: cannot read /nonexistent/batch.txt\n");
}

TEST_F(RunnerTest, CtrlCBetweenCallsStopsBeforeTheNextOne) {
    link.results = {};
    interrupted = true;
    EXPECT_EQ(run({"batch"}, "mkdir A\nmkdir B\n"), kExitCancelled);
    EXPECT_EQ(calls(), "nego\nend\n");
    link.calls.clear();
    EXPECT_EQ(run({"get", "A", "B"}), kExitCancelled);
    EXPECT_EQ(calls(), "nego\nend\n");
}

}  // namespace
}  // namespace hostlink::cli
