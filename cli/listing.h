// Directory listings: the device's 22-byte entries read and shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostlink::cli {

inline constexpr std::size_t kDirEntrySize = 22;
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrDirectory = 0x10;
inline constexpr uint8_t kAttrArchive = 0x20;

// One entry: FAT time and date of the last change (local time), size,
// attribute byte, and a NUL-padded name of at most 12 bytes.
struct DirEntry {
    std::string name;
    uint32_t size = 0;
    uint8_t attributes = 0;
    uint16_t fat_date = 0;
    uint16_t fat_time = 0;

    bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
};

DirEntry decode_dir_entry(std::span<const uint8_t, kDirEntrySize> raw);
// Every whole entry of a buffer filled by the listing call.
std::vector<DirEntry> decode_dir_entries(std::span<const uint8_t> raw, std::size_t count);

// "2024-01-02" and "03:04:06" (FAT keeps even seconds).
std::string fat_date_text(uint16_t fat_date);
std::string fat_time_text(uint16_t fat_time);
// DOS attribute letters in fixed places, '-' where unset: "R-S-A", "---D-".
std::string attribute_letters(uint8_t attributes);

// Names (in UTF-8), one a line; folders end with '/'.
std::string format_short_listing(const std::vector<DirEntry>& entries);
// Attributes, size, date and time, name in aligned columns; folders show
// "<DIR>" in place of a size and end with '/'.
std::string format_long_listing(const std::vector<DirEntry>& entries);

// j[key]: a device name as text (in UTF-8, as names::to_local writes it); and j[key + "_hex"]: the
// device's bytes in hex, where they differ from the text's (JSON holds text, not bytes).
void add_device_name(nlohmann::ordered_json& j, const std::string& key, std::string_view device_name);

// path: the device path listed, in the device's bytes.
nlohmann::ordered_json listing_json(const std::string& path, const std::vector<DirEntry>& entries, int total,
                                    int dir_value);

}  // namespace hostlink::cli
