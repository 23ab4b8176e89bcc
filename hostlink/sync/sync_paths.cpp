#include "hostlink/sync/sync_paths.h"

#include <algorithm>

namespace hostlink::sync {

namespace {

// Shift-JIS: a lead byte takes the next byte with it, which may be 0x5C.
bool is_lead_byte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail_byte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

std::size_t char_length(std::string_view s, std::size_t at) {
    const bool pair = is_lead_byte(static_cast<unsigned char>(s[at])) && at + 1 < s.size() &&
                      is_trail_byte(static_cast<unsigned char>(s[at + 1]));
    return pair ? 2 : 1;
}

char fold_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string fold_device_name(std::string_view name) {
    std::string folded;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t n = char_length(name, at);
        folded += n == 1 ? std::string(1, fold_ascii(name[at])) : std::string(name.substr(at, n));
        at += n;
    }
    return folded;
}

std::vector<std::string> device_components(std::string_view path) {
    std::vector<std::string> parts(1);
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t n = char_length(path, at);
        if (n == 1 && path[at] == kDeviceSeparator)
            parts.emplace_back();
        else
            parts.back() += path.substr(at, n);
        at += n;
    }
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

std::string absolute_device_folder(std::string_view typed) {
    std::string path(typed);
    std::replace(path.begin(), path.end(), kLocalSeparator, kDeviceSeparator);  // '/' is never a second byte
    std::string folder;
    for (const std::string& part : device_components(path)) folder += kDeviceSeparator + part;
    return folder.empty() ? std::string(1, kDeviceSeparator) : folder;
}

std::string join_device(std::string_view folder, std::string_view name) {
    // The last byte of 表 (95 5C) is no separator: look at whole characters.
    std::size_t last = 0;
    for (std::size_t at = 0; at < folder.size(); at += char_length(folder, at)) last = at;
    const bool separated = !folder.empty() && char_length(folder, last) == 1 && folder[last] == kDeviceSeparator;
    return std::string(folder) + (folder.empty() || separated ? "" : std::string(1, kDeviceSeparator)) +
           std::string(name);
}

std::string join_local(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != kLocalSeparator) joined += kLocalSeparator;
    return joined + std::string(name);
}

bool is_usable_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    const auto parts = device_components(name);
    return parts.size() == 1 && parts.front() == name;
}

bool same_device_name(std::string_view a, std::string_view b) { return fold_device_name(a) == fold_device_name(b); }

bool is_inside_path(std::string_view local_path) {
    if (local_path.empty() || local_path.front() == kLocalSeparator) return false;
    if (local_path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= local_path.size()) {
        std::size_t end = local_path.find(kLocalSeparator, start);
        if (end == std::string_view::npos) end = local_path.size();
        const std::string_view part = local_path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace hostlink::sync
