// hostlink: the command line of the handheld device's link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hostlink.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/command_line.h"
#include "cli/emulator_home.h"
#include "cli/emulator_session.h"
#include "cli/library_link.h"
#include "cli/outcome.h"
#include "cli/runner.h"
#include "cli/terminal_feedback.h"

#if HOSTLINK_HAVE_FUSE
#include "cli/mount/mount_fuse.h"
#endif

namespace {

using namespace hostlink::cli;

// The library's port number that the chosen serial device is mapped to.
constexpr int kPort = 1;
constexpr const char* kEmulatorPort = "emulator";

volatile sig_atomic_t g_interrupted = 0;

// Cancels the running exchange as the dialog's Cancel button would; the
// commands notice the flag between calls.
void on_interrupt(int) {
    g_interrupted = 1;
    hl_cancel();
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed pipe on standard output must not kill us before the link is ended.
    signal(SIGPIPE, SIG_IGN);
}

int say(const std::string& text, int code) {
    std::cerr << "hostlink: " << text << std::endl;
    return code;
}

std::optional<std::string> chosen_port(const GlobalOptions& g) {
    if (!g.port.empty()) return g.port;
    const char* env = std::getenv("HOSTLINK_PORT");
    if (env && *env) return std::string(env);
    return std::nullopt;
}

// The library appends to the file; a file we cannot open ourselves is our
// message, one we can but the library refuses means it was built without traces.
int start_trace(const std::string& path) {
    if (std::FILE* probe = std::fopen(path.c_str(), "a")) {
        std::fclose(probe);
    } else {
        return say("cannot open the trace file " + path, kExitPcFailure);
    }
    if (hl_set_trace_file(path.c_str()) != 0) return say("this build of the library cannot write traces", kExitUsage);
    return kExitOk;
}

RunnerSettings runner_settings(const GlobalOptions& g, const std::string& port_label) {
    namespace fs = std::filesystem;
    RunnerSettings s;
    s.port_label = port_label;
    s.timeout_s = g.timeout_s;
    s.json = g.json;
    s.may_ask = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    s.interrupted = [] { return g_interrupted != 0; };
    s.is_local_file = [](const std::string& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    s.is_local_dir = [](const std::string& p) {
        std::error_code ec;
        return fs::is_directory(p, ec);
    };
    s.local_now = [] {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    };
    return s;
}

#if HOSTLINK_HAVE_FUSE
int mount(const Invocation& inv, const std::string& port) {
    MountOptions options;
    options.mountpoint = inv.command.args.at(0);
    options.foreground = inv.command.foreground;
    options.port_path = port;
    options.baud = inv.global.speed;
    options.idle_seconds = inv.global.timeout_s;
    options.trace_path = inv.global.trace_path;
    options.options = inv.command.mount_options;
    return run_mount(options);
}
#endif

int run(const Invocation& inv) {
    const GlobalOptions& g = inv.global;
    const bool use_emulator = g.emulator || g.port == kEmulatorPort;
    std::optional<EmulatorSession> emulator;
    std::string port;
    if (use_emulator) {
        const auto flash = emulator_flash_dir([](const char* name) { return std::getenv(name); });
        if (!flash) return say("set HOSTLINK_EMULATOR_FLASH or HOME for the emulator's files", kExitUsage);
        try {
            const char* wire_log = std::getenv("HOSTLINK_EMULATOR_WIRE_LOG");
            emulator.emplace(*flash, wire_log ? wire_log : "");
        } catch (const std::exception& e) {
            return say(e.what(), kExitPcFailure);
        }
        port = emulator->port_path();
    } else {
        const auto chosen = chosen_port(g);
        if (!chosen) return say("no serial port: give --port DEV or set HOSTLINK_PORT (or try --emulator)", kExitUsage);
        port = *chosen;
        struct stat st {};
        if (stat(port.c_str(), &st) != 0)
            return say(port + ": no such device (check --port or HOSTLINK_PORT)", kExitLinkFailed);
    }
    if (hl_set_port_path(kPort, port.c_str()) != 0) return say(port + ": not usable as a port name", kExitUsage);
    if (!g.trace_path.empty()) {
        if (const int code = start_trace(g.trace_path)) return code;
    }

    const int speed_code = speed_code_for(g.speed).value_or(HL_SPEED_19200);
    const int display_mode = g.timeout_s > 0 ? g.timeout_s : HL_MODE_PROGRESS_BAR;
    install_signal_handlers();
#if HOSTLINK_HAVE_FUSE
    if (inv.command.verb == Verb::mount) return mount(inv, port);
#endif

    TerminalFeedback feedback(STDERR_FILENO, isatty(STDERR_FILENO) != 0);
    hl_set_progress_callback(&TerminalFeedback::on_progress, &feedback);
    LibraryLink link(kPort, display_mode, speed_code);
    Runner runner(link, feedback, runner_settings(g, use_emulator ? "the emulator" : port), std::cout, std::cerr,
                  std::cin);
    const int code = runner.run(inv.command);
    hl_set_progress_callback(nullptr, nullptr);
    std::cout.flush();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const ParseResult parsed = parse_command_line(argc, argv);
    if (!parsed.invocation) {
        (parsed.to_stderr ? std::cerr : std::cout) << parsed.text;
        return parsed.exit_code;
    }
    return run(*parsed.invocation);
}
