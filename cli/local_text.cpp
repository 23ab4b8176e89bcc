/*
 * Decides whether a local path can be printed as it is and, if not, spells it in shell quotes. The
 * check and the quoting both step through the text with printable_length, so they agree on where a
 * character ends and which bytes need an escape.
 */
#include "cli/local_text.h"

#include <cstdio>

namespace hostlink::cli {

namespace {

// How many bytes at `at` are one character to show as it is; 0 when the byte there must be escaped.
std::size_t printable_length(std::string_view text, std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    if (first < 0x20 || first == 0x7F) return 0;
    if (first < 0x80) return 1;
    // Continuation bytes (0x80 to 0xBF) cannot start a character, and 0xC0 and 0xC1 would only
    // start overlong forms, so they get 0.
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
    // A character cut off by the end of the text is refused here, before the loop below could read
    // past it.
    if (length == 0 || at + length > text.size() || first > 0xF4) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    // Overlong forms, surrogates and code points past U+10FFFF are no characters; U+0080..U+009F are C1 controls.
    if ((first == 0xE0 && second < 0xA0) || (first == 0xED && second >= 0xA0) || (first == 0xF0 && second < 0x90) ||
        (first == 0xF4 && second >= 0x90) || (first == 0xC2 && second < 0xA0))
        return 0;
    return length;
}

// Spaces and quotes count as printable, so they alone do not bring on quoting.
bool needs_quoting(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printable_length(text, at);
        if (length == 0) return true;
        at += length;
    }
    return false;
}

std::string escaped(unsigned char byte) {
    switch (byte) {
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\v': return "\\v";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: break;
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    return octal;
}

}  // namespace

std::string shown_local(std::string_view path) {
    if (!needs_quoting(path)) return std::string(path);
    // A path of just a newline comes out as ''$'\n', starting with an empty quoted part.
    std::string out = "'";
    bool quoted = true;  // inside '...'; escapes go in $'...' between
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = printable_length(path, at);
        if (length == 0) {
            out += quoted ? "'$'" : "";
            quoted = false;
            out += escaped(static_cast<unsigned char>(path[at++]));
            // The $'...' part stays open while more bytes need escapes, so a newline and a tab in
            // a row share one: $'\n\t'.
            if (at == path.size() || printable_length(path, at) > 0) out += "'";
            continue;
        }
        if (!quoted) out += "'";
        quoted = true;
        if (path[at] == '\'')
            out += "'\\''";
        else
            out.append(path, at, length);
        at += length;
    }
    if (quoted) out += "'";
    return out;
}

}  // namespace hostlink::cli
