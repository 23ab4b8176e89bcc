// Feeds arbitrary bytes to the conversion of names between the device's
// Shift-JIS and this computer's UTF-8 (hostlink/posix/device_names_posix.h),
// and through the C calls that hand it out with the library's buffer rules.
// What must hold:
// - any device name converts to a local name: valid UTF-8, without '/',
//   control bytes or a ':' that starts no escape, with a '\' exactly where the
//   device reads a separator (not for a second byte 0x5C), printable ASCII
//   left as it is; and that local name converts back to the same bytes;
// - a local name either is refused with a message naming it (never plain
//   ASCII, which the device holds, unless it spells a NUL byte) or becomes
//   bytes whose local form converts back to the same bytes;
// - the C calls return the converted length; the name and its NUL only into
//   a buffer longer than that, else "" (where there is room for it); a
//   refusal's message cut to its buffer at a character boundary, with its NUL.
//
// Input: the sizes of the C calls' name buffer and message buffer (a byte
// each), then fields separated by NUL: a device name, a local name.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_reading.h"
#include "fuzz_input.h"
#include "hostlink/command/device_path.h"
#include "hostlink/include/hostlink.h"
#include "hostlink/posix/device_names_posix.h"

using namespace hostlink::fuzz;
namespace names = hostlink::names;

namespace {

constexpr std::size_t kUtf8MaxBytes = 4;
constexpr std::size_t kLongestCut = kUtf8MaxBytes - 1;  // a message's cut drops at most a character's start
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80 ? 1 : b >> 5 == 0x6 ? 2 : b >> 4 == 0xE ? 3 : b >> 3 == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (!is_continuation(next)) return false;
            c = c << 6 | (next & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[length] || c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every ':' starts ":XX"; no '/' and no control byte stand for themselves.
bool escapes_are_whole(std::string_view local) {
    for (std::size_t i = 0; i < local.size(); ++i) {
        const auto b = static_cast<unsigned char>(local[i]);
        if (b < 0x20 || b == '/') return false;
        if (b != ':') continue;
        if (i + 2 >= local.size() || !is_upper_hex(local[i + 1]) || !is_upper_hex(local[i + 2])) return false;
        i += 2;
    }
    return true;
}

std::size_t separators_read(std::string_view device_name) {
    const std::vector<bool> starts = character_starts(device_name);
    std::size_t count = 0;
    for (std::size_t i = 0; i < device_name.size(); ++i) count += is_separator_at(device_name, starts, i) ? 1 : 0;
    return count;
}

bool plain_ascii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != ':' && c != '/'; });
}

void check_device_name(const std::string& device_name) {
    const std::string local = names::to_local(device_name);
    require(is_utf8(local) && escapes_are_whole(local));
    require(static_cast<std::size_t>(std::count(local.begin(), local.end(), '\\')) == separators_read(device_name));
    if (plain_ascii(device_name)) require(local == device_name);
    const names::DeviceName back = names::to_device(local);
    require(back.ok() && back.name == device_name);
}

void check_local_name(const std::string& local) {
    const names::DeviceName d = names::to_device(local);
    const bool ascii =
        std::all_of(local.begin(), local.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!d.ok()) {
        require(d.name.empty() && d.problem.starts_with("name \""));
        require(!ascii || local.find(":00") != std::string::npos);
        return;
    }
    if (ascii && local.find(':') == std::string::npos) require(d.name == names::to_device_path(local));
    const names::DeviceName again = names::to_device(names::to_local(d.name));
    require(again.ok() && again.name == d.name);
}

// A size for a buffer of a C call that needs `needed` bytes and its NUL:
// none at all, one short, exact, or small and arbitrary.
std::size_t buffer_size(std::uint8_t choice, std::size_t needed) {
    switch (choice % 4) {
        case 0: return 0;
        case 1: return needed;
        case 2: return needed + 1;
        default: return choice / 4;
    }
}

// The library's rule: the whole name and its NUL, or "" where there is room.
void check_handed_out(int rc, const std::string& name, const std::vector<char>& out) {
    require(rc == static_cast<int>(name.size()));
    if (out.size() > name.size())
        require(std::memcmp(out.data(), name.c_str(), name.size() + 1) == 0);
    else if (!out.empty())
        require(out[0] == '\0');
}

void check_c_to_local(const std::string& device_name, std::uint8_t size_choice) {
    const std::string local = names::to_local(device_name);
    std::vector<char> out(buffer_size(size_choice, local.size()), 'x');
    const int rc = hl_name_to_local(device_name.c_str(), out.empty() ? nullptr : out.data(), out.size());
    check_handed_out(rc, local, out);
}

// A message cut to its buffer: a prefix with its NUL, short of the buffer's
// end by no more than the start of one character.
void check_message(const std::string& problem, const std::vector<char>& why) {
    if (why.empty()) return;
    const std::size_t length = strnlen(why.data(), why.size());
    require(length < why.size() && problem.compare(0, length, why.data(), length) == 0);
    const std::size_t longest = std::min(problem.size(), why.size() - 1);
    require(length + kLongestCut >= longest);
    require(length == problem.size() || !is_continuation(static_cast<unsigned char>(problem[length])));
}

void check_c_to_device(const std::string& local, std::uint8_t size_choice, std::uint8_t why_size) {
    const names::DeviceName d = names::to_device(local);
    std::vector<char> out(buffer_size(size_choice, d.name.size()), 'x');
    std::vector<char> why(why_size, 'x');
    const int rc = hl_name_to_device(local.c_str(), out.empty() ? nullptr : out.data(), out.size(),
                                     why.empty() ? nullptr : why.data(), why.size());
    check_message(d.problem, why);
    if (d.ok()) {
        check_handed_out(rc, d.name, out);
        return;
    }
    require(rc == HL_NAME_REFUSED && (out.empty() || out[0] == '\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const std::uint8_t size_choice = in.byte();
    const std::uint8_t why_size = in.byte();
    const std::string rest = in.take(size);
    const std::size_t cut = std::min(rest.find('\0'), rest.size());
    const std::string device_name = rest.substr(0, cut);
    const std::string local = cut < rest.size() ? rest.substr(cut + 1, rest.find('\0', cut + 1) - cut - 1) : "";

    check_device_name(device_name);
    check_local_name(local);
    check_c_to_local(device_name, size_choice);
    check_c_to_device(local, size_choice, why_size);
    return 0;
}
