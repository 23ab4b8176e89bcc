// The -o options of `hostlink mount`, read with libfuse's option parser: the mount's own (uid,
// gid, umask, quiet) are taken out, the rest go on to libfuse and the kernel (ro and rw noted on
// the way, allow_other and whatever else libfuse knows).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hostlink::mount {

// The permission bits shown before umask: the device keeps neither owners nor execute bits.
inline constexpr mode_t kDefaultUmask = 022;

struct MountSettings {
    bool read_only = false;  // ro: nothing is changed on the device
    // quiet: chmod and chown that ask for what cannot be kept, and folder dates, are accepted
    // without being kept (as vfat's quiet), so that copies that preserve them go through.
    bool quiet = false;
    uid_t uid = 0;  // the owner and group every file is shown with
    gid_t gid = 0;
    mode_t umask = kDefaultUmask;
};

// Reads the values of -o (each one option or a comma-separated list) into settings, which comes
// in with the defaults. for_fuse gets the arguments that are libfuse's ("-o" and a list, or
// nothing). Returns "" or what is wrong, for the person who typed it.
std::string parse_mount_options(const std::vector<std::string>& values, MountSettings& settings,
                                std::vector<std::string>& for_fuse);

}  // namespace hostlink::mount
