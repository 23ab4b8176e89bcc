/*
 * Splits INI text into lines and looks keys up on demand from the top, so the first matching line
 * wins. Section headers and comments get no special treatment: a line with '=' is a key and a
 * value, and spaces around the '=' stay part of them.
 */
#include "core/ini_lines.h"

#include <fstream>
#include <limits>

namespace simpleget {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Keys are ASCII; bytes of other characters only ever compare unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

IniLines IniLines::from_text(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF is one break, so "a\r\nb" gives two lines, while "a\n\nb" gives three, the
            // middle one empty.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return IniLines(std::move(lines));
}

bool IniLines::load_file(const std::string& path) {
    // Cleared before opening, so a failed load leaves no lines of an earlier file.
    lines_.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text(kMaxIniBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to the bytes actually read; what a file holds beyond kMaxIniBytes is
    // ignored.
    text.resize(static_cast<std::size_t>(in.gcount()));
    *this = from_text(text);
    return true;
}

std::optional<std::string_view> IniLines::value(std::string_view key) const {
    for (const std::string& line : lines_) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view view(line);
        // Splits at the first '=', so "a=b=c" yields "b=c". The view points into lines_ and must
        // not outlive a reload.
        if (equal_ignoring_case(view.substr(0, eq), key)) return view.substr(eq + 1);
    }
    return std::nullopt;
}

std::int32_t IniLines::integer(std::string_view key, std::int32_t fallback) const {
    std::optional<std::string_view> text = value(key);
    if (!text) return fallback;
    return parse_integer(*text).value_or(fallback);
}

std::optional<std::int32_t> parse_integer(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate the magnitude in 64 bits; the limit allows INT32_MIN.
    const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // Trailing characters, even a space, reject the whole number: "12 " gives nullopt.
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit, so the 64-bit magnitude cannot overflow however long the text;
        // 2147483648 passes only with a minus sign.
        if (magnitude > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace simpleget
