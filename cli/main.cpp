// hostlink: the command line of the handheld device's link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hostlink.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "cli/command_line.h"
#include "cli/devices.h"
#include "cli/emulator_home.h"
#include "cli/emulator_session.h"
#include "cli/library_link.h"
#include "cli/listing.h"
#include "cli/local_text.h"
#include "cli/name_cache.h"
#include "cli/outcome.h"
#include "cli/ports.h"
#include "cli/runner.h"
#include "cli/stop_signals.h"
#include "cli/terminal_feedback.h"
#include "emulator/saved_device.h"

#if HOSTLINK_HAVE_FUSE
#include "cli/mount/mount_fuse.h"
#endif

namespace {

using namespace hostlink::cli;

// Choosing this as the port has the same effect as the emulator option; run_several refuses it.
constexpr const char* kEmulatorPort = "emulator";
// The most devices one run takes side by side.
constexpr std::size_t kMaxDevices = 16;
// Where the ports command looks for sys/ and dev/ (a fake tree in tests).
constexpr const char* kRootVariable = "HOSTLINK_SYSFS_ROOT";

// A type the handler may write while other code is running. Nothing sets it back to 0, so one stop
// signal holds for the rest of the run.
volatile sig_atomic_t g_interrupted = 0;
// --json: a failure said before a command runs is a JSON document on standard output too.
bool g_json = false;
// The links a stop signal (Ctrl-C) cancels; set before the handler is installed.
hl_link* g_links[kMaxDevices] = {};
// This run as typed, for the one that finds the built-in emulator in use.
std::string g_run_text = "hostlink";

// Cancels the running call of every link (async-signal-safe); the commands
// notice the flag between calls.
void on_interrupt(int) {
    // The flag goes up before the calls are cancelled, so code that sees its call end early
    // already finds it set.
    g_interrupted = 1;
    for (hl_link* link : g_links)
        if (link) hl_cancel_call(link);
}

void install_signal_handlers() {
    struct sigaction sa {};
    // The flags stay zero, without SA_RESTART, so a blocked read can end with EINTR instead of
    // being started again.
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (const int stop : kStopSignals) sigaction(stop, &sa, nullptr);
    // A closed pipe on standard output must not kill us before the link is ended.
    signal(SIGPIPE, SIG_IGN);
}

// Gives the code back so that a caller can report a failure and return in one statement. The JSON
// copy depends on g_json, which run sets before anything else.
int say(const std::string& text, int code) {
    std::cerr << "hostlink: " << text << std::endl;
    if (g_json) std::cout << json_error_text(code, text) << std::flush;
    return code;
}

// Whether --json was among the program's options (a command line CLI11 refused says no more).
bool json_asked(int argc, char** argv) {
    // Looks at the raw arguments because g_json is still false when parsing has failed.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

std::vector<std::string> chosen_ports(const GlobalOptions& g) {
    // Ports on the command line replace HOSTLINK_PORT entirely; the two lists are not merged. With
    // neither, the list is empty and run passes on no port.
    if (!g.ports.empty()) return g.ports;
    const char* env = std::getenv("HOSTLINK_PORT");
    return env ? split_port_list(env) : std::vector<std::string>{};
}

std::string sysfs_root() {
    const char* root = std::getenv(kRootVariable);
    // A variable that is set but empty counts as unset.
    return root && *root ? root : "/";
}

RunnerSettings runner_settings(const GlobalOptions& g, const std::string& port_label, const std::string& port) {
    RunnerSettings s;
    // The label is meant for messages, so it is escaped; the port captured further down keeps its
    // own bytes for permission_advice.
    s.port_label = shown_local(port_label);
    s.timeout_s = g.timeout_s;
    s.json = g.json;
    // Both standard input and standard error must be terminals. Standard output may go to a file
    // or pipe without turning questions off.
    s.may_ask = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    s.interrupted = [] { return g_interrupted != 0; };
    s.local = real_local_files();
    s.local_now = [] {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        // localtime_r fills the caller's own tm, where localtime would share one buffer among the
        // threads of run_several.
        localtime_r(&t, &tm);
        return tm;
    };
    // The port is captured by value because the settings outlive this function's parameters.
    // Errors other than the two permission ones give no advice, just an empty string.
    s.port_advice = [port](int sys_errno) {
        return sys_errno == EACCES || sys_errno == EPERM ? permission_advice(port) : std::string();
    };
    return s;
}

// A link to port with the run's settings; nullptr with a message said.
hl_link* new_link(const GlobalOptions& g, const std::string& port, int* code) {
    // On failure the exit code is left in *code and the message has been said, so callers only
    // return. On success *code is not touched.
    hl_link* link = hl_new(port.c_str());
    if (!link) {
        *code = say(shown_local(port) + ": not usable as a port name", kExitUsage);
        return nullptr;
    }
    hl_set_speed(link, g.speed);
    // --timeout bounds the device's silence, never the length of a transfer.
    if (g.timeout_s > 0) hl_set_timeouts(link, 0, g.timeout_s);
    if (!g.trace_path.empty() && hl_set_trace(link, g.trace_path.c_str()) != HL_OK) {
        // No caller has seen this link yet, so it must be freed here.
        hl_free(link);
        *code = say("cannot open the trace file " + shown_local(g.trace_path), kExitPcFailure);
        return nullptr;
    }
    return link;
}

int check_port_exists(const std::string& port) {
    // Tests only that the path exists. Whether it can be opened, or is a serial port at all, shows
    // later.
    struct stat st {};
    if (stat(port.c_str(), &st) != 0)
        return say(shown_local(port) + ": no such device (check --port or HOSTLINK_PORT)", kExitLinkFailed);
    return kExitOk;
}

int list_ports(const GlobalOptions& g) {
    const auto ports = find_serial_ports(sysfs_root(), check_port_access);
    std::cout << (g.json ? json_text(ports_json(ports)) : ports_text(ports));
    return kExitOk;
}

#if HOSTLINK_HAVE_FUSE
int mount(const Invocation& inv, const std::string& port) {
    MountOptions options;
    // The mount gets the port by its path and not as an open link, which is why run_one comes here
    // before it calls new_link.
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

// The port as the shell's completion finds it on the command line.
std::string emulator_cache_key(const GlobalOptions& g) {
    // Emulators in different folders get different keys, so their remembered names do not mix:
    // /tmp/e gives "emulator=/tmp/e", and no folder gives plain "emulator".
    return g.emulator_dir.empty() ? std::string(kEmulatorPort) : std::string(kEmulatorPort) + "=" + g.emulator_dir;
}

void remember_listings(RunnerSettings& settings, const std::string& cache_key) {
    const auto cache = name_cache_file(cache_key, [](const char* name) { return std::getenv(name); });
    // With no cache file to write to, on_listing is left as it was and the command runs without
    // remembering names.
    if (!cache) return;
    // The file is copied into the callback, since the local optional is gone by the time a listing
    // arrives.
    settings.on_listing = [file = *cache](const std::string& folder, const std::string& shown) {
        remember_listing(file, folder, shown);
    };
}

int start_emulator(const GlobalOptions& g, std::optional<EmulatorSession>& emulator) {
    const auto getenv = [](const char* name) { return std::getenv(name); };
    const auto dir = emulator_dir(g.emulator_dir, getenv);
    if (!dir) return say("give --emulator=DIR or set HOME for the emulator's files", kExitUsage);
    const char* wire_log = std::getenv("HOSTLINK_EMULATOR_WIRE_LOG");
    // A folder in use gets kExitBusy and other failures kExitPcFailure. If the constructor throws,
    // the caller's optional stays empty.
    try {
        emulator.emplace(EmulatorSetup{*dir, g_run_text, g.emulator_reset, wire_log ? wire_log : ""});
    } catch (const hl::emu::DeviceInUse& e) {
        // As a real device's port would be: one program at a time.
        return say("another program is using the emulator in " + shown_local(*dir) + ": " + e.what(), kExitBusy);
    } catch (const std::exception& e) {
        return say(e.what(), kExitPcFailure);
    }
    return kExitOk;
}

int run_one(const Invocation& inv, const std::optional<std::string>& chosen) {
    const GlobalOptions& g = inv.global;
    // An empty optional compares unequal to the name, so having no port at all does not select the
    // emulator.
    const bool use_emulator = g.emulator || chosen == kEmulatorPort;
    // Declared before the link and the runner so that it is destroyed after them; the emulator's
    // port must last as long as the link that uses it.
    std::optional<EmulatorSession> emulator;
    std::string port;
    if (use_emulator) {
        // This form counts on kExitOk being zero: any other code ends the run here.
        if (const int code = start_emulator(g, emulator)) return code;
        port = emulator->port_path();
    } else if (chosen) {
        port = *chosen;
        if (const int code = check_port_exists(port)) return code;
    } else if (inv.command.verb != Verb::verify) {
        return say("no serial port: give --port DEV or set HOSTLINK_PORT (or try --emulator)", kExitUsage);
    }
#if HOSTLINK_HAVE_FUSE
    // The emulator session, if there is one, stays alive during the mount because it is a local of
    // this function.
    if (inv.command.verb == Verb::mount) return mount(inv, port);
#endif

    // verify without a port checks the backup's own files: no link at all.
    int code = kExitOk;
    hl_link* handle = port.empty() ? nullptr : new_link(g, port, &code);
    if (!port.empty() && !handle) return code;
    LibraryLink link(handle);
    // Registered before the handlers go in, so a stop signal finds the link from the start. A null
    // handle is skipped by on_interrupt.
    g_links[0] = handle;
    install_signal_handlers();

    TerminalFeedback feedback(STDERR_FILENO, isatty(STDERR_FILENO) != 0);
    if (handle) hl_set_progress(handle, &TerminalFeedback::on_progress, &feedback);
    RunnerSettings settings = runner_settings(g, use_emulator ? "the emulator" : port, port);
    settings.device_given = handle != nullptr;
    remember_listings(settings, use_emulator ? emulator_cache_key(g) : port);
    Runner runner(link, feedback, std::move(settings), std::cout, std::cerr, std::cin);
    code = runner.run(inv.command);
    // The feedback object is destroyed before the link, so the link must let go of its pointer
    // first.
    if (handle) hl_set_progress(handle, nullptr, nullptr);
    // A signal arriving after this point must not reach a handle whose owner is about to go out of
    // scope.
    g_links[0] = nullptr;
    std::cout.flush();
    return code;
}

// ------------------------------------------------------- several devices

// The lines of several devices' runners: prefixed lines, or a board on a terminal.
class SharedOutput {
public:
    explicit SharedOutput(std::size_t devices) {
        // The board needs both streams to be terminals; if either is redirected, plain lines are
        // written. The choice is made once, before the threads start, so they can read board_
        // without a lock.
        if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO))
            board_ = std::make_unique<DeviceBoard>(STDERR_FILENO, devices);
    }
    void out_line(std::size_t device, const std::string& line) {
        if (board_) return board_->set(device, line, true);
        // Keeps a line and its newline together when several devices write at once.
        std::lock_guard lock(mutex_);
        std::cout << line << "\n" << std::flush;
    }
    void err_line(const std::string& line) {
        if (board_) return board_->message(line);
        std::lock_guard lock(mutex_);
        std::cerr << line << std::endl;
    }
    // Null when plain lines are in use, which BoardProgress checks for.
    DeviceBoard* board() { return board_.get(); }

private:
    std::mutex mutex_;
    std::unique_ptr<DeviceBoard> board_;
};

class DeviceSink : public LineSink {
public:
    DeviceSink(SharedOutput& shared, std::size_t device) : shared_(shared), device_(device) {}
    void out_line(const std::string& line) override { shared_.out_line(device_, line); }
    // Error lines go on without the device's number, unlike output lines, which need it to find
    // their place on the board.
    void err_line(const std::string& line) override { shared_.err_line(line); }

private:
    SharedOutput& shared_;
    std::size_t device_;
};

// A device's current file and its share, on its board line.
struct BoardProgress {
    DeviceBoard* board;
    std::size_t device;
    std::string name;
    static void on_progress(void* context, long long done, long long total, const char* step) {
        const auto* self = static_cast<const BoardProgress*>(context);
        // Without a board there is no progress display at all, so redirected output holds only
        // whole lines.
        if (!self->board || !step || !*step) return;
        std::string line = shown_local(self->name) + ": " + step;
        // The test also guards the division. 512 of 2048 gives 51200 / 2048 = 25%.
        if (total > 0) line += "  " + std::to_string(done * 100 / total) + "%";
        self->board->set(self->device, line, false);
    }
};

int run_several(const Invocation& inv, const std::vector<std::string>& ports) {
    // All checks on the verb, the count, the names and the ports come before a folder is made or a
    // link opened, so a refused run leaves nothing behind.
    if (inv.command.verb != Verb::backup && inv.command.verb != Verb::restore)
        return say("only backup and restore take several ports", kExitUsage);
    if (ports.size() > kMaxDevices)
        return say("at most " + std::to_string(kMaxDevices) + " devices at once", kExitUsage);
    std::string error;
    const auto devices = name_devices(
        ports, [](const std::string& port) { return serial_by_id_name(sysfs_root(), port); }, &error);
    // An empty result is how name_devices reports failure, with the reason in error.
    if (devices.empty()) return say(error, kExitUsage);
    for (const auto& d : devices) {
        if (d.port == kEmulatorPort)
            return say("the built-in emulator is one device: use hl-emulator for more", kExitUsage);
        if (const int code = check_port_exists(d.port)) return code;
    }

    if (inv.command.verb == Verb::backup) {
        // The devices' folders go inside it.
        std::error_code ec;
        // A folder that exists already is not an error. It is made once here, before the devices'
        // threads start work inside it.
        std::filesystem::create_directories(inv.command.args.at(0), ec);
        if (ec)
            return say("cannot make the folder " + shown_local(inv.command.args[0]) + ": " + ec.message(),
                       kExitPcFailure);
    }
    std::vector<std::unique_ptr<LibraryLink>> links;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        int code = kExitOk;
        hl_link* handle = new_link(inv.global, devices[i].port, &code);
        // Returning halfway leaves earlier links in g_links, but the handler that reads them is
        // not installed until the loop is done.
        if (!handle) return code;
        links.push_back(std::make_unique<LibraryLink>(handle));
        g_links[i] = handle;
    }
    install_signal_handlers();

    SharedOutput shared(devices.size());
    std::vector<std::unique_ptr<DeviceSink>> sinks;
    // Sized up front because the links are given pointers to its elements; growing the vector
    // later could move them.
    std::vector<BoardProgress> progress(devices.size());
    std::vector<int> codes(devices.size(), kExitOk);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        sinks.push_back(std::make_unique<DeviceSink>(shared, i));
        progress[i] = {shared.board(), i, devices[i].name};
        hl_set_progress(links[i]->handle(), &BoardProgress::on_progress, &progress[i]);
    }
    // Threads start in a loop of their own, once sinks is complete; adding to that vector while a
    // thread reads it would be a data race.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Only i is copied. Everything else is shared by reference, which holds because the
        // threads are joined before these locals go away.
        threads.emplace_back([&, i] {
            // A copy for each thread, since its folder is changed: with a device named "a", both
            // "backup" and "backup/" become "backup/a".
            Command command = inv.command;
            // Each device into a folder of its own under the backup folder.
            command.args.at(0) =
                (command.args[0].empty() || command.args[0].back() == '/' ? command.args[0] : command.args[0] + "/") +
                devices[i].name;
            RunnerSettings settings = runner_settings(inv.global, devices[i].port, devices[i].port);
            settings.device_name = devices[i].name;
            settings.sink = sinks[i].get();
            // The runners share one standard input, so an answer could not be tied to a device.
            settings.may_ask = false;
            Feedback quiet;
            Runner runner(*links[i], quiet, std::move(settings), std::cout, std::cerr, std::cin);
            // Each thread writes only its own element, so codes needs no lock, and it is read only
            // after the joins.
            codes[i] = runner.run(command);
        });
    }
    for (auto& t : threads) t.join();
    // Cleared only after the joins, so that a stop signal reaches the links for as long as a
    // runner may be using them.
    for (std::size_t i = 0; i < devices.size(); ++i) g_links[i] = nullptr;
    int worst = kExitOk;
    for (const int code : codes) worst = worst_exit_code(worst, code);
    return worst;
}

int run(const Invocation& inv) {
    // Set before anything that can fail, so that each failure said from here on also appears as
    // JSON.
    g_json = inv.global.json;
    if (inv.command.verb == Verb::ports) return list_ports(inv.global);
    const auto ports = chosen_ports(inv.global);
    // The emulator option wins over a list of ports: run_one then starts the emulator and leaves
    // the list unused.
    if (ports.size() > 1 && !inv.global.emulator) return run_several(inv, ports);
    return run_one(inv, ports.empty() ? std::nullopt : std::optional<std::string>(ports.front()));
}

}  // namespace

int main(int argc, char** argv) {
    // Built before parsing, as start_emulator later hands it to the session. Escaping keeps
    // control characters in an argument out of the text.
    for (int i = 1; i < argc; ++i) g_run_text += " " + shown_local(argv[i]);
    const ParseResult parsed = parse_command_line(argc, argv);
    if (!parsed.invocation) {
        (parsed.to_stderr ? std::cerr : std::cout) << parsed.text;
        // A parse that ends with kExitOk yet gives no command prints just its text, with no error
        // document.
        if (parsed.exit_code != kExitOk && !parsed.error.empty() && json_asked(argc, argv))
            std::cout << json_error_text(parsed.exit_code, parsed.error);
        return parsed.exit_code;
    }
    return run(*parsed.invocation);
}
