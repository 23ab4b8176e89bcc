#include "hostlink/sync/sync_paths.h"

#include <vector>

#include "hostlink/command/device_path.h"
#include "hostlink/sync/manifest.h"

namespace hostlink::sync {

std::string absolute_device_folder(std::string_view typed) {
    std::string folder;
    // The separator goes in front of each part, so none is left trailing; no parts at all means
    // the root.
    for (const std::string& part : names::split(names::to_device_path(typed))) folder += names::kSeparator + part;
    return folder.empty() ? std::string(1, names::kSeparator) : folder;
}

bool is_usable_name(std::string_view name) {
    if (!names::may_name_local_file(name) || name.find('\0') != std::string_view::npos) return false;
    const std::vector<std::string> parts = names::split(name);
    return parts.size() == 1 && parts.front() == name;
}

bool is_beneath(std::string_view folder, std::string_view device_path) {
    return device_path.size() > folder.size() && names::is_within(folder, device_path);
}

std::string join_local(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    // An empty folder adds no separator, as a leading one would make the path absolute.
    if (!joined.empty() && joined.back() != kLocalSeparator) joined += kLocalSeparator;
    return joined + std::string(name);
}

bool is_inside_path(std::string_view local_path) {
    if (local_path.empty() || local_path.front() == kLocalSeparator) return false;
    if (local_path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The loop also runs with start at the very end, so a trailing separator yields an empty last
    // part: "LOGS/" is refused at start 5.
    while (start <= local_path.size()) {
        std::size_t end = local_path.find(kLocalSeparator, start);
        if (end == std::string_view::npos) end = local_path.size();
        const std::string_view part = local_path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string set_aside_name(std::string_view local_path, std::int64_t unix_seconds) {
    std::string stamp = utc_text(unix_seconds);  // "2024-05-01T10:00:00Z"
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return std::string(local_path) + std::string(kSetAsideInfix) + stamp;
}

}  // namespace hostlink::sync
