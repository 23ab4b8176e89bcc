// Runs run_mount() the way the command line does, for the end-to-end tests:
//   mount_driver --port-path PATH [--timeout S] [--cache DIR] [--trace FILE] [-o OPTIONS]... [-f] MOUNTPOINT
#include <CLI/CLI.hpp>

#include <csignal>

#include "hostlink/include/hostlink.h"
#include "mount_fuse.h"

// libfuse's multi-threaded loop now and then leaves one small record of a worker unfreed at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace {
// The command line has a handler of its own for Ctrl-C; the mount must still end on it.
void cancel_exchange(int) { hl_cancel(); }
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mount the emulated device's flash (test driver)"};
    hostlink::cli::MountOptions options;
    app.add_option("--port-path", options.port_path, "serial device")->required();
    app.add_option("--timeout", options.idle_seconds, "seconds of silence a call may take");
    app.add_option("--cache", options.cache_dir, "cache folder");
    app.add_option("--trace", options.trace_path, "wire trace file");
    app.add_option("-o", options.options, "mount options")->allow_extra_args(false);
    app.add_flag("-f", options.foreground, "stay in the foreground");
    app.add_option("mountpoint", options.mountpoint)->required();
    CLI11_PARSE(app, argc, argv);
    struct sigaction cancel {};
    cancel.sa_handler = cancel_exchange;
    sigemptyset(&cancel.sa_mask);
    ::sigaction(SIGINT, &cancel, nullptr);
    ::sigaction(SIGTERM, &cancel, nullptr);
    return hostlink::cli::run_mount(options);
}
