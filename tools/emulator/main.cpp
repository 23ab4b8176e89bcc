// hl-emulator: the emulated device on a pseudo-terminal, for end-to-end
// tests (the library under Wine opens the terminal as its COM port) and
// benchmarks. See README.md for the options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device.h"
#include "pty_server.h"
#include "flash.h"
#include "wire_log.h"

namespace {

hl::emu::PtyServer* g_server = nullptr;

void on_signal(int) {
    if (g_server) g_server->request_stop();
}

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "hl-emulator: %s\n", msg.c_str());
    std::exit(2);
}

void usage() {
    std::fputs(
        "usage: hl-emulator --link PATH --flash DIR [options]\n"
        "  --link PATH             symlink to create for the terminal the PC opens\n"
        "  --flash DIR             host folder that holds the device's flash\n"
        "  --wire-log FILE         log both directions: '<ms> PC|DEV <hex bytes>'\n"
        "  --hello-answer ABC      the three bytes that answer the hello (" HL_EMU_DEFAULT_HELLO_ANSWER
        ")\n"
        "  --hello-interval-ms N   CR LF period while unlinked (500)\n"
        "  --hello-crlf            send CR LF in front of the ACK of the hello answer\n"
        "  --baud N                pace the device's output to N/10 bytes per second\n"
        "  --pace-pc               with --baud: the PC's bytes too take their time on the line\n"
        "  --xmodem-peer lrzsz     leave the XMODEM data phases to lrzsz's sx and rx\n"
        "  --fault FAULT           inject a fault (repeatable, or comma-separated)\n"
        "  --seed-demo             fill an empty flash folder with sample content\n"
        "  --battery N             battery value reported (3900)\n"
        "  --version-text TEXT     the 8 version bytes (EMU01.00)\n"
        "  --file-attributes N     attribute byte of files (32)\n"
        "  --listing-page N        entries per listing page (5)\n"
        "  --clock 'YYYY-MM-DD HH:MM:SS'  device clock at start (host local time)\n"
        "  --link-idle-ms N        drop the link after N ms without a byte (0: never)\n"
        "  --reset-unlinks         the reset command also drops the link\n"
        "  --sysfile FILE          512-byte system file: read at start, written at exit\n"
        "  --quiet                 no notes on standard error\n",
        stderr);
}

uint64_t to_number(const std::string& opt, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || *end || errno) die("bad number for " + opt + ": " + v);
    return n;
}

// A paced line's wake-ups: little timer slack, a raised priority where allowed.
constexpr unsigned long kPacedTimerSlackNs = 1000;
constexpr int kPacedNice = -10;

}  // namespace

int main(int argc, char** argv) {
    std::string link_path, flash_dir, wire_log_path, sysfile_path;
    uint64_t baud = 0;
    bool seed = false, quiet = false, pace_pc = false, xmodem_peer = false;
    std::string clock_text;
    hl::emu::Config cfg;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) die(a + " needs a value");
            return args[++i];
        };
        if (a == "--link")
            link_path = value();
        else if (a == "--flash")
            flash_dir = value();
        else if (a == "--wire-log")
            wire_log_path = value();
        else if (a == "--hello-answer")
            cfg.hello_answer = value();
        else if (a == "--hello-interval-ms")
            cfg.hello_interval_ms = to_number(a, value());
        else if (a == "--hello-crlf")
            cfg.crlf_before_hello_ack = true;
        else if (a == "--baud")
            baud = to_number(a, value());
        else if (a == "--pace-pc")
            pace_pc = true;
        else if (a == "--xmodem-peer") {
            if (value() != "lrzsz") die("--xmodem-peer knows only lrzsz");
            xmodem_peer = true;
        } else if (a == "--fault") {
            std::string list = value();
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t comma = list.find(',', start);
                const std::string one =
                    list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!one.empty()) {
                    std::string err;
                    auto f = hl::emu::parse_fault(one, &err);
                    if (!f) die("--fault " + one + ": " + err);
                    cfg.faults.push_back(*f);
                }
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--seed-demo")
            seed = true;
        else if (a == "--battery")
            cfg.battery = static_cast<uint32_t>(to_number(a, value()));
        else if (a == "--version-text") {
            const std::string v = value();
            if (v.size() != 8) die("--version-text needs exactly 8 characters");
            std::copy(v.begin(), v.end(), cfg.version.begin());
        } else if (a == "--file-attributes")
            cfg.file_attributes = static_cast<uint8_t>(to_number(a, value()));
        else if (a == "--listing-page")
            cfg.listing_page = static_cast<unsigned>(to_number(a, value()));
        else if (a == "--clock")
            clock_text = value();
        else if (a == "--link-idle-ms")
            cfg.link_idle_ms = to_number(a, value());
        else if (a == "--reset-unlinks")
            cfg.reset_unlinks = true;
        else if (a == "--sysfile")
            sysfile_path = value();
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            die("unknown option " + a);
        }
    }
    if (link_path.empty() || flash_dir.empty()) {
        usage();
        die("--link and --flash are required");
    }

    if (clock_text.empty()) {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        cfg.clock_at_zero =
            hl::emu::clock_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        int y, mo, d, h, mi, s;
        if (std::sscanf(clock_text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
            die("--clock wants 'YYYY-MM-DD HH:MM:SS'");
        cfg.clock_at_zero = hl::emu::clock_seconds(y, mo, d, h, mi, s);
    }
    if (!sysfile_path.empty()) {
        std::ifstream in(sysfile_path, std::ios::binary);
        if (in) {
            cfg.system_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (cfg.system_file.size() != 512) die(sysfile_path + " does not hold 512 bytes");
        }
    }
    if (seed) {
        std::string err;
        if (!hl::emu::FlashFs::seed_demo(flash_dir, &err))
            std::fprintf(stderr, "hl-emulator: demo content not added: %s\n", err.c_str());
    }
    cfg.flash_dir = flash_dir;
    std::filesystem::path peer_dir;
    if (xmodem_peer) {
        if (access("/usr/bin/sx", X_OK) != 0 || access("/usr/bin/rx", X_OK) != 0)
            die("--xmodem-peer lrzsz needs /usr/bin/sx and /usr/bin/rx (Debian package lrzsz)");
        std::string pattern = (std::filesystem::temp_directory_path() / "hl-emulator-peer-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) die(std::string("mkdtemp: ") + std::strerror(errno));
        peer_dir = pattern;
    }
#if defined(__linux__)
    // A paced line wakes every byte time; the default 50 us of slack would
    // be added to the last byte of every block.
    if (baud) prctl(PR_SET_TIMERSLACK, kPacedTimerSlackNs, 0, 0, 0);
#endif
    // On a busy machine a paced line's wake-ups come late; a higher priority
    // (where allowed) keeps the line's clock, and the process mostly sleeps.
    if (baud) setpriority(PRIO_PROCESS, 0, kPacedNice);
    if (!quiet) {
        cfg.on_event = [](uint64_t ms, std::string_view note) {
            std::fprintf(stderr, "hl-emulator: %llu %.*s\n", static_cast<unsigned long long>(ms),
                         static_cast<int>(note.size()), note.data());
        };
    }

    std::unique_ptr<hl::emu::PtyServer> server;
    try {
        const hl::emu::PtyOptions options{.baud = baud,
                                          .wire_log_path = wire_log_path,
                                          .pace_pc = pace_pc,
                                          .xmodem_peer_dir = peer_dir,
                                          .quiet_peer = quiet};
        server = std::make_unique<hl::emu::PtyServer>(cfg, options);
    } catch (const std::exception& e) {
        die(e.what());
    }
    const std::string& slave_name = server->slave_path();

    struct stat st {};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) die(link_path + " exists and is not a symbolic link");
        unlink(link_path.c_str());
    }
    if (symlink(slave_name.c_str(), link_path.c_str()) != 0) die("symlink " + link_path + ": " + std::strerror(errno));

    g_server = server.get();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t block, normal;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &normal);
    sigdelset(&normal, SIGTERM);
    sigdelset(&normal, SIGINT);

    std::printf("READY %s\n", slave_name.c_str());
    std::fflush(stdout);

    try {
        server->serve(&normal);
    } catch (const std::exception& e) {
        die(e.what());
    }
    if (const std::string pacing = server->pacing_report(); !pacing.empty()) {
        std::printf("PACING %s\n", pacing.c_str());
        std::fflush(stdout);
    }
    if (!peer_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(peer_dir, ec);
    }

    if (!sysfile_path.empty()) {
        std::ofstream out(sysfile_path, std::ios::binary | std::ios::trunc);
        const auto& sf = server->device().system_file();
        out.write(reinterpret_cast<const char*>(sf.data()), static_cast<std::streamsize>(sf.size()));
    }
    char target[256];
    const ssize_t len = readlink(link_path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == slave_name) unlink(link_path.c_str());
    return 0;
}
