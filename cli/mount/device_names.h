// Mount paths ("/LOGS/LOG01.TXT") as device names ("\LOGS\LOG01.TXT"), the device's name limits,
// and the errno that stands for a library result.
#pragma once

#include <cstddef>
#include <string>

#include "device_link.h"

namespace hostlink::mount {

// The longest name each call carries, in bytes without the NUL.
inline constexpr std::size_t kMaxListName = 126;   // u_dir, u_del, u_rmdir, u_download
inline constexpr std::size_t kMaxCreateName = 63;  // u_upload, u_mkdir
inline constexpr std::size_t kMaxRenameName = 62;  // u_ren, per name

// The device name for a mount path, or an errno: ENAMETOOLONG when a component does not fit a
// directory entry or the whole name is over max_bytes, EINVAL for a component the device would
// read as two (a backslash in it that is not the second byte of a Shift-JIS character).
struct DeviceName {
    std::string name;
    int error = 0;
};
DeviceName to_device_name(const std::string& mount_path, std::size_t max_bytes);

// Where the last component of a device name starts (after its last backslash), and that component.
std::size_t last_separator(const std::string& device_name);
std::string device_leaf(const std::string& device_name);
// The mount path of a device name ("\\A\\B" -> "/A/B").
std::string mount_path_of(const std::string& device_name);
// Parent folder and last component of a mount path ("/" for a top-level name).
std::string parent_of(const std::string& mount_path);
std::string leaf_of(const std::string& mount_path);
// Names are compared as the device does: without regard to ASCII case (of single-byte characters).
std::string fold_case(const std::string& name);
bool same_name(const std::string& a, const std::string& b);

// What the file system reports for a failed call. directory_expected tells what a "wrong kind"
// refusal means for the operation: ENOTDIR where a folder was wanted, EISDIR where a file was.
// from_device: err is the device's status even where it has the value of one of ours.
int errno_for(int err, bool directory_expected = true, bool from_device = false);
inline int errno_for(const CallResult& result, bool directory_expected = true) {
    return errno_for(result.err, directory_expected, result.from_device);
}

}  // namespace hostlink::mount
