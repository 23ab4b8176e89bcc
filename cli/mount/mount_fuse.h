// cli/mount/mount_fuse.h
#pragma once
#include <string>
#include <vector>

#include "hostlink/protocol/device_facts.h"
namespace hostlink::cli {
struct MountOptions {
    std::string mountpoint;
    bool foreground = false;  // -f: stay in the foreground; Ctrl-C unmounts
    std::string port_path;    // the serial device
    int baud = kDefaultBaud;
    int idle_seconds = 0;              // --timeout: the longest the device may stay silent in a call
    std::string trace_path;            // --trace
    std::vector<std::string> options;  // the values of -o, as typed
    std::string cache_dir;             // empty: $XDG_CACHE_HOME/hostlink/mount (default ~/.cache/...)
};
// Connects, serves the mount until it is unmounted, ends the link. Returns the process exit
// code (0, or the CLI's exit codes); prints its own one-line errors to stderr.
int run_mount(const MountOptions& options);
}  // namespace hostlink::cli
