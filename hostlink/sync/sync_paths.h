// Device paths and the backup's local paths, as the backup rules use them.
// Device paths are the device's bytes with '\' between folders; local paths
// are relative to the backup folder with '/' between folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hostlink::sync {

inline constexpr char kDeviceSeparator = '\\';
inline constexpr char kLocalSeparator = '/';

// A folder as a person types it ('/' or '\' between folders; "" or "/" for
// the root), as an absolute device path without a trailing separator: "\",
// "\LOGS". A backup always names its folder from the root, so that two runs
// agree on it whatever folder the device was left in.
std::string absolute_device_folder(std::string_view typed);

// The components of a device path; a second byte 0x5C of a double-byte
// character is no separator.
std::vector<std::string> device_components(std::string_view path);
// folder + '\' + name, without doubling a separator; "" + name is name.
std::string join_device(std::string_view folder, std::string_view name);
std::string join_local(std::string_view folder, std::string_view name);

// Whether a name from a listing can be backed up: not empty, not "." or
// ".." (they would lead out of the folder), one component only.
bool is_usable_name(std::string_view name);

// The device compares names without regard to ASCII case (of single-byte
// characters only).
std::string fold_device_name(std::string_view name);
bool same_device_name(std::string_view a, std::string_view b);

// Whether a relative local path stays inside the folder it is taken from:
// not absolute, no empty, "." or ".." component, no NUL.
bool is_inside_path(std::string_view local_path);

}  // namespace hostlink::sync
