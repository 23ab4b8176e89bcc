/*
 * Turns directory entries into the text tables and JSON documents that the commands print. The
 * text tables and entry_json draw on the same small helpers, so dates, times and attribute letters
 * read alike in both. Names take two routes: the text tables show only the converted name, with a
 * slash after folders, while JSON can carry the device's bytes beside it. Documents grow from
 * json_document and are turned into printable text by json_text. No state is kept between calls.
 */
#include "cli/listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

std::string name_shown(const hl_entry& e) {
    const std::string name = names::to_local(entry_name(e));
    return is_folder(e) ? name + "/" : name;
}

std::string hex_of(std::string_view bytes) {
    std::string hex;
    for (const char byte : bytes) {
        char two[3];
        // Without the cast, a byte such as 0x83 would be sign-extended where char is signed, and
        // the two characters kept would be "ff".
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(byte));
        hex += two;
    }
    return hex;
}

}  // namespace

// The bound matters for a name that fills the whole field and so has no NUL after it.
std::string entry_name(const hl_entry& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

bool is_folder(const hl_entry& e) { return (e.attributes & HL_ATTR_DIRECTORY) != 0; }

std::string entry_date_text(const hl_entry& e) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", e.year, e.month, e.day);
    return text;
}

std::string entry_time_text(const hl_entry& e) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", e.hour, e.minute, e.second);
    return text;
}

std::string attribute_letters(uint8_t attributes) {
    struct Letter {
        uint8_t bit;
        char letter;
    };
    constexpr Letter kLetters[] = {{HL_ATTR_READ_ONLY, 'R'},
                                   {HL_ATTR_HIDDEN, 'H'},
                                   {HL_ATTR_SYSTEM, 'S'},
                                   {HL_ATTR_DIRECTORY, 'D'},
                                   {HL_ATTR_ARCHIVE, 'A'}};
    std::string text;
    // Bits outside the table leave no mark here; entry_json also gives the raw number.
    for (const auto& l : kLetters) text += (attributes & l.bit) ? l.letter : '-';
    return text;
}

std::string format_short_listing(const std::vector<hl_entry>& entries) {
    std::string out;
    for (const auto& e : entries) out += name_shown(e) + "\n";
    return out;
}

std::string human_size(std::uint64_t bytes) {
    constexpr std::uint64_t kStep = 1024;
    constexpr const char kUnits[] = "KMGTPE";
    if (bytes < kStep) return std::to_string(bytes);
    // As ls -h: powers of 1024, rounded up, one decimal below 10.
    std::uint64_t scale = kStep;
    std::size_t unit = 0;
    // The unit test comes first and stops at 'E', so scale never passes 2^60 and the product
    // cannot overflow 64 bits.
    while (unit + 1 < sizeof kUnits - 1 && bytes >= scale * kStep) {
        scale *= kStep;
        ++unit;
    }
    // Whole units and remainder are scaled apart, so that bytes * 10 cannot overflow. 1025 gives
    // 10 + (10 + 1023) / 1024 = 11, shown as "1.1K".
    const std::uint64_t tenths = (bytes / scale) * 10 + ((bytes % scale) * 10 + scale - 1) / scale;
    if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + kUnits[unit];
    // Reached by 10189 too: its tenths round up to 100, so it shows as "10K" and not "10.0K".
    const std::uint64_t whole = bytes / scale + (bytes % scale != 0 ? 1 : 0);
    // Rounding up can fill the unit: 1048575 is 1023 full K and a remainder, so whole becomes 1024
    // and the text "1.0M".
    if (whole >= kStep && unit + 1 < sizeof kUnits - 1) return std::string("1.0") + kUnits[unit + 1];
    return std::to_string(whole) + kUnits[unit];
}

std::string format_long_listing(const std::vector<hl_entry>& entries, bool human_sizes) {
    std::vector<std::string> sizes;
    std::size_t size_width = 5;  // "<DIR>"
    // A first pass over all sizes, since the column's width must be known before the first line is
    // written.
    for (const auto& e : entries) {
        sizes.push_back(is_folder(e) ? "<DIR>" : human_sizes ? human_size(e.size) : std::to_string(e.size));
        size_width = std::max(size_width, sizes.back().size());
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += attribute_letters(e.attributes) + "  " + std::string(size_width - sizes[i].size(), ' ') + sizes[i] +
               "  " + entry_date_text(e) + " " + entry_time_text(e) + "  " + name_shown(e) + "\n";
    }
    return out;
}

// The ordered type keeps keys as inserted, so the version stays first whatever the callers add.
nlohmann::ordered_json json_document() { return nlohmann::ordered_json{{"version", kJsonVersion}}; }

std::string json_error_text(int exit_code, const std::string& message) {
    nlohmann::ordered_json j = json_document();
    j["error"] = {{"code", exit_code}, {"message", message}};
    return json_text(j);
}

std::string json_text(const nlohmann::ordered_json& j) {
    // Names arrive converted; a device's own text (chkdsk's) is Shift-JIS, and JSON wants UTF-8, so
    // its bad bytes become U+FFFD.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void add_device_name(nlohmann::ordered_json& j, const std::string& key, std::string_view device_name) {
    const std::string text = names::to_local(device_name);
    j[key] = text;
    // A missing "_hex" key therefore tells the reader that the text is already the device's exact
    // bytes.
    if (text != device_name) j[key + "_hex"] = hex_of(device_name);
}

nlohmann::ordered_json entry_json(const hl_entry& e) {
    nlohmann::ordered_json entry;
    add_device_name(entry, "name", entry_name(e));
    entry["directory"] = is_folder(e);
    entry["size"] = e.size;
    entry["date"] = entry_date_text(e);
    entry["time"] = entry_time_text(e);
    entry["attributes"] = e.attributes;
    entry["attribute_letters"] = attribute_letters(e.attributes);
    return entry;
}

nlohmann::ordered_json listing_json(const std::string& path, const std::vector<hl_entry>& entries, int total,
                                    int dir_value) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(entry_json(e));
    nlohmann::ordered_json j = json_document();
    add_device_name(j, "path", path);
    j["entries"] = std::move(list);
    // The total is the caller's number and is not compared with the length of the entries array.
    j["total"] = total;
    j["directory_value"] = dir_value;
    return j;
}

}  // namespace hostlink::cli
