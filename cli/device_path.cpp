/*
 * Byte-level helpers for device paths: one unifies separators, one takes the last component, one
 * joins two parts.
 */
#include "cli/device_path.h"

#include <algorithm>

namespace hostlink::cli {

std::string to_device_path(std::string_view typed) {
    std::string path(typed);
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string device_basename(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string join_device_path(std::string_view folder, std::string_view name) {
    std::string joined = to_device_path(folder);
    // An empty folder gets no separator, so "" and "A.TXT" join to "A.TXT", not "\A.TXT".
    if (!joined.empty() && joined.back() != '\\') joined += '\\';
    return joined + std::string(name);
}

}  // namespace hostlink::cli
