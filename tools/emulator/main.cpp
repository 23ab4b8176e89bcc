// hl-emulator: the emulated device on a pseudo-terminal, for end-to-end
// tests (the library under Wine opens the terminal as its COM port) and
// benchmarks. See README.md for the options.
#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "flash.h"
#include "pty_server.h"

namespace {

// Exit status for options the program cannot use.
constexpr int kBadOptions = 2;
// The only outside XMODEM peer the program knows.
constexpr const char* kPeerName = "lrzsz";
constexpr const char* kSx = "/usr/bin/sx";
constexpr const char* kRx = "/usr/bin/rx";
constexpr std::size_t kVersionLength = 8;
constexpr std::size_t kSystemFileSize = 512;
constexpr unsigned kMaxAttributeByte = 0xFF;
// A paced line's wake-ups: little timer slack, a raised priority where allowed.
constexpr unsigned long kPacedTimerSlackNs = 1000;
// A negative nice value means a higher priority, which usually needs a privilege the process may
// lack.
constexpr int kPacedNice = -10;

// What the command line asks for; the device's own settings go straight
// into `device`.
struct Options {
    // device_config moves this member out, so nothing may read it afterwards. The fields below
    // stay usable for main.
    hl::emu::Config device;
    std::string link_path;
    std::string flash_dir;
    std::string wire_log_path;
    std::string sysfile_path;
    std::string clock_text;  // empty: the host's local time
    std::string version_text;
    std::vector<std::string> faults;
    // 0 leaves the line unpaced. Otherwise a byte counts as 10 bits, so 9600 gives 960 bytes per
    // second, which the server keeps as 1041 whole microseconds per byte.
    uint64_t baud = 0;
    unsigned file_attributes = 0;
    bool pace_pc = false;
    bool xmodem_peer = false;
    bool seed_demo = false;
    bool quiet = false;
};

// A signal handler gets no context argument, so the server has to be reachable from here. It is
// null until install_stop_signals sets it, and the server must outlive every signal that can still
// arrive.
hl::emu::PtyServer* g_server = nullptr;

void on_signal(int) {
    // request_stop sets an atomic flag and writes one byte to a non-blocking pipe, so the handler
    // takes no lock and cannot stall on a full pipe.
    if (g_server) g_server->request_stop();
}

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "hl-emulator: %s\n", msg.c_str());
    // std::exit does not unwind the stack: destructors of the callers' local objects do not run.
    std::exit(kBadOptions);
}

// ------------------------------------------------------------ the options

void add_line_options(CLI::App& app, Options& o) {
    // The group becomes the default for options added after this call, so it has to come before
    // them.
    app.option_defaults()->group("The line");
    app.add_option("--link", o.link_path, "symlink to create for the terminal the PC opens")
        ->type_name("PATH")
        ->required();
    app.add_option("--flash", o.flash_dir, "host folder that holds the device's flash")->type_name("DIR")->required();
    app.add_option("--wire-log", o.wire_log_path, "log both directions: '<ms> PC|DEV <hex bytes>'")->type_name("FILE");
    app.add_option("--baud", o.baud, "pace the device's output to N/10 bytes per second")->type_name("N");
    app.add_flag("--pace-pc", o.pace_pc, "with --baud: the PC's bytes too take their time on the line");
    // The check lets a single value through, so the callback only has to record that the option
    // was given.
    app.add_option_function<std::string>(
           "--xmodem-peer", [&o](const std::string&) { o.xmodem_peer = true; },
           "leave the XMODEM data phases to lrzsz's sx and rx")
        ->type_name(kPeerName)
        ->check(CLI::IsMember({kPeerName}).description(""));
    app.add_flag("--quiet", o.quiet, "no notes on standard error");
}

void add_device_options(CLI::App& app, Options& o) {
    app.option_defaults()->group("The device");
    hl::emu::Config& d = o.device;
    app.add_option("--hello-answer", d.hello_answer, "the three bytes that answer the hello")
        ->type_name("ABC")
        ->capture_default_str();
    app.add_option("--hello-interval-ms", d.hello_interval_ms, "CR LF period while unlinked")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--hello-crlf", d.crlf_before_hello_ack, "send CR LF in front of the ACK of the hello answer");
    // Each --fault takes one argument, so it cannot swallow the words after it. The delimiter
    // splits "a,b" into two entries, and repeated options add to the same list.
    app.add_option("--fault", o.faults, "inject a fault (repeatable, or comma-separated)")
        ->type_name("FAULT")
        ->allow_extra_args(false)
        ->delimiter(',');
    app.add_flag("--seed-demo", o.seed_demo, "fill an empty flash folder with sample content");
    app.add_option("--battery", d.battery, "battery value reported")->type_name("N")->capture_default_str();
    // Filled before the option is added, because capture_default_str copies the text for --help at
    // that moment. Without the option this default goes back to the device unchanged.
    o.version_text.assign(d.version.begin(), d.version.end());
    app.add_option("--version-text", o.version_text, "the 8 version bytes")
        ->type_name("TEXT")
        ->capture_default_str()
        ->check([](const std::string& v) {
            // An empty string means accepted; other text becomes the error message. The size
            // counts bytes, so a two-byte UTF-8 letter counts as two.
            return v.size() == kVersionLength ? std::string() : std::string("needs exactly 8 characters");
        });
    // Held as a wider unsigned until it has passed the range check: 256 is refused here, while a
    // plain cast to one byte would turn it into 0.
    o.file_attributes = d.file_attributes;
    app.add_option("--file-attributes", o.file_attributes, "attribute byte of files")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(0u, kMaxAttributeByte).description(""));
    app.add_option("--listing-page", d.listing_page, "entries per listing page")->type_name("N")->capture_default_str();
    app.add_option("--clock", o.clock_text, "device clock at start (host local time)")
        ->type_name("'YYYY-MM-DD HH:MM:SS'");
    app.add_option("--link-idle-ms", d.link_idle_ms, "drop the link after N ms without a byte (0: never)")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--reset-unlinks", d.reset_unlinks, "the reset command also drops the link");
    app.add_option("--sysfile", o.sysfile_path, "512-byte system file: read at start, written at exit")
        ->type_name("FILE");
}

// Reads the command line; --help prints the options and exits 0, a mistake
// is reported and exits kBadOptions.
Options parse_options(int argc, char** argv) {
    Options o;
    // The options added below keep references to the fields of o, which parse then fills in. So o
    // must stay in place until parsing is done.
    CLI::App app("The emulated device on a pseudo-terminal.", "hl-emulator");
    app.get_formatter()->column_width(34);
    add_line_options(app, o);
    add_device_options(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so this handler has to come first; otherwise --help
        // would end as a mistake with status 2.
        std::cout << app.help();
        std::exit(0);
    } catch (const CLI::ParseError& e) {
        die(std::string(e.what()) + " (--help lists the options)");
    }
    return o;
}

// -------------------------------------------- from the options to a device

std::vector<hl::emu::Fault> parse_faults(const std::vector<std::string>& texts) {
    std::vector<hl::emu::Fault> faults;
    for (const std::string& one : texts) {
        if (one.empty()) continue;  // "a,,b" and a trailing comma
        std::string err;
        auto f = hl::emu::parse_fault(one, &err);
        // The first fault that does not parse ends the program, with the parser's own reason in
        // the message.
        if (!f) die("--fault " + one + ": " + err);
        faults.push_back(*f);
    }
    return faults;
}

int64_t host_local_clock() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2, and is passed
    // on as 2024 and 3.
    return hl::emu::clock_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t parse_clock(const std::string& text) {
    if (text.empty()) return host_local_clock();
    int y, mo, d, h, mi, s;
    // sscanf returns how many fields it filled, so "2024-03-05 10:20" gives 5 and is refused. %d
    // reads decimal even with a leading zero, so "08" is 8.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        die("--clock wants 'YYYY-MM-DD HH:MM:SS'");
    return hl::emu::clock_seconds(y, mo, d, h, mi, s);
}

// The system file kept from the last run, if there is one.
std::vector<uint8_t> load_system_file(const std::string& path) {
    std::vector<uint8_t> content;
    if (path.empty()) return content;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened counts as no earlier run: the content stays empty, and
    // save_system_file writes the file at exit.
    if (!in) return content;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that opens must have the exact size; an empty or shortened one stops the program
    // instead of reaching the device.
    if (content.size() != kSystemFileSize) die(path + " does not hold 512 bytes");
    return content;
}

void save_system_file(const std::string& path, const hl::emu::Device& device) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto& sf = device.system_file();
    out.write(reinterpret_cast<const char*>(sf.data()), static_cast<std::streamsize>(sf.size()));
}

hl::emu::Config device_config(Options& o) {
    // Takes the settings that parsing wrote directly into the device's Config. The lines below add
    // those that needed converting or checking first.
    hl::emu::Config cfg = std::move(o.device);
    cfg.flash_dir = o.flash_dir;
    cfg.faults = parse_faults(o.faults);
    // std::copy does not check the room at its destination; the length check on --version-text is
    // what bounds this copy.
    std::copy(o.version_text.begin(), o.version_text.end(), cfg.version.begin());
    cfg.file_attributes = static_cast<uint8_t>(o.file_attributes);
    cfg.clock_at_zero = parse_clock(o.clock_text);
    cfg.system_file = load_system_file(o.sysfile_path);
    if (!o.quiet) {
        // A string_view need not end in a zero byte, so the note is printed with an explicit
        // length. Notes go to standard error, which keeps standard output for the READY and PACING
        // lines.
        cfg.on_event = [](uint64_t ms, std::string_view note) {
            std::fprintf(stderr, "hl-emulator: %llu %.*s\n", static_cast<unsigned long long>(ms),
                         static_cast<int>(note.size()), note.data());
        };
    }
    return cfg;
}

void seed_demo_flash(const std::string& flash_dir) {
    std::string err;
    // A refusal, such as a folder that already has content, is only reported; the run goes on with
    // the folder as it is.
    if (!hl::emu::FlashFs::seed_demo(flash_dir, &err))
        std::fprintf(stderr, "hl-emulator: demo content not added: %s\n", err.c_str());
}

// A scratch folder for sx's and rx's files.
std::filesystem::path make_peer_dir() {
    // Checked before the folder is made, so a missing program leaves no empty folder behind.
    if (access(kSx, X_OK) != 0 || access(kRx, X_OK) != 0)
        die("--xmodem-peer lrzsz needs /usr/bin/sx and /usr/bin/rx (Debian package lrzsz)");
    std::string pattern = (std::filesystem::temp_directory_path() / "hl-emulator-peer-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
    return pattern;
}

// Timer slack belongs to the calling thread, so this has to run on the thread that later calls
// serve. Neither result is checked: if a setting is refused, pacing still works but may wake
// later.
void tune_for_pacing() {
#if defined(__linux__)
    // A paced line wakes every byte time; the default 50 us of slack would
    // be added to the last byte of every block.
    prctl(PR_SET_TIMERSLACK, kPacedTimerSlackNs, 0, 0, 0);
#endif
    // On a busy machine a paced line's wake-ups come late; a higher priority
    // (where allowed) keeps the line's clock, and the process mostly sleeps.
    setpriority(PRIO_PROCESS, 0, kPacedNice);
}

// ------------------------------------------------------- the program's run

void make_link(const std::string& link_path, const std::string& slave_name) {
    struct stat st {};
    // lstat looks at the link itself, so a link left by an earlier run is found even when its
    // terminal is gone. stat would fail on it, and symlink would then find the name taken.
    if (lstat(link_path.c_str(), &st) == 0) {
        // Only a symbolic link is ever replaced; a regular file or folder at that path stops the
        // program untouched.
        if (!S_ISLNK(st.st_mode)) die(link_path + " exists and is not a symbolic link");
        unlink(link_path.c_str());
    }
    if (symlink(slave_name.c_str(), link_path.c_str()) != 0) die("symlink " + link_path + ": " + std::strerror(errno));
}

// Removes the link unless another run has taken it over meanwhile.
void remove_link(const std::string& link_path, const std::string& slave_name) {
    char target[256];
    const ssize_t len = readlink(link_path.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the text is built from the returned length. A missing
    // link gives -1 and nothing is removed.
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == slave_name) unlink(link_path.c_str());
}

// SIGTERM and SIGINT stop the server. They stay blocked except while it
// waits for the line; returns the mask for that wait.
sigset_t install_stop_signals(hl::emu::PtyServer& server) {
    // Set before the handlers are installed, since on_signal ignores a signal while the pointer is
    // null.
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the
    // process. Ignoring SIGHUP lets the run outlast the terminal it was started from.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t block, normal;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    // A signal that comes between the server's check of its stop flag and its wait stays pending.
    // ppoll then swaps in the returned mask, the handler runs, and the wait ends with EINTR
    // instead of sleeping on.
    sigprocmask(SIG_BLOCK, &block, &normal);
    // The earlier mask may already have blocked these two, inherited from the parent process, so
    // they are removed explicitly.
    sigdelset(&normal, SIGTERM);
    sigdelset(&normal, SIGINT);
    return normal;
}

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is normally held in a buffer, so without the flush a test waiting for READY
    // might not see it while the server runs.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    // Faults, clock and system file are checked here, before any folder, terminal or link is
    // created.
    hl::emu::Config cfg = device_config(o);
    if (o.seed_demo) seed_demo_flash(o.flash_dir);
    // An empty path means no outside peer; the server hands over data phases only when the path is
    // set.
    const std::filesystem::path peer_dir = o.xmodem_peer ? make_peer_dir() : std::filesystem::path();
    if (o.baud) tune_for_pacing();

    // Declared outside the try block so that the server, built inside it, lives until the end of
    // main.
    std::unique_ptr<hl::emu::PtyServer> server;
    try {
        const hl::emu::PtyOptions options{.baud = o.baud,
                                          .wire_log_path = o.wire_log_path,
                                          .pace_pc = o.pace_pc,
                                          .xmodem_peer_dir = peer_dir,
                                          .quiet_peer = o.quiet};
        server = std::make_unique<hl::emu::PtyServer>(std::move(cfg), options);
    } catch (const std::exception& e) {
        die(e.what());
    }
    const std::string& slave_name = server->slave_path();
    make_link(o.link_path, slave_name);
    sigset_t wait_mask = install_stop_signals(*server);
    // Printed last: whoever reads the line can open the link at once, and a stop signal already
    // leads to an orderly end.
    print_line("READY " + slave_name);

    try {
        server->serve(&wait_mask);
    } catch (const std::exception& e) {
        die(e.what());
    }
    // The report is empty unless both directions are paced, so --baud alone prints no PACING line.
    if (const std::string pacing = server->pacing_report(); !pacing.empty()) print_line("PACING " + pacing);
    if (!peer_dir.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a file that cannot be removed, so the system file
        // is still saved and the link still removed.
        std::filesystem::remove_all(peer_dir, ec);
    }
    // serve has returned, so the device's system file no longer changes while it is written.
    save_system_file(o.sysfile_path, server->device());
    remove_link(o.link_path, slave_name);
    return 0;
}
