// Device paths as people type them and as the device wants them.
#pragma once

#include <string>
#include <string_view>

namespace hostlink::cli {

// The device separates folders with '\'; a '/' typed on the command line
// means the same. Shift-JIS trail bytes never equal '/', so the byte-wise
// replacement cannot split a double-byte character.
std::string to_device_path(std::string_view typed);

// The last component of a device path written with either separator
// ("LOGS\LOG01.TXT" -> "LOG01.TXT"); empty for "LOGS\".
std::string device_basename(std::string_view path);

// folder + '\' + name, without doubling a separator the folder ends with.
std::string join_device_path(std::string_view folder, std::string_view name);

}  // namespace hostlink::cli
