// Feeds arbitrary bytes to `hostlink batch -` as the batch file, with a
// device behind the command line's Link interface whose answers come from
// the input too, so that every command's handling of what the device says
// is reached, not only the parser. What must hold whatever the file and the
// answers:
// - a line parses to a command, an error with its text, or help; never to
//   batch or mount, and always with the arguments the runner reads;
// - a file with a line that does not parse touches nothing on the device;
// - the link is negotiated once before anything else and, once negotiated,
//   ended once at the very end, also after a failure; the first failing
//   call is the last one before that end (a batch stops at its first failure);
// - the exit code is one the command documents; success prints nothing on
//   standard error, a failure one line ("hostlink: line N: ..." naming a
//   line that holds a command, where it is a line's failure);
// - every progress display begun is ended before the next begins.
//
// Input: the batch file, then after its last NUL byte (if any) a script:
// the time-out and --json (a byte each), then for each call of the device one
// byte choosing its result (0..0xBF success) and what the call brings back,
// read as the call asks for it; whether Ctrl-C was pressed (0xFF: yes,
// asked before each line and each file) and the local time for
// `time --set now` take their bytes in turn. Past its end the script reads zeros: every call succeeds, and
// without a NUL there is no script at all.
//
// `sysfile get FILE` and `sysfile put FILE` name local files: their lines
// are given files of the target's own instead (in memory), so that no input
// reads or writes a file of this computer. get -r and put -r see local
// folders in memory too (names ending in '/' are folders, each holding one
// file and, above a depth, nothing more), and make none.
#include <hostlink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/command_line.h"
#include "cli/link.h"
#include "cli/listing.h"
#include "cli/outcome.h"
#include "cli/runner.h"
#include "fuzz_input.h"

using namespace hostlink::cli;
using hostlink::fuzz::ByteReader;
using hostlink::fuzz::require;

namespace {

constexpr std::uint8_t kFirstFailure = 0xC0;
constexpr int kFailures[] = {HL_E_LINK, HL_E_CANCELLED, HL_E_TIMED_OUT, HL_E_BUSY,     HL_E_PC,
                             HL_E_NAME, HL_E_BAD_ENTRY, HL_E_PORT,      HL_E_ARGUMENT, HL_E_NOT_CONNECTED};
constexpr std::size_t kMaxListingTotal = 3 * 255;  // past the first buffer of 256 entries
constexpr std::size_t kMaxChkdskText = 300;
// What the library may say of a failure: one line each, as its own texts are.
constexpr const char* kFailureTexts[] = {"", "the device refused: status 9", "the device cancelled",
                                         "cannot open /dev/ttyUSB0: Permission denied"};
constexpr int kExitCodes[] = {kExitOk,   kExitDeviceRefused, kExitUsage,      kExitLinkFailed, kExitTimedOut,
                              kExitBusy, kExitPcFailure,     kExitSomeFailed, kExitCancelled};
// Local folders in memory end after this many levels.
constexpr std::size_t kMaxLocalDepth = 3;

// The local files the sysfile lines are given: one the right size, one not.
std::string g_system_file;
std::string g_short_file;

// A path to a file that lives in memory only, holding these bytes.
std::string file_in_memory(const std::string& bytes) {
    const int fd = memfd_create("hostlink-fuzz-file", 0);
    require(fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    return "/proc/self/fd/" + std::to_string(fd);
}

// The device: answers each call from the input, and logs the calls.
class ScriptedLink : public Link {
public:
    explicit ScriptedLink(ByteReader& script) : script_(script) {}

    struct Call {
        std::string name;
        int err;
    };
    std::vector<Call> calls;

    int connect() override { return answer("nego"); }
    int disconnect() override { return answer("end"); }
    bool connected() override { return true; }
    int set_verify(int) override { return 0; }
    int list(const std::string&, std::size_t capacity, Listing& listing) override {
        if (const int err = answer("dir")) return err;
        listing.total = static_cast<int>(script_.byte() * kMaxListingTotal / 255);
        listing.dir_value = static_cast<int>(script_.u32());
        const std::size_t stored = std::min(capacity, static_cast<std::size_t>(listing.total));
        for (std::size_t i = 0; i < stored; ++i) listing.entries.push_back(entry());
        return 0;
    }
    int download(const std::string&, const std::string&) override { return answer("download"); }
    int upload(const std::string&, const std::string&) override { return answer("upload"); }
    int copy(const std::string&, const std::string&) override { return answer("copy"); }
    int rename(const std::string&, const std::string&) override { return answer("ren"); }
    int remove(const std::string&) override { return answer("del"); }
    int mkdir(const std::string&) override { return answer("mkdir"); }
    int rmdir(const std::string&) override { return answer("rmdir"); }
    int chdir(const std::string&) override { return answer("chdir"); }
    int format(int, const std::optional<FormatParams>&) override { return answer("format"); }
    int check_disk(int, ChkdskResult& result) override {
        if (const int err = answer("chkdsk")) return err;
        result.counted = script_.byte() & 1;
        result.counts = {static_cast<int>(script_.u16()), static_cast<int>(script_.u16())};
        result.code = script_.byte();
        result.text = script_.take(script_.u16() % kMaxChkdskText);
        return 0;
    }
    int get_clock(ClockBytes& clock) override { return fill("gtime", clock); }
    int set_clock(const ClockBytes&) override { return answer("stime"); }
    int battery(int& battery) override {
        if (const int err = answer("gpower")) return err;
        battery = static_cast<int>(script_.u32());
        return 0;
    }
    int version(VersionBytes& version) override { return fill("ver", version); }
    int reset() override { return answer("reset"); }
    int read_sysfile(SystemFile& data) override { return fill("gsysfile", data); }
    int write_sysfile(const SystemFile&) override { return answer("ssysfile"); }
    // Batch lines never back up; the runner's sync is reached only from the command line.
    int sync(const SyncRequest&, const SyncReport&, hl_sync_summary&) override { return answer("sync"); }
    Failure last_error() override {
        calls.push_back({"explain", 0});
        const std::uint8_t how = script_.byte();
        const std::size_t texts = std::size(kFailureTexts);
        return {last_, (how & 1) ? 9 : 0, how >> 4, kFailureTexts[(how >> 1) % texts]};
    }

private:
    int answer(const char* name) {
        const std::uint8_t pick = script_.byte();
        int err = 0;
        if (pick >= kFirstFailure) {
            const std::size_t i = pick - kFirstFailure;
            // Past our own codes: a device status, whose value means nothing to us.
            err = i < std::size(kFailures) ? kFailures[i] : HL_E_DEVICE - (1 + script_.u16() % 0xFFFF);
        }
        calls.push_back({name, err});
        last_ = err;
        return err;
    }
    // An entry as the library hands it out: its fields are the input's.
    hl_entry entry() {
        hl_entry e{};
        const std::string name = script_.take(script_.byte() % HL_NAME_SIZE);
        std::copy(name.begin(), name.end(), e.name);
        e.attributes = script_.byte();
        e.size = script_.u32();
        e.year = 1980 + script_.byte() % 128;
        e.month = script_.byte() % 16;
        e.day = script_.byte() % 32;
        e.hour = script_.byte() % 32;
        e.minute = script_.byte() % 64;
        e.second = script_.byte() % 64;
        return e;
    }
    template <class Bytes>
    int fill(const char* name, Bytes& out) {
        if (const int err = answer(name)) return err;
        for (auto& b : out) b = script_.byte();
        return 0;
    }

    ByteReader& script_;
    int last_ = 0;
};

// Every progress display begun is ended before another begins.
class CheckedFeedback : public Feedback {
public:
    void begin(Activity, const std::string&) override {
        require(!shown_);
        shown_ = true;
    }
    void end() override {
        require(shown_);
        shown_ = false;
    }
    bool shown() const { return shown_; }

private:
    bool shown_ = false;
};

// The arguments the runner reads without asking how many there are.
void check_parsed(const ParseResult& parsed) {
    if (!parsed.invocation) {
        require(parsed.exit_code == kExitOk ? !parsed.text.empty() : !parsed.error.empty());
        return;
    }
    const Command& c = parsed.invocation->command;
    const std::size_t n = c.args.size();
    switch (c.verb) {
        case Verb::batch:
        case Verb::mount: require(false); break;
        case Verb::cp:
        case Verb::mv: require(n >= 2); break;  // several sources into a folder, as cp and mv take them
        case Verb::mkdir:
        case Verb::rmdir:
        case Verb::cd:
        case Verb::sysfile_get:
        case Verb::sysfile_put: require(n == 1); break;
        case Verb::get:
        case Verb::put:
        case Verb::rm: require(n >= 1); break;
        case Verb::ls: require(n <= 1); break;
        case Verb::format: require(c.format_type >= 1 && c.format_type <= 3); break;
        case Verb::chkdsk: require(c.chkdsk_mode >= 0 && c.chkdsk_mode <= 255); break;
        default: break;
    }
}

// What the checks need of a line's parse. Building the parser is the
// slowest part of a run by far, and the runner parses every line again, so
// each distinct line is parsed here only once.
struct LineFacts {
    bool parses;
    Verb verb;
};
constexpr std::size_t kLinesRemembered = 1 << 14;

LineFacts facts_of(const std::string& line) {
    static std::unordered_map<std::string, LineFacts> seen;
    if (const auto it = seen.find(line); it != seen.end()) return it->second;
    const ParseResult parsed = parse_batch_line(line);
    check_parsed(parsed);
    if (seen.size() == kLinesRemembered) seen.clear();
    const LineFacts facts{parsed.invocation.has_value(),
                          parsed.invocation ? parsed.invocation->command.verb : Verb::ls};
    seen.emplace(line, facts);
    return facts;
}

// The batch as the runner will read it, its sysfile lines pointed at the
// target's own files; and whether every line parses.
struct Prepared {
    std::string text;
    bool all_parse = true;
    std::set<int> command_lines;
};

Prepared prepare(std::string_view batch) {
    Prepared p;
    std::istringstream in{std::string(batch)};
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!is_blank_or_comment(line)) {
            const LineFacts facts = facts_of(line);
            p.all_parse = p.all_parse && facts.parses;
            p.command_lines.insert(number);
            if (facts.parses && facts.verb == Verb::sysfile_get) line = "sysfile get -";
            if (facts.parses && facts.verb == Verb::sysfile_put)
                line = "sysfile put " + (number % 2 ? g_system_file : g_short_file);
        }
        p.text += line + "\n";
    }
    return p;
}

// "hostlink: line N: ...": the line number, or 0 where the message names none.
int line_named(const std::string& message) {
    const std::string_view head = "hostlink: line ";
    if (message.compare(0, head.size(), head) != 0) return 0;
    return std::atoi(message.c_str() + head.size());
}

// True when only the end of the link failed, after work that succeeded:
// a warning, and the exit code is the work's.
bool check_calls(const std::vector<ScriptedLink::Call>& calls, bool all_parse, int code) {
    if (!all_parse || calls.empty()) {
        require(calls.empty() && code != kExitOk);
        return false;
    }
    require(calls.front().name == "nego");
    const bool negotiated = calls.front().err == 0;
    std::size_t last = calls.size() - 1;
    while (last > 0 && calls[last].name == "explain") --last;
    require(calls[last].name == (negotiated ? "end" : "nego"));
    bool failed = !negotiated;
    for (std::size_t i = 1; i < last; ++i) {
        if (calls[i].name == "explain") continue;
        // After a failure only listings follow, to say what the failure was
        // (a refused download of a name its folder lists as a folder).
        if (failed) {
            require(calls[i].name == "dir");
            continue;
        }
        require(calls[i].name != "nego" && calls[i].name != "end");
        failed = calls[i].err != 0;
    }
    if (failed) require(code != kExitOk);
    return !failed && calls[last].err != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_system_file = file_in_memory(std::string(std::tuple_size_v<SystemFile>, '\x5A'));
    g_short_file = file_in_memory("abc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.rfind('\0');
    const std::string_view batch = input.substr(0, cut);
    ByteReader script(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

    const Prepared prepared = prepare(batch);
    ScriptedLink link(script);
    CheckedFeedback feedback;
    RunnerSettings settings;
    settings.port_label = "/dev/ttyUSB0";
    settings.timeout_s = script.byte() % 3;
    settings.json = script.byte() & 1;
    settings.may_ask = true;  // a batch must never ask all the same
    settings.interrupted = [&script] { return script.byte() == 0xFF; };
    // Local names with a dot are files, names ending in '/' folders; nothing is made.
    settings.local.is_file = [](const std::string& p) {
        return p.find('.') != std::string::npos && !p.empty() && p.back() != '/';
    };
    settings.local.is_dir = [](const std::string& p) { return !p.empty() && p.back() == '/'; };
    settings.local.list = [](const std::string& p) {
        const auto depth = static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
        if (depth > kMaxLocalDepth) return std::vector<LocalEntry>{};
        return std::vector<LocalEntry>{{"f.txt", false}, {"d", true}};
    };
    settings.local.make_dirs = [](const std::string&) { return true; };
    settings.local_now = [&script] {
        std::tm t{};
        t.tm_year = 90 + script.byte() % 200;
        t.tm_mon = script.byte() % 12;
        t.tm_mday = 1 + script.byte() % 31;
        t.tm_hour = script.byte() % 24;
        t.tm_min = script.byte() % 60;
        t.tm_sec = script.byte() % 61;
        return t;
    };
    std::ostringstream out, err;
    std::istringstream in(prepared.text);

    Command batch_command;
    batch_command.verb = Verb::batch;
    batch_command.args = {"-"};
    const int code = Runner(link, feedback, settings, out, err, in).run(batch_command);

    require(std::find(std::begin(kExitCodes), std::end(kExitCodes), code) != std::end(kExitCodes));
    require(!feedback.shown());
    const bool only_the_end_failed = check_calls(link.calls, prepared.all_parse, code);
    const std::string message = err.str();
    // Warnings may come first (a source named twice, an end that failed after
    // the work), a whole line each; a failure is the one last line.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < message.size();) {
        const std::size_t eol = message.find('\n', at);
        require(eol != std::string::npos);
        lines.push_back(std::string_view(message).substr(at, eol - at));
        at = eol + 1;
    }
    const std::size_t warnings = code == kExitOk ? lines.size() : lines.size() - 1;
    if (code != kExitOk) require(!lines.empty());
    for (std::size_t i = 0; i < warnings; ++i)
        require(lines[i].starts_with("hostlink: ") && lines[i].find("warning: ") != std::string_view::npos);
    // (A Ctrl-C while the link ends is the person's wish to stop: a failure, not a warning.)
    if (only_the_end_failed && code == kExitOk)
        require(message.find("warning: ending the link: ") != std::string::npos);
    if (code != kExitOk) {
        const std::string failure(lines.back());
        require(failure.starts_with("hostlink: "));
        const int line = line_named(failure + "\n");
        require(line == 0 || prepared.command_lines.count(line) == 1);
    }
    return 0;
}
