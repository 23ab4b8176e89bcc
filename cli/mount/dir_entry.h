// The device's 22-byte directory entry: FAT time and date of the last change (local time), size,
// attribute byte and a name of at most 12 bytes, NUL-padded.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace hostlink::mount {

inline constexpr std::size_t kEntrySize = 22;
inline constexpr std::size_t kEntryNameOffset = 9;
inline constexpr std::size_t kMaxComponentBytes = kEntrySize - kEntryNameOffset - 1;
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrDirectory = 0x10;

struct DirEntry {
    std::string name;
    std::uint16_t fat_time = 0;
    std::uint16_t fat_date = 0;
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;

    bool directory() const { return (attributes & kAttrDirectory) != 0; }
    bool read_only() const { return (attributes & kAttrReadOnly) != 0; }
    // The moment of the last change; the device keeps local time.
    std::time_t mtime() const;
    // Size and date as the device gave them: a cached copy is current while they match.
    bool same_version(const DirEntry& other) const;
};

DirEntry decode_entry(std::span<const std::uint8_t, kEntrySize> bytes);
// The first count entries of a listing buffer.
std::vector<DirEntry> decode_entries(std::span<const std::uint8_t> buffer, std::size_t count);
// A FAT date and time read as local time; fields out of range are brought into range.
std::time_t fat_to_time(std::uint16_t fat_date, std::uint16_t fat_time);

}  // namespace hostlink::mount
