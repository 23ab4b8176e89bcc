// Directory listings shown: the entries come decoded by the library (hl_entry);
// this is only how they look, as text and as JSON.
#pragma once

#include <hostlink.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostlink::cli {

// The version of every JSON document the command line prints ("version": 1 at the top).
inline constexpr int kJsonVersion = 1;

// The entry's name: the device's bytes, up to its NUL.
std::string entry_name(const hl_entry& e);
bool is_folder(const hl_entry& e);

// "2024-01-02" and "03:04:06", from the library's reading of the entry's date.
std::string entry_date_text(const hl_entry& e);
std::string entry_time_text(const hl_entry& e);
// DOS attribute letters in fixed places, '-' where unset: "R-S-A", "---D-".
std::string attribute_letters(uint8_t attributes);

// Names (in UTF-8), one a line; folders end with '/'.
std::string format_short_listing(const std::vector<hl_entry>& entries);
// Attributes, size, date and time, name in aligned columns; folders show
// "<DIR>" in place of a size and end with '/'.
// human_sizes: as ls -h (1.5K, 23M).
std::string format_long_listing(const std::vector<hl_entry>& entries, bool human_sizes = false);
// A size as ls -h shows it: bytes below 1024, then K, M, G... of 1024, rounded up, one decimal below 10.
std::string human_size(std::uint64_t bytes);

// A JSON document: {"version": 1} to start with.
nlohmann::ordered_json json_document();
// The document as printed: indented, a device's own text's bad bytes as U+FFFD.
std::string json_text(const nlohmann::ordered_json& j);
// A failure as a JSON document: the exit code and the message, as standard error says it.
std::string json_error_text(int exit_code, const std::string& message);

// j[key]: a device name as text (in UTF-8, as names::to_local writes it); and j[key + "_hex"]: the
// device's bytes in hex, where they differ from the text's (JSON holds text, not bytes).
void add_device_name(nlohmann::ordered_json& j, const std::string& key, std::string_view device_name);

// One entry's fields as JSON.
nlohmann::ordered_json entry_json(const hl_entry& e);
// path: the device path listed, in the device's bytes.
nlohmann::ordered_json listing_json(const std::string& path, const std::vector<hl_entry>& entries, int total,
                                    int dir_value);

}  // namespace hostlink::cli
