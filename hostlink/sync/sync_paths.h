// The paths of a backup. Device paths follow the device's rules
// (hostlink/command/device_path.h: Shift-JIS, '\' between folders); local
// paths are relative to the backup folder with '/' between folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hostlink::sync {

inline constexpr char kLocalSeparator = '/';

// A folder as a person types it ('/' or '\' between folders; "" or "/" for
// the root), as an absolute device path without a trailing separator: "\",
// "\LOGS". A backup always names its folder from the root, so that two runs
// agree on it whatever folder the device was left in.
std::string absolute_device_folder(std::string_view typed);

// Whether a name from a listing can be backed up: one component, and not
// "." or ".." (they would lead out of the folder).
bool is_usable_name(std::string_view name);

// Whether device_path lies inside folder, not being it.
bool is_beneath(std::string_view folder, std::string_view device_path);

std::string join_local(std::string_view folder, std::string_view name);
// Whether a relative local path stays inside the folder it is taken from:
// not absolute, no empty, "." or ".." component, no NUL.
bool is_inside_path(std::string_view local_path);

// Where a stored file or folder is set aside when the device has turned it
// into the other kind: "LOGS" -> "LOGS.hostlink-replaced-20240501T100000Z"
// (the time in UTC). No device name becomes such a name: its infix alone is
// longer than a component (12 bytes), and no escape writes lower-case letters.
inline constexpr std::string_view kSetAsideInfix = ".hostlink-replaced-";
std::string set_aside_name(std::string_view local_path, std::int64_t unix_seconds);

}  // namespace hostlink::sync
