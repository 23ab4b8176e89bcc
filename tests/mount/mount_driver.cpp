// Runs run_mount() the way the command line does, for the end-to-end tests:
//   mount_driver --port-path PATH [--timeout S] [--cache DIR] [-f] MOUNTPOINT
#include <CLI/CLI.hpp>

#include <csignal>

#include "hostlink/include/hostlink.h"
#include "mount_fuse.h"

// libfuse's multi-threaded loop now and then leaves one small record of a worker unfreed at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace {
// The command line cancels the running exchange on Ctrl-C; the mount must still end on it.
void cancel_exchange(int) { hl_cancel(); }
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mount the emulated device's flash (test driver)"};
    std::string port_path;
    hostlink::cli::MountOptions options;
    app.add_option("--port-path", port_path, "serial device")->required();
    app.add_option("--timeout", options.display_mode, "seconds per call");
    app.add_option("--cache", options.cache_dir, "cache folder");
    app.add_flag("-f", options.foreground, "stay in the foreground");
    app.add_option("mountpoint", options.mountpoint)->required();
    CLI11_PARSE(app, argc, argv);
    if (hl_set_port_path(options.port, port_path.c_str()) != 0) return 2;
    struct sigaction cancel {};
    cancel.sa_handler = cancel_exchange;
    sigemptyset(&cancel.sa_mask);
    ::sigaction(SIGINT, &cancel, nullptr);
    ::sigaction(SIGTERM, &cancel, nullptr);
    return hostlink::cli::run_mount(options);
}
