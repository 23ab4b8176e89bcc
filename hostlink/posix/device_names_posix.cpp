#include "hostlink/posix/device_names_posix.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "hostlink/command/device_path.h"

namespace hostlink::names {

namespace {

constexpr const char* kLocalCharset = "UTF-8";
// CP932 is what the device writes (Microsoft's Shift-JIS: NEC and IBM rows, 0x5C a backslash);
// plain Shift-JIS only where the C library lacks it.
constexpr const char* kDeviceCharsets[] = {"CP932", "SHIFT_JIS"};
// Room for one character converted: a device character is at most 3 bytes of UTF-8, a UTF-8
// character at most 2 bytes of CP932.
constexpr std::size_t kCharRoom = 8;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr const char* kNoCharset = "this computer's iconv knows neither CP932 nor SHIFT_JIS";

// What iconv_open returns when it cannot convert between the two.
iconv_t no_descriptor() { return reinterpret_cast<iconv_t>(-1); }

// One iconv descriptor for the length of one conversion: a descriptor keeps state, so none is
// shared between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(*to && *from ? iconv_open(to, from) : no_descriptor()) {}
    ~Converter() {
        if (cd_ != no_descriptor()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // One character, converted whole; nullopt when it does not convert.
    std::optional<std::string> convert(std::string_view in) const {
        if (cd_ == no_descriptor() || in.size() > kCharRoom) return std::nullopt;
        char in_bytes[kCharRoom];
        char out_bytes[kCharRoom];
        in.copy(in_bytes, in.size());
        char* in_at = in_bytes;
        char* out_at = out_bytes;
        std::size_t in_left = in.size();
        std::size_t out_left = sizeof out_bytes;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd_, &in_at, &in_left, &out_at, &out_left) == kFailed || in_left != 0) return std::nullopt;
        if (iconv(cd_, nullptr, nullptr, &out_at, &out_left) == kFailed) return std::nullopt;
        return std::string(out_bytes, static_cast<std::size_t>(out_at - out_bytes));
    }

private:
    static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
    iconv_t cd_;
};

// Bytes that never stand for themselves in a local name: '/' separates local folders, ':' starts
// an escape, and control bytes are no part of a name a person can type or see.
bool must_escape(unsigned char byte) { return byte < kFirstPrintable || byte == '/' || byte == kEscape; }

void append_escape(unsigned char byte, std::string& out) {
    char text[4];
    std::snprintf(text, sizeof text, "%c%02X", kEscape, byte);
    out += text;
}

// The UTF-8 of one device character, when it converts and comes back as the same bytes (CP932
// has codes that share a character with others: they would not come back).
std::optional<std::string> local_char(std::string_view device_char, const Converter& decode, const Converter& encode) {
    const auto first = static_cast<unsigned char>(device_char[0]);
    if (device_char.size() == 1 && must_escape(first)) return std::nullopt;
    if (device_char.size() == 1 && first < kFirstNonAscii) return std::string(device_char);  // ASCII in both
    auto text = decode.convert(device_char);
    if (!text || encode.convert(*text) != device_char) return std::nullopt;
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte of an escape ":XX" at the start of text, when to_local could
// have written it there: a byte it always escapes, one above ASCII, or the
// second byte of a character whose first was escaped. Any other ":XX" is a
// ':' a person typed ("12:30.TXT" stays so).
std::optional<unsigned char> escaped_byte(std::string_view text, bool after_escaped_lead) {
    if (text.size() < 3 || text[0] != kEscape) return std::nullopt;
    const int high = hex_value(text[1]);
    const int low = hex_value(text[2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (!must_escape(byte) && byte < kFirstNonAscii && !after_escaped_lead) return std::nullopt;
    return byte;
}

// One UTF-8 character at the start of text: its length and code point; length 0 when the bytes
// there are not UTF-8 (a stray or missing continuation byte, an overlong form, a surrogate).
struct Utf8Char {
    std::size_t length = 0;
    char32_t code_point = 0;
};

Utf8Char utf8_char(std::string_view text) {
    struct Form {
        unsigned char mask, lead;
        std::size_t length;
        char32_t least;
    };
    constexpr Form kForms[] = {
        {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    const auto first = static_cast<unsigned char>(text[0]);
    for (const Form& form : kForms) {
        if ((first & form.mask) != form.lead) continue;
        if (text.size() < form.length) return {};
        char32_t code_point = first & static_cast<unsigned char>(~form.mask & 0x7F);
        for (std::size_t i = 1; i < form.length; ++i) {
            const auto next = static_cast<unsigned char>(text[i]);
            if ((next & 0xC0) != 0x80) return {};
            code_point = code_point << 6 | (next & 0x3F);
        }
        const bool surrogate = code_point >= kFirstSurrogate && code_point <= kLastSurrogate;
        if (code_point < form.least || code_point > kMaxCodePoint || surrogate) return {};
        return {form.length, code_point};
    }
    return {};
}

// C0, DEL and C1: a terminal acts on them instead of showing them.
bool is_control(char32_t code_point) {
    return code_point < kFirstPrintable || (code_point >= 0x7F && code_point < 0xA0);
}

// A local name as a message shows it: bytes that are not UTF-8, and control characters, as \xHH.
std::string shown(std::string_view local_name) {
    std::string text;
    for (std::size_t at = 0; at < local_name.size();) {
        const Utf8Char c = utf8_char(local_name.substr(at));
        if (c.length > 0 && !is_control(c.code_point)) {
            text += local_name.substr(at, c.length);
            at += c.length;
            continue;
        }
        for (const std::size_t end = at + std::max<std::size_t>(c.length, 1); at < end; ++at) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(local_name[at]));
            text += escaped;
        }
    }
    return text;
}

DeviceName refused(std::string_view local_name, const std::string& why) {
    return {{}, "name \"" + shown(local_name) + "\": " + why};
}

std::string cannot_hold(std::string_view character, char32_t code_point) {
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code_point));
    return "the device cannot hold \"" + shown(character) + "\" (" + number + ")";
}

std::string not_utf8(unsigned char byte) {
    char text[48];
    std::snprintf(text, sizeof text, "byte 0x%02X is not UTF-8", byte);
    return text;
}

}  // namespace

const char* device_charset() {
    static const char* const chosen = [] {
        for (const char* name : kDeviceCharsets) {
            const iconv_t cd = iconv_open(kLocalCharset, name);
            if (cd == no_descriptor()) continue;
            iconv_close(cd);
            return name;
        }
        return "";
    }();
    return chosen;
}

std::string to_local(std::string_view device_name) {
    const Converter decode(kLocalCharset, device_charset());
    const Converter encode(device_charset(), kLocalCharset);
    std::string out;
    for_each_char(device_name, [&](std::size_t at, std::size_t length) {
        const std::string_view device_char = device_name.substr(at, length);
        if (const auto text = local_char(device_char, decode, encode)) {
            out += *text;
            return;
        }
        for (const char byte : device_char) append_escape(static_cast<unsigned char>(byte), out);
    });
    return out;
}

DeviceName to_device(std::string_view local_name) {
    const Converter encode(device_charset(), kLocalCharset);
    std::string out;
    bool after_escaped_lead = false;
    for (std::size_t at = 0; at < local_name.size();) {
        const std::string_view rest = local_name.substr(at);
        if (const auto byte = escaped_byte(rest, after_escaped_lead)) {
            if (*byte == 0)
                return refused(local_name,
                               "the device cannot hold \"" + std::string(rest.substr(0, 3)) + "\" (a NUL byte)");
            out += static_cast<char>(*byte);
            at += 3;
            after_escaped_lead = !after_escaped_lead && is_lead_byte(*byte);
            continue;
        }
        after_escaped_lead = false;
        const Utf8Char c = utf8_char(rest);
        if (c.length == 0) return refused(local_name, not_utf8(static_cast<unsigned char>(rest[0])));
        const std::string_view character = rest.substr(0, c.length);
        at += c.length;
        if (c.code_point == static_cast<char32_t>(kTypedSeparator)) {
            out += kSeparator;
        } else if (c.code_point < kFirstNonAscii) {
            out += character;
        } else if (const auto bytes = encode.convert(character)) {
            out += *bytes;
        } else {
            return refused(local_name, *device_charset() ? cannot_hold(character, c.code_point) : kNoCharset);
        }
    }
    return {out, {}};
}

}  // namespace hostlink::names
