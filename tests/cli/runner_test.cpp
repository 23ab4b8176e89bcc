// The commands against a scripted device: what reaches the library, in which
// order, what is printed, and the exit code.
#include <gtest/gtest.h>

#include <hostlink.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/outcome.h"
#include "cli/runner.h"

namespace hostlink::cli {
namespace {

// Runs command lines through the parser and Runner with a scripted device and an in-memory disk,
// then compares calls, output and exit code as text. A test fills link.folders and link.results,
// calls run, and reads calls(), out and err. Each run makes a new Runner over the same link,
// streams and settings, so what one run leaves is seen by the next until clear() drops the calls
// and the two outputs. entry builds one row of a device listing from a zeroed struct, which ends
// the name only while it is shorter than the name field.
hl_entry entry(const std::string& name, bool folder = false, unsigned long size = 1) {
    hl_entry e{};
    std::copy(name.begin(), name.end(), e.name);
    e.size = size;
    e.attributes = folder ? HL_ATTR_DIRECTORY : HL_ATTR_ARCHIVE;
    e.year = 2024;
    e.month = 1;
    e.day = 2;
    return e;
}

// Records every call as one line; answers with the result set for that
// call's line (or, failing that, its name; 0 when none), and fills
// out-values from its fields. Its folders are listings by path.
class ScriptedLink : public Link {
public:
    std::vector<std::string> calls;
    // Keyed by a full call line or by a bare name, so one target can behave unlike the rest:
    // "upload" set to an error and one exact upload line set to 0 makes the other uploads fail.
    std::map<std::string, int> results;
    std::map<std::string, std::vector<hl_entry>> folders;
    std::string last_text;  // what last_error says with the last failure
    int last_errno = 0;
    ClockBytes clock{24, 1, 2, 3, 4, 5};
    ClockBytes clock_set{};
    ChkdskResult chkdsk_answer;
    std::vector<hl_sync_item> sync_items;
    hl_sync_summary sync_summary{};
    int sync_result = 0;
    bool up = false;

    // Logs the call before looking up its result, so a failing call is in the log too. The full
    // line is tried first, then the bare name, then 0. The result is kept in last_ for last_error,
    // and a later success overwrites it with 0, so a failure has to be read before the next call.
    int answer(const std::string& name, const std::string& detail = "") {
        const std::string line = detail.empty() ? name : name + " " + detail;
        calls.push_back(line);
        auto it = results.find(line);
        if (it == results.end()) it = results.find(name);
        last_ = it == results.end() ? 0 : it->second;
        return last_;
    }
    int connect() override {
        const int r = answer("connect");
        up = r == 0;
        return r;
    }
    int disconnect() override {
        up = false;
        return answer("disconnect");
    }
    bool connected() override { return up; }
    // Kept apart from the calls: it sends nothing.
    int set_verify(int mode) override {
        verify_modes.push_back(mode);
        return 0;
    }
    std::vector<int> verify_modes;
    int list(const std::string& path, std::size_t capacity, Listing& l) override {
        // A failure returns before the listing is touched. The capacity is part of the logged
        // line, which is how the tests see a second request with more room.
        if (const int r = answer("list", path + " " + std::to_string(capacity))) return r;
        // operator[] adds a missing path, so a folder that no test set up lists as empty and does
        // not fail. A refused listing has to be scripted in results.
        const auto& all = folders[path];
        // total is the full count even when entries is cut to capacity. With 300 files and room
        // for 256 the runner gets 256 entries and a total of 300, and can tell that it must ask
        // again.
        l.total = static_cast<int>(all.size());
        l.entries.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(capacity, all.size())));
        return 0;
    }
    // A device file with contents lands in the local file, as the library writes it.
    std::map<std::string, std::string> contents;
    // What the last upload read from its local file.
    std::string uploaded;
    int download(const std::string& d, const std::string& l) override {
        // Written before the result is looked up, so a scripted failure can still leave a file
        // behind. The temporary stream is closed at the end of the statement, so the file is
        // complete when the call returns.
        if (const auto it = contents.find(d); it != contents.end()) std::ofstream(l, std::ios::binary) << it->second;
        return answer("download", d + " " + l);
    }
    int upload(const std::string& l, const std::string& d) override {
        std::ifstream file(l, std::ios::binary);
        // Read during the call, because a spooled source is gone once the command ends. A source
        // that is not on the real disk leaves an empty string, and the upload still gets its
        // scripted result.
        uploaded.assign(std::istreambuf_iterator<char>(file), {});
        return answer("upload", l + " " + d);
    }
    int copy(const std::string& s, const std::string& t) override { return answer("copy", s + " " + t); }
    int rename(const std::string& o, const std::string& n) override { return answer("rename", o + " " + n); }
    int remove(const std::string& n) override { return answer("remove", n); }
    int mkdir(const std::string& n) override { return answer("mkdir", n); }
    int rmdir(const std::string& n) override { return answer("rmdir", n); }
    int chdir(const std::string& n) override { return answer("chdir", n); }
    int format(int type, const std::optional<FormatParams>& p) override {
        return answer("format",
                      std::to_string(type) + (p ? " " + std::to_string((*p)[0]) + "," + std::to_string((*p)[3]) : ""));
    }
    int check_disk(int mode, ChkdskResult& r) override {
        r = chkdsk_answer;
        return answer("check_disk", std::to_string(mode));
    }
    int get_clock(ClockBytes& c) override {
        c = clock;
        return answer("get_clock");
    }
    int set_clock(const ClockBytes& c) override {
        clock_set = c;
        return answer("set_clock");
    }
    int battery(int& b) override {
        b = 3900;
        return answer("battery");
    }
    int version(VersionBytes& v) override {
        v = {'E', 'M', 'U', '0', '1', '.', '0', '0'};
        return answer("version");
    }
    int reset() override { return answer("reset"); }
    int read_sysfile(SystemFile& d) override {
        d.fill(7);
        return answer("read_sysfile");
    }
    int write_sysfile(const SystemFile&) override { return answer("write_sysfile"); }
    // Works unlike the other calls: results has no say in what it returns, sync_result does. kinds
    // is indexed by the request's kind, so its order has to follow that enum. The items go through
    // report until it returns false, and the summary is filled in even after such a stop.
    int sync(const SyncRequest& r, const SyncReport& report, hl_sync_summary& summary) override {
        const char* kinds[] = {"backup", "restore", "verify"};
        answer(kinds[static_cast<int>(r.kind)],
               r.local_dir + (r.device_dir ? " " + *r.device_dir : "") + (r.options.dry_run ? " dry" : "") +
                   (r.options.delete_gone ? " delete" : "") + (r.options.content ? " content" : ""));
        for (const auto& item : sync_items)
            if (!report(item)) break;
        summary = sync_summary;
        return sync_result;
    }
    Failure last_error() override {
        // Takes the status out of a device refusal, so HL_E_DEVICE - 7 becomes 7, and gives 0 for
        // other results. The text and errno are whatever the test set, also when the last call
        // succeeded.
        const int status = HL_IS_DEVICE_STATUS(last_) ? HL_DEVICE_STATUS(last_) : 0;
        return {last_, status, last_errno, last_text};
    }

private:
    int last_ = 0;
};

// This computer's files, in memory: folders with their entries, and the files among them.
struct FakeFiles {
    std::set<std::string> files{"a.txt", "b.txt"};
    std::set<std::string> others;  // neither file nor folder: a device, a FIFO
    std::map<std::string, std::vector<LocalEntry>> dirs;
    std::vector<std::string> made;

    // The lambdas capture this and read the sets at call time, so files added after the fixture is
    // built are seen, and the object must neither move nor end before the settings that hold them.
    LocalFiles local() {
        LocalFiles f;
        f.is_file = [this](const std::string& p) { return files.count(p) > 0; };
        f.is_dir = [this](const std::string& p) { return dirs.count(p) > 0; };
        f.exists = [this](const std::string& p) { return files.count(p) + dirs.count(p) + others.count(p) > 0; };
        f.list = [this](const std::string& p) { return dirs.count(p) ? dirs[p] : std::vector<LocalEntry>{}; };
        // Records each request, also for a folder that exists, and adds the folder so that is_dir
        // and exists answer yes from then on.
        f.make_dirs = [this](const std::string& p) {
            made.push_back(p);
            dirs[p];
            return true;
        };
        return f;
    }
};

// The item is given bare pointers, so the strings must live until the run is over. Literals do.
hl_sync_item sync_item(int kind, int state, const char* line, const char* text = "") {
    hl_sync_item item{};
    item.kind = kind;
    item.state = state;
    item.device_name = "X";
    item.local_path = "X";
    item.text = text;
    item.line = line;
    return item;
}

// The settings hold lambdas that point at this fixture and its files. They are built once in the
// constructor, so a test changes behaviour through the members they read, such as interrupted, or
// by replacing a setting before the run.
struct RunnerTest : ::testing::Test {
    ScriptedLink link;
    FakeFiles files;
    Feedback feedback;
    std::ostringstream out, err;
    std::istringstream in;
    RunnerSettings settings;
    bool interrupted = false;

    RunnerTest() {
        settings.port_label = "/dev/ttyX";
        settings.interrupted = [this] { return interrupted; };
        settings.local = files.local();
        settings.local_now = [] {
            // tm counts years from 1900 and months from 0, so 125 and 5 are June 2025. time --set
            // must turn this into the bytes 25 6 7 8 9 10.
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
        // A previous run may have read to the end and left eof set, and new text alone does not
        // reset that. Without this line the next run would read nothing.
        in.clear();
        std::vector<std::string> argv{"hostlink"};
        argv.insert(argv.end(), words.begin(), words.end());
        std::vector<const char*> pointers;
        for (const auto& w : argv) pointers.push_back(w.c_str());
        ParseResult parsed = parse_command_line(static_cast<int>(pointers.size()), pointers.data());
        EXPECT_TRUE(parsed.invocation) << words.at(0) << parsed.error;
        if (!parsed.invocation) return -1;
        // A new Runner each time, so state inside it cannot pass from one command line to the
        // next. What does pass lives in link, files, feedback and settings.
        Runner runner(link, feedback, settings, out, err, in);
        return runner.run(parsed.invocation->command);
    }
    std::string calls() const {
        std::string s;
        for (const auto& c : link.calls) s += c + "\n";
        return s;
    }
    // Leaves results, folders, verify_modes and files.made alone, so a test can script them once
    // and loop, and one that looks at them must reset them itself.
    void clear() {
        link.calls.clear();
        out.str("");
        err.str("");
    }
};

TEST_F(RunnerTest, EachCommandConnectsOnceCallsItsFunctionAndDisconnects) {
    struct Case {
        std::vector<std::string> words;
        // The calls between connect and disconnect, without a last newline. nullptr marks a line
        // that must be refused before the first call.
        const char* calls;
    };
    const Case cases[] = {
        // Whether the target is a device folder, its folder's listing says.
        {{"cp", "A/B", "C"}, "list *.* 256\ncopy A\\B C"},
        {{"mv", "/X", "Y"}, "list *.* 256\nrename \\X Y"},
        {{"mkdir", "D/E"}, "mkdir D\\E"},
        {{"rmdir", "D"}, "rmdir D"},
        {{"cd", "D"}, "chdir D"},
        {{"reset"}, "reset"},
        {{"format", "--yes", "2"}, "format 2"},
        {{"format", "--yes", "--params", "1", "2", "3", "4", "3"}, "format 3 1,4"},
        {{"chkdsk", "5"}, "check_disk 5"},
        {{"get", "LOGS/A.TXT"}, "download LOGS\\A.TXT A.TXT"},
        {{"rm", "A", "B"}, "remove A\nremove B"},
        // Whether LOGS is a device folder, its folder's listing says.
        {{"put", "a.txt", "b.txt", "LOGS"}, "list *.* 256\nupload a.txt LOGS\\a.txt\nupload b.txt LOGS\\b.txt"},
        {{"time", "--set", "2024-02-29", "23:59:58"}, "set_clock"},
        {{"backup", "/b", "LOGS", "-n", "--delete"}, "backup /b LOGS dry delete"},
        {{"restore", "/b"}, "restore /b"},
        {{"backup", "/b", "--checksum"}, "backup /b content"},
        {{"verify", "/b", "--content"}, "verify /b content"},
        {{"sysfile", "put", "/dev/null"}, nullptr},  // refused before the link: not 512 bytes
    };
    // One folder in the root listing decides the rows with a target: C and Y are not in it and are
    // taken as new names, while LOGS is a folder and the uploaded files keep their own names
    // inside it.
    link.folders["*.*"] = {entry("LOGS", true)};
    for (const auto& c : cases) {
        clear();
        const int code = run(c.words);
        if (!c.calls) {
            EXPECT_EQ(code, kExitUsage);
            EXPECT_EQ(calls(), "");
            continue;
        }
        EXPECT_EQ(code, kExitOk) << err.str();
        EXPECT_EQ(calls(), "connect\n" + std::string(c.calls) + "\ndisconnect\n") << c.words[0];
    }
    EXPECT_EQ(link.clock_set, (ClockBytes{24, 2, 29, 23, 59, 58}));
}

// get and put check only when asked; a backup or a restore checks what
// saw line errors unless told otherwise; a batch line checks as it says.
TEST_F(RunnerTest, EachCommandSetsTheCheckOfItsTransfers) {
    struct Case {
        std::vector<std::string> words;
        int mode;
    };
    const Case cases[] = {
        {{"get", "A"}, HL_VERIFY_OFF},
        {{"get", "--verify", "A"}, HL_VERIFY_ALWAYS},
        {{"put", "a.txt", "A"}, HL_VERIFY_OFF},
        {{"put", "--verify", "a.txt", "A"}, HL_VERIFY_ALWAYS},
        {{"backup", "/b"}, HL_VERIFY_AFTER_LINE_ERRORS},
        {{"backup", "/b", "--verify"}, HL_VERIFY_ALWAYS},
        {{"backup", "/b", "--no-verify"}, HL_VERIFY_OFF},
        {{"restore", "/b"}, HL_VERIFY_AFTER_LINE_ERRORS},
        {{"restore", "/b", "--no-verify"}, HL_VERIFY_OFF},
        {{"verify", "/b", "--content"}, HL_VERIFY_OFF},
    };
    for (const auto& c : cases) {
        clear();
        // clear() does not cover this list. The check below wants exactly one entry, so a command
        // that sets the mode twice or not at all fails too.
        link.verify_modes.clear();
        EXPECT_EQ(run(c.words), kExitOk) << err.str();
        EXPECT_EQ(link.verify_modes, std::vector<int>{c.mode}) << c.words[0] << " " << c.words[1];
    }
    clear();
    link.verify_modes.clear();
    EXPECT_EQ(run({"batch"}, "get --verify A\nget B\n"), kExitOk) << err.str();
    EXPECT_EQ(link.verify_modes, (std::vector<int>{HL_VERIFY_ALWAYS, HL_VERIFY_OFF}));
}

TEST_F(RunnerTest, NamesReachTheDeviceInItsBytesAndComeBackInOurs) {
    struct Case {
        std::vector<std::string> words;
        std::string call;
    };
    // 表 becomes 0x95 0x5C, whose second byte equals a backslash yet must not split the path, and
    // the half-width ｱ becomes the single byte 0xB1. ':' with two hex digits is one raw byte, so
    // A:81 is A and 0x81. In A:2FB that byte is '/', which a local name cannot hold, so the local
    // file keeps the escaped form.
    const Case cases[] = {
        {{"mkdir", "表"}, "mkdir \x95\x5C"},
        {{"cp", "表/A:81", "ｱ"}, "list *.* 256\ncopy \x95\x5C\\A\x81 \xB1"},
        {{"get", "LOGS/表.TXT"}, "download LOGS\\\x95\x5C.TXT 表.TXT"},
        {{"get", "A:2FB"}, "download A/B A:2FB"},  // a '/' of the device's stays escaped here
        {{"put", "a.txt", "表/"}, "list *.* 256\nupload a.txt \x95\x5C\\a.txt"},
        {{"ls", "表/*.TXT"}, "list \x95\x5C\\*.TXT 256"},
    };
    // The put row finds its target folder here. Without the entry the trailing '/' would make the
    // runner create the folder first, and a mkdir would show up in the calls.
    link.folders["*.*"] = {entry("\x95\x5C", true)};
    link.folders["\x95\x5C\\*.TXT"] = {entry("A.TXT")};  // the pattern matches something
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), kExitOk) << err.str();
        EXPECT_EQ(calls(), "connect\n" + c.call + "\ndisconnect\n") << c.words[0];
    }
    clear();
    // The way back: the two bytes from the listing print as one character, with the 0x5C not
    // mistaken for a separator.
    link.folders["*.*"] = {entry("\x95\x5C.TXT")};
    EXPECT_EQ(run({"ls"}), kExitOk);
    EXPECT_EQ(out.str(), "表.TXT\n");
}

TEST_F(RunnerTest, NamesTheDeviceCannotHoldAreRefusedBeforeTheLinkIsUsed) {
    struct Case {
        std::vector<std::string> words;
        const char* line;
    };
    // The whole line is checked before connecting. In rm A LOGS/ŝ the first name is good, yet
    // nothing is removed. A local backslash is refused for another reason: the device could hold
    // the byte but would read A\B.TXT as a folder and a file.
    const Case cases[] = {
        {{"mkdir", "ŝ"}, "hostlink: mkdir ŝ: name \"ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"rm", "A", "LOGS/ŝ"}, "hostlink: rm LOGS/ŝ: name \"LOGS/ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"ls", "é"}, "hostlink: ls é: name \"é\": the device cannot hold \"é\" (U+00E9)\n"},
        {{"get", "ŝ.TXT"}, "hostlink: get: name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"get", "-r", "ŝ"}, "hostlink: get: name \"ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"get", "LOGS/.."}, "hostlink: get: 'LOGS/..' names a folder, not a file\n"},
        {{"get", "*/A.TXT"}, "hostlink: get */A.TXT: wildcards only in the last part of a path\n"},
        {{"put", "ŝ.txt"}, "hostlink: put: name \"ŝ.txt\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"put", "a.txt", "LOGS/ŝ"}, "hostlink: put: name \"LOGS/ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
        {{"put", "dir/A\\B.TXT"},
         "hostlink: put: name \"A\\B.TXT\": the device would read its '\\' as a folder separator\n"},
        {{"backup", "/b", "ŝ"}, "hostlink: backup ŝ: name \"ŝ\": the device cannot hold \"ŝ\" (U+015D)\n"},
    };
    files.files.insert({"ŝ.txt", "dir/A\\B.TXT"});
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), kExitUsage) << c.words[0];
        EXPECT_EQ(err.str(), c.line);
        EXPECT_EQ(calls(), "");
    }
}

TEST_F(RunnerTest, AFailureIsOneLineWithItsExitCodeAndTheLinkStillEnds) {
    struct Case {
        std::string failing;
        int result;
        std::vector<std::string> words;
        int code;
        const char* line;
        const char* library_text = "";
        int sys_errno = 0;
    };
    // HL_E_DEVICE - 7 carries the status in the number, so the message says 7 while the exit code
    // is 1. HL_E_PC reads as "cannot write" for a download and "cannot read" for an upload, since
    // the local file is the target of one and the source of the other; errno adds the reason when
    // there is one.
    const Case cases[] = {
        {"download",
         HL_E_DEVICE - 7,
         {"get", "MEMO.TXT"},
         1,
         "hostlink: get MEMO.TXT: device status 7\n",
         "the device refused: status 7"},
        {"download", HL_E_TIMED_OUT, {"get", "MEMO.TXT"}, 4, "hostlink: get MEMO.TXT: the device stopped answering\n"},
        {"remove", HL_E_CANCELLED, {"rm", "A", "B"}, 130, "hostlink: rm A: cancelled\n"},
        {"connect", HL_E_BUSY, {"ls"}, 5, "hostlink: another program is using /dev/ttyX\n"},
        {"connect",
         HL_E_LINK,
         {"ls"},
         3,
         "hostlink: no link to the device on /dev/ttyX (is it docked and switched on?)\n"},
        {"connect",
         HL_E_PORT,
         {"ls"},
         3,
         "hostlink: cannot open /dev/ttyX: Permission denied; join group g\n",
         "cannot open /dev/ttyX: Permission denied",
         13},
        {"connect",
         HL_E_PORT,
         {"ls"},
         3,
         "hostlink: cannot open /dev/ttyX: Input/output error\n",
         "cannot open /dev/ttyX: Input/output error",
         5},
        // A disk that fills during a download is this computer's failure, not the link's.
        {"download",
         HL_E_PC,
         {"get", "MEMO.TXT", "-o", "/x/m.txt"},
         6,
         "hostlink: get MEMO.TXT: cannot write /x/m.txt: no space left on the disk\n",
         "a file or disk on this computer",
         ENOSPC},
        {"upload", HL_E_PC, {"put", "a.txt"}, 6, "hostlink: put a.txt: cannot read a.txt\n"},
        {"list", HL_E_BAD_ENTRY, {"ls"}, 3, "hostlink: ls: the device sent a damaged directory entry\n"},
    };
    // Advice is given for errno 13 alone. The two port rows thus differ in their end: one gets ";
    // join group g", the other, with errno 5, just the library's text.
    settings.port_advice = [](int e) { return e == 13 ? std::string("join group g") : std::string(); };
    for (const auto& c : cases) {
        clear();
        link.results = {{c.failing, c.result}};
        link.last_text = c.library_text;
        link.last_errno = c.sys_errno;
        EXPECT_EQ(run(c.words), c.code) << c.failing;
        EXPECT_EQ(err.str(), c.line);
        // The link ends after a failed command, but not after a failed connection (nothing to end).
        EXPECT_EQ(link.calls.back() == "disconnect", c.failing != "connect") << calls();
        EXPECT_EQ(std::count(link.calls.begin(), link.calls.end(), "remove B"), 0);
    }
}

TEST_F(RunnerTest, AFailedEndAfterWorkThatSucceededIsAWarningAndTheExitCodeIsTheWorks) {
    struct Case {
        std::vector<std::string> words;
        int end_result;
        int code;
        const char* line;
    };
    // A failed end leaves the exit code of the work, with the cancel as the one exception: it
    // gives kExitCancelled, and its line is no longer called a warning.
    const Case cases[] = {
        {{"reset"},
         HL_E_LINK,
         kExitOk,
         "hostlink: warning: ending the link: the link to the device failed on /dev/ttyX: the line was lost\n"},
        {{"get", "MEMO.TXT"},
         HL_E_TIMED_OUT,
         kExitOk,
         "hostlink: warning: ending the link: the device stopped answering\n"},
        {{"put", "a.txt"}, HL_E_DEVICE - 9, kExitOk, "hostlink: warning: ending the link: device status 9\n"},
        {{"batch"}, HL_E_TIMED_OUT, kExitOk, "hostlink: warning: ending the link: the device stopped answering\n"},
        // Ctrl-C while the link ends is still a cancel.
        {{"get", "MEMO.TXT"}, HL_E_CANCELLED, kExitCancelled, "hostlink: ending the link: cancelled\n"},
    };
    for (const auto& c : cases) {
        clear();
        link.results = {{"disconnect", c.end_result}};
        link.last_text = "the line was lost";
        EXPECT_EQ(run(c.words, "mkdir A\n"), c.code) << c.words[0];
        EXPECT_EQ(err.str(), c.line);
    }
}

TEST_F(RunnerTest, AFailedEndAfterAFailedCommandKeepsTheFirstFailure) {
    // Both calls fail, but one message may appear. The timeout at the end says nothing about why
    // mkdir was refused, and its exit code must not replace that one.
    link.results = {{"mkdir", HL_E_DEVICE - 5}, {"disconnect", HL_E_TIMED_OUT}};
    EXPECT_EQ(run({"mkdir", "X"}), kExitDeviceRefused);
    EXPECT_EQ(err.str(), "hostlink: mkdir X: device status 5\n");
}

TEST_F(RunnerTest, ListingAsksAgainWithRoomForEveryEntry) {
    for (int i = 0; i < 300; ++i) link.folders["LOGS\\"].push_back(entry("A"));
    EXPECT_EQ(run({"ls", "LOGS/"}), kExitOk);
    EXPECT_EQ(calls(), "connect\nlist LOGS\\ 256\nlist LOGS\\ 300\ndisconnect\n");
    const std::string listed = out.str();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 300);

    clear();
    EXPECT_EQ(run({"ls"}), kExitOk);
    EXPECT_EQ(calls(), "connect\nlist *.* 256\ndisconnect\n");
}

TEST_F(RunnerTest, JsonResultsStartWithTheirVersion) {
    settings.json = true;
    link.chkdsk_answer = {true, {12, 3}, 0, ""};
    const std::vector<std::string> commands[] = {{"battery"}, {"time"}, {"version"}, {"chkdsk"}, {"ls"}};
    for (const auto& words : commands) {
        clear();
        EXPECT_EQ(run(words), 0);
        // ordered_json keeps keys in the order they were written, so begin() is the first key of
        // the document. Plain json sorts by name and could not show this.
        const auto j = nlohmann::ordered_json::parse(out.str());
        EXPECT_EQ(j.begin().key(), "version") << words[0];
        EXPECT_EQ(j["version"], 1) << words[0];
    }
    clear();
    EXPECT_EQ(run({"battery"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["battery"], 3900);
    clear();
    EXPECT_EQ(run({"time"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["time"], "2024-01-02 03:04:05");
    clear();
    EXPECT_EQ(run({"version"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out.str())["device_version"], "EMU01.00");
    clear();
    EXPECT_EQ(run({"chkdsk"}), 0);
    const auto counted = nlohmann::json::parse(out.str());
    EXPECT_EQ(counted["files"], 12);
    EXPECT_EQ(counted["directories"], 3);
    clear();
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
    clear();
    // 2023 is no leap year, so the first date does not exist. The second has no time, and the
    // third gives a date without --set. clear() ran just before, so the empty log checked below
    // covers these three.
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
    // From here on there is someone to ask. Before, the runner could not ask and refused with a
    // hint at --yes; now a no is a cancel and not a usage error.
    settings.may_ask = true;
    EXPECT_EQ(run({"format"}, "n\n"), kExitCancelled);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(run({"format"}, "y\n"), kExitOk);
    EXPECT_EQ(calls(), "connect\nformat 1\ndisconnect\n");
}

TEST_F(RunnerTest, PutOfAMissingFileOrAFolderWithoutRIsRefusedBeforeTheLinkIsUsed) {
    files.dirs["photos"] = {};
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"put", "gone.txt"}, "hostlink: put gone.txt: no such file\n"},
        {{"put", "photos"}, "hostlink: put photos: a folder (add -r to copy it with what it holds)\n"},
    };
    for (const auto& [words, line] : cases) {
        clear();
        EXPECT_NE(run(words), kExitOk);
        EXPECT_EQ(err.str(), line);
        EXPECT_EQ(calls(), "");
    }
}

TEST_F(RunnerTest, PatternsAreMatchedByTheDevicesCharactersInTheirFoldersListing) {
    link.folders["LOGS"] = {entry("A.TXT"),     entry("b.txt"),        entry("C.DAT"),
                            entry("SUB", true), entry("\x95\x5C.TXT"), entry("\x95\x5C\x95\x5C.TXT")};
    struct Case {
        std::vector<std::string> words;
        const char* calls;
    };
    const Case cases[] = {
        {{"get", "LOGS/*.TXT"},
         "list LOGS 256\ndownload LOGS\\A.TXT A.TXT\ndownload LOGS\\b.txt b.txt\n"
         "download LOGS\\\x95\x5C.TXT 表.TXT\ndownload LOGS\\\x95\x5C\x95\x5C.TXT 表表.TXT"},
        // '?' is one character, of one byte or two; a folder is no file to fetch or delete.
        {{"get", "LOGS/?.TXT", "-d", "out"},
         "list LOGS 256\ndownload LOGS\\A.TXT out/A.TXT\n"
         "download LOGS\\b.txt out/b.txt\ndownload LOGS\\\x95\x5C.TXT out/表.TXT"},
        {{"rm", "LOGS/*", "X.TXT"},
         "list LOGS 256\nremove LOGS\\A.TXT\nremove LOGS\\b.txt\nremove LOGS\\C.DAT\n"
         "remove LOGS\\\x95\x5C.TXT\nremove LOGS\\\x95\x5C\x95\x5C.TXT\nremove X.TXT"},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), kExitOk) << err.str();
        EXPECT_EQ(calls(), "connect\n" + std::string(c.calls) + "\ndisconnect\n");
    }
    for (const char* command : {"get", "ls"}) {
        clear();
        EXPECT_EQ(run({command, "LOGS/*.XYZ"}), kExitUsage);
        EXPECT_EQ(err.str(), "hostlink: " + std::string(command) + " LOGS/*.XYZ: matches nothing on the device\n");
    }
    clear();
    link.folders["EMPTY"] = {};
    EXPECT_EQ(run({"ls", "EMPTY"}), kExitOk) << "an empty folder is no failure";
    clear();
    // The pattern expands to four files, too many for one local name. How many there are is known
    // only after the listing, so the parser cannot refuse this.
    EXPECT_EQ(run({"get", "LOGS/*.TXT", "-o", "one"}), kExitUsage);
    EXPECT_EQ(err.str(), "hostlink: get: -o takes one device file; use -d for several\n");
}

TEST_F(RunnerTest, SeveralFilesGoOnPastAFailureUnlessToldOrTheLinkIsGone) {
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, int> results;
        int code;
        int calls_made;  // remove calls
    };
    // A device refusal is about one file, so the rest still goes and the code is kExitSomeFailed.
    // A lost link, a timeout or a cancel would hit the next file too, so the run ends there with
    // its own code: remove B failing with HL_E_LINK gives two remove calls, not three.
    const Case cases[] = {
        {{"rm", "A", "B", "C"}, {{"remove B", HL_E_DEVICE - 4}}, kExitSomeFailed, 3},
        {{"rm", "A", "B", "C"}, {{"remove B", HL_E_DEVICE - 4}, {"remove C", HL_E_PC}}, kExitSomeFailed, 3},
        // A single file keeps its own code.
        {{"rm", "B"}, {{"remove B", HL_E_DEVICE - 4}}, kExitDeviceRefused, 1},
        {{"rm", "--stop-on-error", "A", "B", "C"}, {{"remove B", HL_E_DEVICE - 4}}, kExitDeviceRefused, 2},
        {{"rm", "A", "B", "C"}, {{"remove B", HL_E_LINK}}, kExitLinkFailed, 2},
        {{"rm", "A", "B", "C"}, {{"remove A", HL_E_TIMED_OUT}}, kExitTimedOut, 1},
        {{"rm", "A", "B", "C"}, {{"remove C", HL_E_CANCELLED}}, kExitCancelled, 3},
    };
    for (const auto& c : cases) {
        clear();
        link.results = c.results;
        EXPECT_EQ(run(c.words), c.code) << c.results.begin()->first;
        EXPECT_EQ(std::count_if(link.calls.begin(), link.calls.end(),
                                [](const std::string& call) { return call.rfind("remove", 0) == 0; }),
                  c.calls_made);
        EXPECT_EQ(link.calls.back(), "disconnect");
        const std::string messages = err.str();
        EXPECT_EQ(static_cast<std::size_t>(std::count(messages.begin(), messages.end(), '\n')), c.results.size());
    }
}

TEST_F(RunnerTest, GetRecursiveMakesLocalFoldersAndNoClobberKeepsWhatIsThere) {
    link.folders["*.*"] = {entry("LOGS", true)};
    // The .. entry must be skipped, or the walk would reach for the parent folder. The folder
    // whose name holds a backslash byte is empty and must be created locally all the same.
    link.folders["LOGS"] = {entry("A.TXT"), entry("SUB", true), entry(".."), entry("\x95\x5C", true)};
    link.folders["LOGS\\SUB"] = {entry("B.TXT")};
    link.folders["LOGS\\\x95\x5C"] = {};
    files.files.insert("out/LOGS/SUB/B.TXT");
    EXPECT_EQ(run({"get", "-r", "-n", "LOGS", "-d", "out"}), kExitOk) << err.str();
    EXPECT_EQ(calls(),
              "connect\nlist *.* 256\nlist LOGS 256\nlist LOGS\\SUB 256\nlist LOGS\\\x95\x5C 256\n"
              "download LOGS\\A.TXT out/LOGS/A.TXT\ndisconnect\n");
    EXPECT_EQ(files.made, (std::vector<std::string>{"out", "out/LOGS", "out/LOGS/SUB", "out/LOGS/表"}));

    clear();
    EXPECT_EQ(run({"get", "-r", "NOPE"}), kExitUsage);
    EXPECT_EQ(err.str(), "hostlink: get NOPE: no such file or folder on the device\n");
}

TEST_F(RunnerTest, PutNamesItsTargetAsCpDoes) {
    link.folders["*.*"] = {entry("LOGS", true), entry("OLD.TXT")};
    link.folders["LOGS"] = {entry("a.txt")};
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* calls;  // between connect and disconnect
    };
    // Whether a target is a folder is looked up in its parent's listing. '/' needs no lookup, as
    // the root is a folder in itself. NEW without a slash is refused for two files, but only after
    // the listing, since the runner cannot know earlier that NEW is no folder. With -n the listing
    // of LOGS shows a.txt, so b.txt goes alone.
    const Case cases[] = {
        {{"put", "a.txt", "LOGS"}, kExitOk, "list *.* 256\nupload a.txt LOGS\\a.txt"},
        {{"put", "a.txt", "NEW.TXT"}, kExitOk, "list *.* 256\nupload a.txt NEW.TXT"},
        {{"put", "a.txt", "OLD.TXT"}, kExitOk, "list *.* 256\nupload a.txt OLD.TXT"},
        {{"put", "a.txt", "b.txt", "NEW"}, kExitUsage, "list *.* 256"},
        // A name ending in '/' is a folder, made when missing.
        {{"put", "a.txt", "b.txt", "NEW/"},
         kExitOk,
         "list *.* 256\nmkdir NEW\nupload a.txt NEW\\a.txt\n"
         "upload b.txt NEW\\b.txt"},
        {{"put", "a.txt", "/"}, kExitOk, "upload a.txt \\a.txt"},
        {{"put", "-n", "a.txt", "b.txt", "LOGS/"}, kExitOk, "list *.* 256\nlist LOGS 256\nupload b.txt LOGS\\b.txt"},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), c.code) << err.str();
        EXPECT_EQ(calls(), "connect\n" + std::string(c.calls) + "\ndisconnect\n");
    }
}

TEST_F(RunnerTest, PutRecursiveMakesDeviceFoldersTheListingLacks) {
    files.dirs["photos"] = {{"a.txt", false}, {"sub", true}, {"had", true}};
    files.dirs["photos/sub"] = {{"b.txt", false}};
    files.dirs["photos/had"] = {};
    link.folders["*.*"] = {entry("PICS", true)};
    link.folders["PICS"] = {entry("photos", true)};
    // HAD answers for the local folder had, as device names ignore case, so no mkdir is sent for
    // it.
    link.folders["PICS\\photos"] = {entry("HAD", true)};
    EXPECT_EQ(run({"put", "-r", "photos", "PICS"}), kExitOk) << err.str();
    // Device listings are fetched when they are first needed: PICS\photos after a.txt has gone,
    // because sub is the first folder that may be missing, and once for both sub and had. Nothing
    // is listed below PICS\photos\sub, which was just made.
    EXPECT_EQ(calls(),
              "connect\nlist *.* 256\nlist PICS 256\nupload photos/a.txt PICS\\photos\\a.txt\n"
              "list PICS\\photos 256\nmkdir PICS\\photos\\sub\nupload photos/sub/b.txt PICS\\photos\\sub\\b.txt\n"
              "disconnect\n");
}

TEST_F(RunnerTest, TwoSourcesOfOneTargetSendTheFirstAndReportTheOthersAndTheRestGoesOn) {
    // A and B each hold a folder LOGS with an F.TXT, so fetching both into out collides on that
    // file alone. C holds a plain file called LOGS, which collides with the folder itself.
    link.folders["*.*"] = {entry("LOGS", true)};
    link.folders["A"] = {entry("LOGS", true)};
    link.folders["B"] = {entry("LOGS", true)};
    link.folders["C"] = {entry("LOGS")};
    link.folders["A\\LOGS"] = {entry("F.TXT"), entry("G.TXT")};
    link.folders["B\\LOGS"] = {entry("F.TXT"), entry("H.TXT")};
    // Sorted by name, as the local listing comes: the device takes A.TXT and a.txt for one name.
    files.dirs["photos"] = {{"A.TXT", false}, {"SUB", true}, {"a.txt", false}, {"sub", true}, {"z.txt", false}};
    files.dirs["photos/SUB"] = {{"b.txt", false}};
    files.dirs["photos/sub"] = {{"B.TXT", false}, {"c.txt", false}};
    files.files.insert({"x/a.txt", "y/A.TXT"});
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* sent;  // the downloads or uploads, in order
        const char* messages;
    };
    // The local disk tells X.TXT from x.txt, so LOGS/X.TXT and logs/x.txt may both be fetched into
    // out. The device does not tell A/X.TXT from a/X.TXT, so that is one source typed twice: one
    // copy, a warning and success. With -n a taken target is passed over without a message.
    const Case cases[] = {
        {{"get", "A/X.TXT", "B/X.TXT", "C/Y.TXT", "-d", "out"},
         kExitSomeFailed,
         "download A\\X.TXT out/X.TXT\ndownload C\\Y.TXT out/Y.TXT\n",
         "hostlink: get B/X.TXT: will not overwrite out/X.TXT, where A/X.TXT goes\n"},
        // Folders of one target merge, as with cp -r; a file in both is the collision.
        {{"get", "-r", "A/LOGS", "B/LOGS", "-d", "out"},
         kExitSomeFailed,
         "download A\\LOGS\\F.TXT out/LOGS/F.TXT\ndownload A\\LOGS\\G.TXT out/LOGS/G.TXT\n"
         "download B\\LOGS\\H.TXT out/LOGS/H.TXT\n",
         "hostlink: get B/LOGS/F.TXT: will not overwrite out/LOGS/F.TXT, where A/LOGS/F.TXT goes\n"},
        {{"get", "-r", "C/LOGS", "A/LOGS", "-d", "out"},
         kExitSomeFailed,
         "download C\\LOGS out/LOGS\n",
         "hostlink: get A/LOGS: will not overwrite out/LOGS, where C/LOGS goes\n"},
        {{"put", "-r", "photos", "LOGS"},
         kExitSomeFailed,
         "upload photos/A.TXT LOGS\\photos\\A.TXT\nupload photos/SUB/b.txt LOGS\\photos\\SUB\\b.txt\n"
         "upload photos/sub/c.txt LOGS\\photos\\sub\\c.txt\nupload photos/z.txt LOGS\\photos\\z.txt\n",
         "hostlink: put photos/a.txt: will not overwrite LOGS/photos/A.TXT, where photos/A.TXT goes (the device's "
         "names ignore case)\n"
         "hostlink: put photos/sub/B.TXT: will not overwrite LOGS/photos/SUB/b.txt, where photos/SUB/b.txt goes (the "
         "device's names ignore case)\n"},
        {{"put", "x/a.txt", "y/A.TXT", "b.txt", "LOGS/"},
         kExitSomeFailed,
         "upload x/a.txt LOGS\\a.txt\nupload b.txt LOGS\\b.txt\n",
         "hostlink: put y/A.TXT: will not overwrite LOGS/a.txt, where x/a.txt goes (the device's names ignore "
         "case)\n"},
        // With -n the first one's file is one that exists: left alone, as cp -n leaves it.
        {{"get", "-n", "A/X.TXT", "B/X.TXT"}, kExitOk, "download A\\X.TXT X.TXT\n", ""},
        {{"put", "-n", "x/a.txt", "y/A.TXT", "LOGS/"}, kExitOk, "upload x/a.txt LOGS\\a.txt\n", ""},
        // The same source named twice goes once, as cp copies it once.
        {{"get", "LOGS/X.TXT", "logs/x.txt", "-d", "out"},
         kExitOk,
         "download LOGS\\X.TXT out/X.TXT\ndownload logs\\x.txt out/x.txt\n",
         ""},
        {{"get", "A/X.TXT", "a/X.TXT"},
         kExitOk,
         "download A\\X.TXT X.TXT\n",
         "hostlink: warning: get a/X.TXT: named more than once; copied once\n"},
        {{"put", "a.txt", "a.txt", "LOGS/"},
         kExitOk,
         "upload a.txt LOGS\\a.txt\n",
         "hostlink: warning: put a.txt: named more than once; copied once\n"},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), c.code) << c.words[1];
        std::string sent;
        for (const auto& call : link.calls)
            if (call.starts_with("download") || call.starts_with("upload")) sent += call + "\n";
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(err.str(), c.messages);
    }
}

TEST_F(RunnerTest, LocalNamesWithControlCharactersAreQuotedInMessagesAndSentAsTheyAre) {
    files.dirs["photos"] = {{"\x1B[31mred.txt", false}, {"ok.txt", false}};
    struct Case {
        std::vector<std::string> words;
        std::map<std::string, int> results;
        const char* call;  // what reaches the device, with the name's own bytes
        const char* message;
    };
    // In the first row the general upload result fails and the exact line for ok.txt succeeds,
    // which leaves one failure and one message. The message uses shell quoting: the ESC byte is
    // written as $'\033', so it cannot act on the terminal, while the call carries the byte
    // itself.
    const Case cases[] = {
        {{"put", "-r", "photos", "/"},
         {{"upload", HL_E_DEVICE - 3}, {"upload photos/ok.txt \\photos\\ok.txt", 0}},
         "upload photos/\x1B[31mred.txt \\photos\\\x1B[31mred.txt",
         "hostlink: put 'photos/'$'\\033''[31mred.txt': device status 3\n"},
        {{"get", "MEMO.TXT", "-o", "out\nx"},
         {{"download", HL_E_PC}},
         "download MEMO.TXT out\nx",
         "hostlink: get MEMO.TXT: cannot write 'out'$'\\n''x'\n"},
        {{"put", "gone\r.txt"}, {}, nullptr, "hostlink: put 'gone'$'\\r''.txt': no such file\n"},
        {{"batch", "/no/such\tbatch"}, {}, nullptr, "hostlink: batch: cannot read '/no/such'$'\\t''batch'\n"},
        {{"verify", "/b"}, {}, nullptr, "hostlink: verify: damaged   'a'$'\\033''b': sha-256 differs\n"},
    };
    // The literal is split after \x1B because a hex escape takes in the hex digits that follow it,
    // and the b of the name is one.
    hl_sync_item damaged = sync_item(HL_SYNC_DAMAGED, HL_SYNC_FAILED,
                                     "damaged   a\x1B"
                                     "b: sha-256 differs");
    damaged.local_path =
        "a\x1B"
        "b";
    link.sync_items = {damaged};
    for (const auto& c : cases) {
        clear();
        link.results = c.results;
        run(c.words);
        EXPECT_EQ(err.str(), c.message);
        if (c.call) {
            EXPECT_NE(std::find(link.calls.begin(), link.calls.end(), c.call), link.calls.end()) << calls();
        }
    }
}

TEST_F(RunnerTest, BackupPrintsEachItemAndASummaryAndSaysWhetherSomeFailed) {
    link.sync_items = {sync_item(HL_SYNC_NEW, HL_SYNC_DONE, "new       A.TXT"),
                       sync_item(HL_SYNC_NEW, HL_SYNC_FAILED, "new       B.TXT: the device refused: status 4",
                                 "the device refused: status 4"),
                       sync_item(HL_SYNC_KEPT, HL_SYNC_DONE, "kept      OLD.TXT")};
    std::snprintf(link.sync_summary.line, sizeof link.sync_summary.line, "1 file, 6 bytes in 0.1 s, 1 failed");
    struct Case {
        int result;
        const char* text;
        int code;
        const char* last_err;
    };
    // With a status set, the message is built from it: standard error says "device status 4" and
    // not the library's wording in the item's own line.
    link.sync_items[1].device_status = 4;
    // The exit code follows what sync returns and not the items: the first row has a failed item
    // in its list and still ends in kExitOk, because the result is 0. The HL_E_LINK and HL_E_PC
    // rows add a last line on standard error, made from the summary's text.
    const Case cases[] = {
        {0, "", kExitOk, nullptr},
        {1, "", kExitSomeFailed, nullptr},
        {HL_E_LINK, "the line was lost: EOF", kExitLinkFailed,
         "hostlink: backup: the link to the device failed on /dev/ttyX: the line was lost: EOF\n"},
        {HL_E_PC, "cannot write the manifest", kExitPcFailure, "hostlink: backup: cannot write the manifest\n"},
    };
    for (const auto& c : cases) {
        clear();
        link.sync_result = c.result;
        std::snprintf(link.sync_summary.text, sizeof link.sync_summary.text, "%s", c.text);
        EXPECT_EQ(run({"backup", "/b"}), c.code);
        // Good items and the summary go to standard output and the failed one to standard error,
        // so out is the same in the four rows.
        EXPECT_EQ(out.str(), "new       A.TXT\nkept      OLD.TXT\n1 file, 6 bytes in 0.1 s, 1 failed\n");
        EXPECT_EQ(err.str(),
                  "hostlink: backup: new       B.TXT: device status 4\n" + std::string(c.last_err ? c.last_err : ""));
    }
    clear();
    settings.json = true;
    link.sync_result = 1;
    EXPECT_EQ(run({"backup", "/b"}), kExitSomeFailed);
    const auto j = nlohmann::ordered_json::parse(out.str());
    EXPECT_EQ(j.begin().key(), "version");
    ASSERT_EQ(j["items"].size(), 3u);
    EXPECT_EQ(j["items"][0]["action"], "new");
    EXPECT_EQ(j["items"][1]["state"], "failed");
    EXPECT_EQ(j["items"][1]["device_status"], 4);
    EXPECT_EQ(j["summary"], "1 file, 6 bytes in 0.1 s, 1 failed");
}

TEST_F(RunnerTest, VerifyWithoutAPortChecksTheStoredFilesOnly) {
    settings.device_given = false;
    // Without a device there is nothing to connect to, so the log has the one call and neither
    // connect nor disconnect.
    EXPECT_EQ(run({"verify", "/b"}), kExitOk);
    EXPECT_EQ(calls(), "verify /b\n");
}

TEST_F(RunnerTest, BatchSharesOneLinkAndStopsAtTheFirstFailureWithItsLine) {
    const std::string script =
        "# make a folder\n"
        "mkdir NEW\n"
        "\n"
        "cd NEW\n"
        "   # indented comment\n"
        "rm GONE.TXT OTHER.TXT\n"
        "ls\n";
    link.results = {{"remove", HL_E_DEVICE - 4}};
    EXPECT_EQ(run({"batch"}, script), kExitDeviceRefused);
    // Within a line of several files too: a batch goes no further than its first failure.
    EXPECT_EQ(calls(), "connect\nmkdir NEW\nchdir NEW\nremove GONE.TXT\ndisconnect\n");
    EXPECT_EQ(err.str(), "hostlink: line 6: rm GONE.TXT: device status 4\n");
}

TEST_F(RunnerTest, BatchRefusesABadLineBeforeConnecting) {
    EXPECT_EQ(run({"batch", "-"}, "ls\ncp ONLYONE\n"), kExitUsage);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(err.str().rfind("hostlink: line 2: ", 0), 0u) << err.str();
    clear();
    EXPECT_EQ(run({"batch", "/nonexistent/batch.txt"}), kExitPcFailure);
    EXPECT_EQ(err.str(), "hostlink: batch: cannot read /nonexistent/batch.txt\n");
}

TEST_F(RunnerTest, CtrlCBetweenCallsStopsBeforeTheNextOne) {
    // Set before the run starts, and the link is opened all the same; the flag is looked at before
    // the first call of the work itself. The disconnect still has to come, or the link would stay
    // open.
    interrupted = true;
    EXPECT_EQ(run({"batch"}, "mkdir A\nmkdir B\n"), kExitCancelled);
    EXPECT_EQ(calls(), "connect\ndisconnect\n");
    clear();
    EXPECT_EQ(run({"get", "A", "B"}), kExitCancelled);
    EXPECT_EQ(calls(), "connect\ndisconnect\n");
}

// What a newcomer reads when something goes wrong: it says what happened and what to do.
TEST_F(RunnerTest, MessagesSayWhatHappenedAndWhatToDo) {
    struct Case {
        const char* what;
        std::vector<std::string> words;
        // Prepares the fixture for one row. It may be empty, and an empty std::function throws
        // when called, hence the test before the call.
        std::function<void(RunnerTest&)> setup;
        int code;
        const char* words_said;  // in standard error
    };
    // download fails with status 7 for both names. For LOGS the listing shows a folder, so the
    // user is told about -r; for MEMO.TXT it shows a file, so the device's status is what is
    // reported.
    const auto folder_logs = [](RunnerTest& t) {
        t.link.folders["*.*"] = {entry("LOGS", true), entry("MEMO.TXT")};
        t.link.results = {{"download", HL_E_DEVICE - 7}};
    };
    const Case cases[] = {
        {"a port where nothing ever answered",
         {"ls"},
         [](RunnerTest& t) {
             t.link.results = {{"connect", HL_E_TIMED_OUT}};
         },
         kExitTimedOut,
         "hostlink: no device answered on /dev/ttyX: check the cable, the port, that the device is in its link mode, "
         "and the speed (--speed)\n"},
        {"a device folder without -r",
         {"get", "LOGS"},
         folder_logs,
         kExitUsage,
         "hostlink: get LOGS: a folder (add -r to copy it with what it holds)\n"},
        {"a device file the device refuses",
         {"get", "MEMO.TXT"},
         folder_logs,
         kExitDeviceRefused,
         "hostlink: get MEMO.TXT: device status 7\n"},
        {"a local device file",
         {"put", "/dev/null"},
         [](RunnerTest& t) { t.files.others = {"/dev/null"}; },
         kExitUsage,
         "hostlink: put /dev/null: not a regular file\n"},
        {"a full disk",
         {"get", "MEMO.TXT"},
         [](RunnerTest& t) {
             t.link.results = {{"download", HL_E_PC}};
             t.link.last_text = "a file or disk on this computer";
             t.link.last_errno = ENOSPC;
         },
         kExitPcFailure,
         "hostlink: get MEMO.TXT: cannot write MEMO.TXT: no space left on the disk\n"},
        {"a read-only disk on upload's side",
         {"put", "a.txt"},
         [](RunnerTest& t) {
             t.link.results = {{"upload", HL_E_PC}};
             t.link.last_errno = EACCES;
         },
         kExitPcFailure,
         "hostlink: put a.txt: cannot read a.txt: permission denied\n"},
        {"a backup inside another backup",
         {"backup", "/b/inner/"},
         [](RunnerTest& t) { t.files.files.insert("/b/.hostlink-manifest.json"); },
         kExitUsage,
         "hostlink: backup /b/inner/: inside the backup in /b, whose files it would mix with: choose a folder "
         "outside it\n"},
        {"the next run of a backup",
         {"backup", "/b"},
         [](RunnerTest& t) { t.files.files.insert("/b/.hostlink-manifest.json"); },
         kExitOk,
         ""},
        {"an unknown command in a batch",
         {"batch"},
         nullptr,
         kExitUsage,
         "hostlink: line 1: unknown command 'lss' (did you mean ls?)\n"},
    };
    for (const auto& c : cases) {
        clear();
        // clear() keeps the script, so it is dropped by hand before the next row. files.files is
        // not reset: the manifest in /b stays from the row that added it, and rows placed after
        // that one will see it.
        link.results.clear();
        link.folders.clear();
        link.last_text.clear();
        link.last_errno = 0;
        files.others.clear();
        if (c.setup) c.setup(*this);
        EXPECT_EQ(run(c.words, "lss\n"), c.code) << c.what;
        EXPECT_EQ(err.str(), c.words_said) << c.what;
    }
}

TEST_F(RunnerTest, GetRecursiveOfTheRootFetchesTheWholeDevice) {
    link.folders["*.*"] = {entry("LOGS", true), entry("MEMO.TXT")};
    // '/' is sent as '\', and names below it keep that leading separator, so the folder is asked
    // for as \LOGS and not LOGS.
    link.folders["\\LOGS"] = {entry("A.TXT")};
    link.folders["\\"] = link.folders["*.*"];
    EXPECT_EQ(run({"get", "-r", "/", "-d", "all"}), kExitOk) << err.str();
    EXPECT_NE(calls().find("download \\LOGS\\A.TXT all/LOGS/A.TXT\ndownload \\MEMO.TXT all/MEMO.TXT\n"),
              std::string::npos)
        << calls();
    EXPECT_EQ(files.made, (std::vector<std::string>{"all", "all", "all/LOGS"}));
}

TEST_F(RunnerTest, TimeSetTakesTheDateAndTimeAsOneArgumentToo) {
    EXPECT_EQ(run({"time", "--set", "2025-06-01 12:00:00"}), kExitOk) << err.str();
    EXPECT_EQ(link.clock_set, (ClockBytes{25, 6, 1, 12, 0, 0}));
    EXPECT_EQ(run({"time", "--set", "2025-06-01 12:00:00 x"}), kExitUsage);
}

TEST_F(RunnerTest, ADryRunSaysSoOnEveryLineAndInItsSummary) {
    link.sync_items = {sync_item(HL_SYNC_NEW, HL_SYNC_PLANNED, "new       A.TXT")};
    std::snprintf(link.sync_summary.line, sizeof link.sync_summary.line, "1 file, 6 bytes");
    EXPECT_EQ(run({"backup", "/b", "-n"}), kExitOk);
    EXPECT_EQ(out.str(), "new       A.TXT (dry run)\n1 file, 6 bytes (dry run)\n");
    clear();
    settings.json = true;
    EXPECT_EQ(run({"backup", "/b", "-n"}), kExitOk);
    EXPECT_EQ(nlohmann::ordered_json::parse(out.str())["dry_run"], true);
}

// A script reading --json gets a failure as a document too, with the exit code and the message
// standard error shows; a command that printed its own document (a backup's) is not given another.
TEST_F(RunnerTest, WithJsonAFailureIsADocumentOnStandardOutput) {
    settings.json = true;
    link.results = {{"download", HL_E_TIMED_OUT}};
    EXPECT_EQ(run({"get", "MEMO.TXT"}), kExitTimedOut);
    const auto j = nlohmann::ordered_json::parse(out.str());
    EXPECT_EQ(j.begin().key(), "version");
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["error"]["code"], kExitTimedOut);
    EXPECT_EQ(j["error"]["message"], "get MEMO.TXT: the device stopped answering");
    EXPECT_EQ(err.str(), "hostlink: get MEMO.TXT: the device stopped answering\n");

    clear();
    link.sync_result = HL_E_LINK;
    EXPECT_EQ(run({"backup", "/b"}), kExitLinkFailed);
    // parse rejects trailing text, so this also fails if a second document follows the backup's
    // own.
    EXPECT_FALSE(nlohmann::ordered_json::parse(out.str()).contains("error"));
}

}  // namespace
}  // namespace hostlink::cli

namespace hostlink::cli {
namespace {

TEST_F(RunnerTest, CpAndMvIntoAFolderKeepTheirNamesAsCpAndMvDo) {
    link.folders["*.*"] = {entry("LOGS", true), entry("A.TXT"), entry("B.TXT")};
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* calls;  // between connect and disconnect
        const char* line = "";
    };
    // LOGS in the root listing turns the target into LOGS\name, with just the last part of the
    // source kept: X/B.TXT goes to LOGS\B.TXT. The root itself needs no listing. Unlike put, mv
    // does not create NEW/ when it is missing but refuses it.
    const Case cases[] = {
        {{"cp", "A.TXT", "LOGS"}, kExitOk, "list *.* 256\ncopy A.TXT LOGS\\A.TXT"},
        {{"mv", "A.TXT", "X/B.TXT", "LOGS/"},
         kExitOk,
         "list *.* 256\nrename A.TXT LOGS\\A.TXT\nrename X\\B.TXT LOGS\\B.TXT"},
        {{"cp", "LOGS/A.TXT", "/"}, kExitOk, "copy LOGS\\A.TXT \\A.TXT"},
        // A pattern is the listing's files (mv: and folders), as a shell would expand it.
        {{"cp", "*.TXT", "LOGS"}, kExitOk, "list *.* 256\ncopy A.TXT LOGS\\A.TXT\ncopy B.TXT LOGS\\B.TXT"},
        // The folder found is the source itself in other letters: a rename.
        {{"mv", "LOGS", "logs"}, kExitOk, "list *.* 256\nrename LOGS logs"},
        {{"cp", "A.TXT", "B.TXT"}, kExitOk, "list *.* 256\ncopy A.TXT B.TXT"},
        {{"cp", "A.TXT", "B.TXT", "NEW"},
         kExitUsage,
         "list *.* 256",
         "hostlink: cp: 'NEW' is not a folder on the device\n"},
        {{"mv", "A.TXT", "NEW/"}, kExitUsage, "list *.* 256", "hostlink: mv: 'NEW/' is not a folder on the device\n"},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), c.code) << err.str();
        EXPECT_EQ(calls(), "connect\n" + std::string(c.calls) + "\ndisconnect\n") << c.words[1];
        EXPECT_EQ(err.str(), c.line);
    }
    // Of several, one that fails is one line and the others still go.
    clear();
    // Scripted by its full line, so that the copy of B.TXT still succeeds.
    link.results = {{"copy A.TXT LOGS\\A.TXT", HL_E_DEVICE - 4}};
    EXPECT_EQ(run({"cp", "A.TXT", "B.TXT", "LOGS"}), kExitSomeFailed);
    EXPECT_EQ(err.str(), "hostlink: cp A.TXT: device status 4\n");
    EXPECT_EQ(link.calls.at(3), "copy B.TXT LOGS\\B.TXT");
}

TEST_F(RunnerTest, MkdirParentsMakesWhatIsMissingAndLeavesWhatIsThere) {
    link.folders["*.*"] = {entry("LOGS", true), entry("F.TXT")};
    link.folders["LOGS"] = {entry("OLD", true)};
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* calls;
    };
    // Each level is looked up in its parent's listing. LOGS is there, NEW is not, and from that
    // point on the rest must be missing too, so SUB is made without a look. logs/old/ finds LOGS
    // and OLD in other letters and makes nothing, and a typed leading slash makes the first
    // listing that of '\' instead of *.*.
    const Case cases[] = {
        // Nothing is listed below a folder just made.
        {{"mkdir", "-p", "LOGS/NEW/SUB"},
         kExitOk,
         "list *.* 256\nlist LOGS 256\nmkdir LOGS\\NEW\nmkdir LOGS\\NEW\\SUB"},
        {{"mkdir", "-p", "logs/old/"}, kExitOk, "list *.* 256\nlist LOGS 256"},
        {{"mkdir", "-p", "/TOP"}, kExitOk, "list \\ 256\nmkdir \\TOP"},
        {{"mkdir", "-p", "F.TXT/X"}, kExitUsage, "list *.* 256"},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), c.code) << err.str();
        EXPECT_EQ(calls(), "connect\n" + std::string(c.calls) + "\ndisconnect\n") << c.words[2];
    }
    EXPECT_EQ(err.str(), "hostlink: mkdir F.TXT/X: 'F.TXT' is a file on the device\n");
}

// A folder with a file and a subfolder that holds a file, enough to show the order of a recursive
// delete. A.TXT exists in the root as well, so a path cut short would show up as the wrong file
// removed.
struct RemoveRecursiveTest : RunnerTest {
    RemoveRecursiveTest() {
        link.folders["*.*"] = {entry("LOGS", true), entry("A.TXT")};
        link.folders["LOGS"] = {entry("A.TXT"), entry("SUB", true)};
        link.folders["LOGS\\SUB"] = {entry("B.TXT")};
    }
    // The full tree is listed before the first remove. SUB comes after A.TXT in the listing but is
    // emptied first, and a folder goes once its contents are gone.
    static constexpr const char* kWholeTree =
        "list *.* 256\nlist LOGS 256\nlist LOGS\\SUB 256\n"
        "remove LOGS\\SUB\\B.TXT\nrmdir LOGS\\SUB\nremove LOGS\\A.TXT\nrmdir LOGS";
};

TEST_F(RemoveRecursiveTest, FilesGoBeforeTheirFolderDeepestFirst) {
    EXPECT_EQ(run({"rm", "-r", "LOGS", "A.TXT"}), kExitOk) << err.str();
    EXPECT_EQ(calls(), "connect\n" + std::string(kWholeTree) + "\nremove A.TXT\ndisconnect\n");
    // A folder that kept a file stays, and so does every folder above it; the rest goes.
    clear();
    // No rmdir may follow: SUB still holds B.TXT and LOGS still holds SUB. A.TXT in LOGS is
    // removed all the same, so the run goes as far as it can and ends in kExitSomeFailed.
    link.results = {{"remove LOGS\\SUB\\B.TXT", HL_E_DEVICE - 6}};
    EXPECT_EQ(run({"rm", "-r", "LOGS"}), kExitSomeFailed);
    EXPECT_EQ(err.str(), "hostlink: rm LOGS/SUB/B.TXT: device status 6\n");
    EXPECT_EQ(calls(),
              "connect\nlist *.* 256\nlist LOGS 256\nlist LOGS\\SUB 256\nremove LOGS\\SUB\\B.TXT\n"
              "remove LOGS\\A.TXT\ndisconnect\n");
}

TEST_F(RemoveRecursiveTest, RefusesTheRootAndNamesWhatIsNotThere) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "hostlink: rm /: the root folder stays (rm -r '/*' removes what it holds)\n"},
        {"NOPE", "hostlink: rm NOPE: no such file or folder on the device\n"},
    };
    for (const auto& [typed, line] : cases) {
        clear();
        EXPECT_EQ(run({"rm", "-r", typed}), kExitUsage);
        EXPECT_EQ(err.str(), line);
        EXPECT_EQ(std::count_if(link.calls.begin(), link.calls.end(),
                                [](const std::string& call) { return call.rfind("remove", 0) == 0; }),
                  0);
    }
}

// On a terminal a person is asked, with what the folder holds; -f, no terminal or a batch: rm -r's own way.
TEST_F(RemoveRecursiveTest, OnATerminalAsksFirstUnlessForced) {
    settings.may_ask = true;
    struct Case {
        std::vector<std::string> words;
        const char* answer;
        bool asked;
        bool removed;
    };
    // No answer counts as a no, and declining is still kExitOk here. -rf asks nothing and needs no
    // input. The 2 files in the question are LOGS\A.TXT and LOGS\SUB\B.TXT, so the tree has been
    // listed before the person is asked.
    const Case cases[] = {
        {{"rm", "-r", "LOGS"}, "n\n", true, false},
        {{"rm", "-r", "LOGS"}, "", true, false},
        {{"rm", "-r", "LOGS"}, "y\n", true, true},
        {{"rm", "-rf", "LOGS"}, "", false, true},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words, c.answer), kExitOk);
        EXPECT_EQ(err.str(), c.asked ? "remove folder LOGS and its 2 files? [y/N] " : "") << c.answer;
        // The newline belongs to the search: without it rmdir LOGS\SUB would match as well.
        EXPECT_EQ(calls().find("rmdir LOGS\n") != std::string::npos, c.removed) << c.answer;
    }
    settings.may_ask = false;
    clear();
    EXPECT_EQ(run({"rm", "-r", "LOGS"}), kExitOk);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(calls(), "connect\n" + std::string(kWholeTree) + "\ndisconnect\n");
}

struct ListRecursiveTest : RunnerTest {
    ListRecursiveTest() {
        // 1536 bytes is 1.5 times 1024, which ls -l -h prints as 1.5K. Z is empty and has to show
        // up as a heading with nothing below it.
        link.folders["*.*"] = {entry("A.TXT", false, 1536), entry("LOGS", true), entry("Z", true)};
        link.folders["LOGS"] = {entry("SUB", true), entry("L.TXT")};
        link.folders["LOGS\\SUB"] = {entry("S.TXT")};
        link.folders["Z"] = {};
    }
};

TEST_F(ListRecursiveTest, EachFolderWithinFollowsUnderItsPathDepthFirst) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"ls", "-R"}, ".:\nA.TXT\nLOGS/\nZ/\n\n./LOGS:\nSUB/\nL.TXT\n\n./LOGS/SUB:\nS.TXT\n\n./Z:\n"},
        {{"ls", "-R", "LOGS"}, "LOGS:\nSUB/\nL.TXT\n\nLOGS/SUB:\nS.TXT\n"},
        {{"ls", "-R", "LOGS/"}, "LOGS/:\nSUB/\nL.TXT\n\nLOGS/SUB:\nS.TXT\n"},
        {{"ls", "-R", "L*"}, "L*:\nLOGS/\n\nLOGS:\nSUB/\nL.TXT\n\nLOGS/SUB:\nS.TXT\n"},
    };
    link.folders["L*"] = {entry("LOGS", true)};
    for (const auto& [words, text] : cases) {
        clear();
        EXPECT_EQ(run(words), kExitOk) << err.str();
        EXPECT_EQ(out.str(), text);
    }
    // A folder that cannot be listed is one line; the others are still listed.
    clear();
    // SUB fails after LOGS has been printed. Its heading must be missing too, or the output would
    // show it as an empty folder.
    link.results = {{"list LOGS\\SUB 256", HL_E_DEVICE - 2}};
    EXPECT_EQ(run({"ls", "-R", "LOGS"}), kExitSomeFailed);
    EXPECT_EQ(err.str(), "hostlink: ls LOGS/SUB: device status 2\n");
    EXPECT_EQ(out.str(), "LOGS:\nSUB/\nL.TXT\n");
}

TEST_F(ListRecursiveTest, JsonIsTheFoldersListingWithEachFolderWithinInOrder) {
    settings.json = true;
    ASSERT_EQ(run({"ls", "-R"}), kExitOk) << err.str();
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j.at("version"), 1);
    EXPECT_EQ(j.at("path"), "*.*");
    EXPECT_EQ(j.at("entries").size(), 3u);
    std::vector<std::string> paths;
    // The folders within form one flat list and not a tree, in depth-first order with full device
    // paths. The version belongs to the outer document, so the inner ones carry none.
    for (const auto& folder : j.at("folders")) {
        EXPECT_FALSE(folder.contains("version"));
        EXPECT_TRUE(folder.contains("total") && folder.contains("directory_value"));
        paths.push_back(folder.at("path"));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"LOGS", "LOGS\\SUB", "Z"}));
}

TEST_F(ListRecursiveTest, HumanSizesOnlyWithLong) {
    EXPECT_EQ(run({"ls", "-l", "-h"}), kExitOk);
    EXPECT_NE(out.str().find("  1.5K  "), std::string::npos) << out.str();
    clear();
    EXPECT_EQ(run({"ls", "-l"}), kExitOk);
    EXPECT_NE(out.str().find("  1536  "), std::string::npos) << out.str();
}

// "-": standard output for get, standard input for put, spooled through a private file that goes afterwards.
TEST_F(RunnerTest, DashIsStandardOutputForGetAndStandardInputForPut) {
    link.folders["*.*"] = {entry("LOGS", true), entry("MEMO.TXT")};
    // The length is given because the text holds a zero byte: 4 + 1 + 5 = 10. Built from the
    // pointer alone it would stop at memo, and a lost tail would go unseen.
    link.contents["MEMO.TXT"] = std::string("memo\0bytes", 10);
    // -n keeps local files; standard output is none (and the spool file is no reason to skip).
    settings.local.is_file = [](const std::string& p) { return std::filesystem::is_regular_file(p); };
    for (const std::vector<std::string>& words : {std::vector<std::string>{"get", "MEMO.TXT", "-o", "-"},
                                                  std::vector<std::string>{"get", "-n", "MEMO.TXT", "-o", "-"}}) {
        clear();
        EXPECT_EQ(run(words), kExitOk) << err.str();
        EXPECT_EQ(out.str(), std::string("memo\0bytes", 10));
        ASSERT_EQ(link.calls.size(), 3u);
        // What follows the fixed prefix is the local path the library was given. It must be a path
        // other than '-', and be gone again after the run.
        const std::string spool = link.calls[1].substr(std::string("download MEMO.TXT ").size());
        EXPECT_NE(spool, "-");
        EXPECT_FALSE(std::filesystem::exists(spool)) << spool;
    }

    clear();
    EXPECT_EQ(run({"put", "-", "LOGS/NEW.TXT"}, std::string("from\0stdin", 10)), kExitOk) << err.str();
    EXPECT_EQ(link.uploaded, std::string("from\0stdin", 10));
    EXPECT_EQ(link.calls.at(2).rfind("upload ", 0), 0u);
    EXPECT_EQ(link.calls.at(2).substr(link.calls.at(2).size() - 13), " LOGS\\NEW.TXT");
    // upload and its blank take 7 characters, and the blank with LOGS\NEW.TXT takes 13, so cutting
    // 20 from the length leaves the spool path between them.
    EXPECT_FALSE(std::filesystem::exists(link.calls.at(2).substr(7, link.calls.at(2).size() - 20)));

    // A batch read from standard input leaves nothing there for put -.
    clear();
    EXPECT_EQ(run({"batch"}, "put - NEW.TXT\n"), kExitUsage);
    EXPECT_EQ(err.str(), "hostlink: line 1: put -: standard input holds the batch itself (give the batch as a file)\n");
    EXPECT_EQ(calls().find("upload"), std::string::npos);

    struct Case {
        std::vector<std::string> words;
        const char* line;
        // Says whether the device is asked before the refusal. Whether LOGS names a folder is
        // known after a listing; put - with no name, or with a second source, is refused from the
        // words alone.
        bool connects;
    };
    const Case cases[] = {
        {{"get", "LOGS", "-r", "-o", "-"},
         "hostlink: get: -o - takes one device file, not a folder or several\n",
         true},
        {{"put", "-", "LOGS"},
         "hostlink: put -: standard input has no name: give the device file's, put - LOGS/NAME\n",
         true},
        {{"put", "-", "NEW/"},
         "hostlink: put -: standard input has no name: give the device file's, put - NEW/NAME\n",
         true},
        {{"put", "a.txt", "-", "LOGS"},
         "hostlink: put -: standard input goes alone, to the device file named after it: put - NAME\n",
         false},
        {{"put", "-"},
         "hostlink: put -: standard input goes alone, to the device file named after it: put - NAME\n",
         false},
    };
    for (const auto& c : cases) {
        clear();
        EXPECT_EQ(run(c.words), kExitUsage);
        EXPECT_EQ(err.str(), c.line);
        EXPECT_EQ(calls().find("upload") == std::string::npos && calls().find("download") == std::string::npos, true);
        EXPECT_EQ(!link.calls.empty(), c.connects) << c.line;
    }
}

}  // namespace
}  // namespace hostlink::cli
