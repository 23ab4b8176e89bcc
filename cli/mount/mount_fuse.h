// cli/mount/mount_fuse.h
#pragma once
#include <string>
namespace hostlink::cli {
struct MountOptions {
    std::string mountpoint;
    bool foreground = false;  // -f: stay in the foreground; Ctrl-C unmounts
    int port = 1;             // the library's port number; hl_set_port_path already done by the CLI
    int speed_code = 4;       // HL_SPEED_*
    int display_mode = -1;    // per call: -1 (cancellable) or a time-out in seconds (--timeout)
    std::string cache_dir;    // empty: $XDG_CACHE_HOME/hostlink/mount (default ~/.cache/...)
};
// Negotiates, serves the mount until it is unmounted, ends the link. Returns the process exit
// code (0, or the CLI's exit codes); prints its own one-line errors to stderr.
int run_mount(const MountOptions& options);
}  // namespace hostlink::cli
