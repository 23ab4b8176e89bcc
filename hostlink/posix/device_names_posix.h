// The device's names (Shift-JIS, code page 932, bytes) in the user's characters and back. On
// Linux and macOS file names and terminals are UTF-8, so that is the local side. The characters
// are converted by the C library's iconv ("CP932"; "SHIFT_JIS" where it lacks CP932).
//
// device -> local: a valid character becomes UTF-8. What cannot become a character that converts
// back to the same bytes (a lone lead byte, an undefined code, one of CP932's duplicate codes),
// and the bytes a local name cannot hold or would make ambiguous ('/', ':' and control bytes
// below 0x20), become ':' and two upper-case hex digits (":5C"), as Linux's vfat driver writes
// them with uni_xlate. '\' between folders stays '\'.
// local -> device: ":XX" becomes the byte XX where to_local writes it so (a byte it always
// escapes, one above ASCII, the second byte after an escaped first; any other ':' is itself),
// '/' becomes '\', every other character its CP932
// bytes. A character the device cannot hold, or bytes that are not UTF-8, refuse the name.
//
// Every device name comes back to the same bytes: to_device(to_local(x)).name == x.
// Pure functions on byte strings, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hostlink::names {

inline constexpr char kEscape = ':';

// A device name or path in UTF-8. Never fails.
std::string to_local(std::string_view device_name);

struct DeviceName {
    std::string name;     // the device's bytes, when converted
    std::string problem;  // otherwise why not, e.g. name "ŝ.TXT": the device cannot hold "ŝ" (U+015D)
    bool ok() const { return problem.empty(); }
};
// A local name or path (UTF-8, '/' or '\' between folders) as the device's bytes.
DeviceName to_device(std::string_view local_name);

// The iconv name of the device's character set in use: "CP932", "SHIFT_JIS", or "" when the
// C library has neither (then only ASCII converts; every other byte is written as ":XX").
const char* device_charset();

}  // namespace hostlink::names
