#include "dir_entry.h"

#include <algorithm>
#include <cstring>

namespace hostlink::mount {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

}  // namespace

std::time_t fat_to_time(std::uint16_t fat_date, std::uint16_t fat_time) {
    std::tm tm{};
    tm.tm_year = 80 + (fat_date >> 9);
    tm.tm_mon = std::clamp((fat_date >> 5) & 0x0F, 1, 12) - 1;
    tm.tm_mday = std::max(fat_date & 0x1F, 1);
    tm.tm_hour = std::min(fat_time >> 11, 23);
    tm.tm_min = std::min((fat_time >> 5) & 0x3F, 59);
    tm.tm_sec = std::min((fat_time & 0x1F) * 2, 59);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::time_t DirEntry::mtime() const { return fat_to_time(fat_date, fat_time); }

bool DirEntry::same_version(const DirEntry& other) const {
    return size == other.size && fat_date == other.fat_date && fat_time == other.fat_time;
}

DirEntry decode_entry(std::span<const std::uint8_t, kEntrySize> bytes) {
    DirEntry entry;
    entry.fat_time = u16_at(bytes, 0);
    entry.fat_date = u16_at(bytes, 2);
    entry.size = u32_at(bytes, 4);
    entry.attributes = bytes[8];
    const auto* name = reinterpret_cast<const char*>(bytes.data() + kEntryNameOffset);
    entry.name.assign(name, strnlen(name, kEntrySize - kEntryNameOffset));
    return entry;
}

std::vector<DirEntry> decode_entries(std::span<const std::uint8_t> buffer, std::size_t count) {
    std::vector<DirEntry> entries;
    count = std::min(count, buffer.size() / kEntrySize);
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(decode_entry(buffer.subspan(i * kEntrySize).first<kEntrySize>()));
    return entries;
}

}  // namespace hostlink::mount
