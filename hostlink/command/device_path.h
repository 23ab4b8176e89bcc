// The device's names as it reads them: Shift-JIS (code page 932) bytes with '\' between folders.
// A lead byte takes the next byte with it when that byte can be a second byte, so the second
// byte 0x5C of a character such as 0x95 0x5C is never a separator. Pure functions on byte
// strings, without any conversion of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hostlink::names {

inline constexpr char kSeparator = '\\';
// What a person may type between folders instead: it is never the second byte of a character.
inline constexpr char kTypedSeparator = '/';

bool is_lead_byte(unsigned char byte);
bool is_trail_byte(unsigned char byte);

// The bytes of the character that starts at `at`: 2 for a lead byte followed by a possible
// second byte, otherwise 1 (a lone lead byte is a character of its own).
std::size_t char_length(std::string_view name, std::size_t at);

// Calls visit(at, length) for every character of name, in order.
template <class Visit>
void for_each_char(std::string_view name, Visit&& visit) {
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = char_length(name, at);
        visit(at, length);
        at += length;
    }
}

// A path typed by a person, with '/' between folders, as the device writes it.
std::string to_device_path(std::string_view typed);

bool is_absolute(std::string_view path);
// The components between separators, empty ones left out: "\LOGS\\A.TXT\" -> {"LOGS", "A.TXT"}.
std::vector<std::string> split(std::string_view path);
// After the last separator: "\LOGS\A.TXT" -> "A.TXT"; "LOGS\" -> "" (a folder, no file).
std::string basename(std::string_view path);
// Before the last separator: "\LOGS\A.TXT" -> "\LOGS", "\A.TXT" -> "\", "A.TXT" -> "".
std::string parent(std::string_view path);
// folder + '\' + name, without doubling a separator the folder ends with.
std::string join(std::string_view folder, std::string_view name);
// Whether path is folder itself or lies anywhere beneath it (byte for byte; fold first to ignore case).
bool is_within(std::string_view folder, std::string_view path);

// The device compares names without regard to case, of single-byte ASCII letters only.
std::string fold_case(std::string_view name);
bool same_name(std::string_view a, std::string_view b);

// '*' matches any run of characters, '?' exactly one (of one or two bytes); letters match
// without regard to case, and "*.*" matches every name, with a dot or without.
bool has_wildcard(std::string_view component);
bool matches(std::string_view pattern, std::string_view name);

// Whether a component of a device listing may become a local file or folder name: "." and ".."
// (a device may list them) would lead outside the folder they are created in, and "" names nothing.
bool may_name_local_file(std::string_view component);

}  // namespace hostlink::names
