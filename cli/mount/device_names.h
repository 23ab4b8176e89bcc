// Mount paths ("/LOGS/LOG01.TXT", UTF-8) as device names ("\LOGS\LOG01.TXT", Shift-JIS bytes) by
// the rules of hostlink/posix/device_names_posix.h, the device's name limits, and the errno that
// stands for a library result.
#pragma once

#include <cstddef>
#include <string>

#include "device_link.h"
#include "hostlink/protocol/device_facts.h"
#include "dir_entry.h"

namespace hostlink::mount {

// The longest name each call carries, in bytes without the NUL.
inline constexpr std::size_t kMaxListName = kLongNameMax;     // u_dir, u_del, u_rmdir, u_download
inline constexpr std::size_t kMaxCreateName = kShortNameMax;  // u_upload, u_mkdir
inline constexpr std::size_t kMaxRenameName = kPairNameMax;   // u_ren, per name

// The longest local form of a component: a device byte becomes at most three of UTF-8 (":XX").
inline constexpr std::size_t kMaxLocalComponentBytes = kMaxComponentBytes * 3;

// The device name for a mount path (UTF-8), in the device's bytes, or an errno: EILSEQ for a
// character the device cannot hold (problem says which), ENAMETOOLONG when a component does not
// fit a directory entry or the whole name is over max_bytes, EINVAL for a component the device
// would not read as one (a '\' in it, or a lone lead byte that would take the '\' after it).
struct DeviceName {
    std::string name;
    int error = 0;
    std::string problem;
};
DeviceName to_device_name(const std::string& mount_path, std::size_t max_bytes);

// What the file system reports for a failed call. A device's refusal is EIO whatever its status:
// what a status means is the device's business, and what the mount can know (a name that is not
// there, or taken) it finds in its listings before it asks.
int errno_for(const CallResult& result);

}  // namespace hostlink::mount
