// How the device reads its names, written out here from the rule users are
// told (README, "Names") rather than taken from the product, so that the
// targets check the shared path rules against it: Shift-JIS, where a lead
// byte (0x81-0x9F, 0xE0-0xFC) and a second byte after it (0x40-0x7E,
// 0x80-0xFC, so also '\') are one character, and only a '\' that is a
// character of its own separates folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hostlink::fuzz {

inline bool reads_as_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool reads_as_second(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// Whether each byte starts a character; one more place for the end, which does.
inline std::vector<bool> character_starts(std::string_view name) {
    std::vector<bool> starts(name.size() + 1, false);
    for (std::size_t i = 0; i < name.size(); ++i) {
        starts[i] = true;
        const bool pair = i + 1 < name.size() && reads_as_lead(static_cast<unsigned char>(name[i])) &&
                          reads_as_second(static_cast<unsigned char>(name[i + 1]));
        if (pair) ++i;
    }
    starts[name.size()] = true;
    return starts;
}

// The characters of a name, one string each.
inline std::vector<std::string> characters(std::string_view name) {
    const std::vector<bool> starts = character_starts(name);
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (starts[i]) chars.emplace_back();
        chars.back() += name[i];
    }
    return chars;
}

inline bool is_separator_at(std::string_view name, const std::vector<bool>& starts, std::size_t i) {
    return starts[i] && name[i] == '\\';
}

// What lies between separators, empty parts kept: "\A\\B" -> {"", "A", "", "B"}.
inline std::vector<std::string> parts_between_separators(std::string_view name) {
    const std::vector<bool> starts = character_starts(name);
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (is_separator_at(name, starts, i))
            parts.emplace_back();
        else
            parts.back() += name[i];
    }
    return parts;
}

// The folders and file a path names: the parts that are not empty.
inline std::vector<std::string> path_components(std::string_view name) {
    std::vector<std::string> components;
    for (std::string& part : parts_between_separators(name))
        if (!part.empty()) components.push_back(std::move(part));
    return components;
}

// Where the last separator is, or npos.
inline std::size_t last_separator_at(std::string_view name) {
    const std::vector<bool> starts = character_starts(name);
    for (std::size_t i = name.size(); i-- > 0;)
        if (is_separator_at(name, starts, i)) return i;
    return std::string_view::npos;
}

// Whether the name ends with a lead byte that has no second byte: a '\'
// put after it would become its second byte.
inline bool ends_with_lone_lead(std::string_view name) {
    if (name.empty()) return false;
    const std::vector<bool> starts = character_starts(name);
    return starts[name.size() - 1] && reads_as_lead(static_cast<unsigned char>(name.back()));
}

// The device's case rule: single-byte ASCII letters only.
inline std::string upper_case_letters(std::string_view name) {
    std::string out;
    for (const std::string& c : characters(name))
        out += c.size() == 1 && c[0] >= 'a' && c[0] <= 'z' ? std::string(1, static_cast<char>(c[0] - 'a' + 'A')) : c;
    return out;
}

}  // namespace hostlink::fuzz
