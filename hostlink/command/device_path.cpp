/*
 * Takes device paths apart, joins them and compares names, walking character by character from the
 * first byte wherever a byte could be the second half of a pair. char_length decides the length of
 * each step and for_each_char repeats it, so splitting, folding and matching agree on where
 * characters start. basename, parent and join rest on last_separator; same_name and matches rest
 * on fold_case. No function keeps state or changes its input.
 */
#include "hostlink/command/device_path.h"

#include <algorithm>

namespace hostlink::names {

namespace {

constexpr std::string_view kEveryName = "*.*";

// Where the last separator of path is, or npos.
std::size_t last_separator(std::string_view path) {
    // The scan runs forward because a 0x5C seen from the end cannot be told from a second byte:
    // 0x95 0x5C alone gives npos.
    std::size_t last = std::string_view::npos;
    for_each_char(path, [&](std::size_t at, std::size_t length) {
        if (length == 1 && path[at] == kSeparator) last = at;
    });
    return last;
}

// The empty check matters: size() - 1 would wrap to npos and equal the npos of last_separator.
bool ends_with_separator(std::string_view path) { return !path.empty() && last_separator(path) == path.size() - 1; }

// Whether a character of path starts at offset (its end counts).
bool starts_char_at(std::string_view path, std::size_t offset) {
    std::size_t at = 0;
    while (at < offset) at += char_length(path, at);
    return at == offset;
}

// The views point into name's bytes, so the string behind name must outlive the result.
std::vector<std::string_view> chars_of(std::string_view name) {
    std::vector<std::string_view> chars;
    for_each_char(name, [&](std::size_t at, std::size_t length) { chars.push_back(name.substr(at, length)); });
    return chars;
}

}  // namespace

bool is_lead_byte(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

bool is_trail_byte(unsigned char byte) { return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC); }

std::size_t char_length(std::string_view name, std::size_t at) {
    // A lead byte at the very end, or before a byte such as 0x20, counts as 1, so a walk never
    // steps past the end.
    const bool pair = at + 1 < name.size() && is_lead_byte(static_cast<unsigned char>(name[at])) &&
                      is_trail_byte(static_cast<unsigned char>(name[at + 1]));
    return pair ? 2 : 1;
}

std::string to_device_path(std::string_view typed) {
    std::string path(typed);
    // Plain byte replacement is enough: '/' is 0x2F, below the lowest second byte 0x40.
    std::replace(path.begin(), path.end(), kTypedSeparator, kSeparator);
    return path;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == kSeparator; }

std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        if (end > start) components.emplace_back(path.substr(start, end - start));
    };
    for_each_char(path, [&](std::size_t at, std::size_t length) {
        if (length != 1 || path[at] != kSeparator) return;
        take(at);
        start = at + 1;
    });
    // The last component has no separator behind it; after a trailing one start equals size() and
    // nothing is added.
    take(path.size());
    return components;
}

std::string basename(std::string_view path) {
    const std::size_t cut = last_separator(path);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string parent(std::string_view path) {
    const std::size_t cut = last_separator(path);
    if (cut == std::string_view::npos) return {};
    // A cut at 0 keeps the separator, so the parent of a name in the root is the root and not an
    // empty path.
    return std::string(cut == 0 ? path.substr(0, 1) : path.substr(0, cut));
}

std::string join(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    // An empty folder gets no separator, so a relative name stays relative.
    if (!joined.empty() && !ends_with_separator(joined)) joined += kSeparator;
    return joined + std::string(name);
}

bool is_within(std::string_view folder, std::string_view path) {
    if (!path.starts_with(folder)) return false;
    if (path.size() == folder.size()) return true;
    // Folder 0x95 and path 0x95 0x5C: the walk goes from 0 to 2 and misses 1, so that 0x5C is not
    // taken for a separator below.
    if (!starts_char_at(path, folder.size())) return false;  // folder ends inside one of path's characters
    // "\LOG" does not hold "\LOGS", since path[4] is 'S'; the root "\" already ends with its
    // separator.
    return ends_with_separator(folder) || path[folder.size()] == kSeparator;
}

std::string fold_case(std::string_view name) {
    std::string folded(name);
    for_each_char(name, [&](std::size_t at, std::size_t length) {
        // The length test spares second bytes in the letter range: 0x83 0x61 stays as it is.
        if (length == 1 && folded[at] >= 'a' && folded[at] <= 'z')
            folded[at] = static_cast<char>(folded[at] - 'a' + 'A');
    });
    return folded;
}

bool same_name(std::string_view a, std::string_view b) { return fold_case(a) == fold_case(b); }

bool has_wildcard(std::string_view component) {
    bool found = false;
    for_each_char(component, [&](std::size_t at, std::size_t length) {
        found = found || (length == 1 && (component[at] == '*' || component[at] == '?'));
    });
    return found;
}

bool matches(std::string_view pattern, std::string_view name) {
    if (pattern == kEveryName) return true;
    const std::string folded_pattern = fold_case(pattern);
    const std::string folded_name = fold_case(name);
    const auto p = chars_of(folded_pattern);
    const auto n = chars_of(folded_name);
    // Greedy with one point to return to: the last '*' and where its run ended.
    std::size_t pi = 0, ni = 0, star = p.size(), resume = 0;
    // "A*C" on "ABCBC": the '*' first takes nothing, then grows by one character at each mismatch
    // until the final C meets the end of the name.
    while (ni < n.size()) {
        // A '*' is always a wildcard, even where the name has a '*' of its own.
        if (pi < p.size() && p[pi] != "*" && (p[pi] == "?" || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == "*") {
            star = pi++;
            resume = ni;
        } else if (star < p.size()) {
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == "*") ++pi;
    return pi == p.size();
}

bool may_name_local_file(std::string_view component) {
    return !component.empty() && component != "." && component != "..";
}

}  // namespace hostlink::names
