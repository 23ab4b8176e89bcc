// The tool's settings file: a list of text lines with key=value lookup.
#ifndef SIMPLEGET_CORE_INI_LINES_H
#define SIMPLEGET_CORE_INI_LINES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simpleget {

// Lines of a settings file. A key matches a line when the text before the
// line's first "=" equals it, ignoring letter case; the first such line
// wins. There are no sections and no trimming: "Key = 1" does not match Key.
class IniLines {
public:
    IniLines() = default;
    explicit IniLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // Splits at CR LF, LF or CR; a final line break adds no empty line.
    static IniLines from_text(std::string_view text);

    // A settings file is a few short lines; a huge or garbage file beside
    // the program must not end it. What follows this much counts as the end
    // of the file.
    static constexpr std::size_t kMaxIniBytes = 64 * 1024;

    // Replaces the lines with those of the file, up to its first
    // kMaxIniBytes. Returns false, leaving the list empty, when the file
    // cannot be opened.
    bool load_file(const std::string& path);

    const std::vector<std::string>& lines() const { return lines_; }

    // The text after the first "=" of the first matching line.
    std::optional<std::string_view> value(std::string_view key) const;

    // The value as an integer, or fallback when the key is missing or its
    // value is not an integer.
    std::int32_t integer(std::string_view key, std::int32_t fallback) const;

private:
    std::vector<std::string> lines_;
};

// Optional leading blanks, an optional sign and decimal digits, nothing
// after them, within the signed 32-bit range.
std::optional<std::int32_t> parse_integer(std::string_view text);

}  // namespace simpleget

#endif
