#include "cli/listing.h"

#include <algorithm>
#include <cstdio>

#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

constexpr std::size_t kNameOffset = 9;
constexpr std::size_t kNameBytes = kDirEntrySize - kNameOffset;
constexpr int kFatEpochYear = 1980;

uint16_t u16_at(std::span<const uint8_t> b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

std::string name_shown(const DirEntry& e) {
    const std::string name = names::to_local(e.name);
    return e.is_directory() ? name + "/" : name;
}

std::string hex_of(std::string_view bytes) {
    std::string hex;
    for (const char byte : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(byte));
        hex += two;
    }
    return hex;
}

}  // namespace

DirEntry decode_dir_entry(std::span<const uint8_t, kDirEntrySize> raw) {
    DirEntry e;
    e.fat_time = u16_at(raw, 0);
    e.fat_date = u16_at(raw, 2);
    e.size = static_cast<uint32_t>(u16_at(raw, 4)) | static_cast<uint32_t>(u16_at(raw, 6)) << 16;
    e.attributes = raw[8];
    const auto name = raw.subspan(kNameOffset, kNameBytes);
    const auto end = std::find(name.begin(), name.end(), uint8_t{0});
    e.name.assign(name.begin(), end);
    return e;
}

std::vector<DirEntry> decode_dir_entries(std::span<const uint8_t> raw, std::size_t count) {
    count = std::min(count, raw.size() / kDirEntrySize);
    std::vector<DirEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(decode_dir_entry(raw.subspan(i * kDirEntrySize).first<kDirEntrySize>()));
    return entries;
}

std::string fat_date_text(uint16_t fat_date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", kFatEpochYear + (fat_date >> 9), (fat_date >> 5) & 0x0F,
                  fat_date & 0x1F);
    return text;
}

std::string fat_time_text(uint16_t fat_time) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", fat_time >> 11, (fat_time >> 5) & 0x3F, (fat_time & 0x1F) * 2);
    return text;
}

std::string attribute_letters(uint8_t attributes) {
    struct Letter {
        uint8_t bit;
        char letter;
    };
    constexpr Letter kLetters[] = {
        {kAttrReadOnly, 'R'}, {kAttrHidden, 'H'}, {kAttrSystem, 'S'}, {kAttrDirectory, 'D'}, {kAttrArchive, 'A'}};
    std::string text;
    for (const auto& l : kLetters) text += (attributes & l.bit) ? l.letter : '-';
    return text;
}

std::string format_short_listing(const std::vector<DirEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += name_shown(e) + "\n";
    return out;
}

std::string format_long_listing(const std::vector<DirEntry>& entries) {
    std::vector<std::string> sizes;
    std::size_t size_width = 5;  // "<DIR>"
    for (const auto& e : entries) {
        sizes.push_back(e.is_directory() ? "<DIR>" : std::to_string(e.size));
        size_width = std::max(size_width, sizes.back().size());
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += attribute_letters(e.attributes) + "  " + std::string(size_width - sizes[i].size(), ' ') + sizes[i] +
               "  " + fat_date_text(e.fat_date) + " " + fat_time_text(e.fat_time) + "  " + name_shown(e) + "\n";
    }
    return out;
}

void add_device_name(nlohmann::ordered_json& j, const std::string& key, std::string_view device_name) {
    const std::string text = names::to_local(device_name);
    j[key] = text;
    if (text != device_name) j[key + "_hex"] = hex_of(device_name);
}

nlohmann::ordered_json listing_json(const std::string& path, const std::vector<DirEntry>& entries, int total,
                                    int dir_value) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json entry;
        add_device_name(entry, "name", e.name);
        entry["directory"] = e.is_directory();
        entry["size"] = e.size;
        entry["date"] = fat_date_text(e.fat_date);
        entry["time"] = fat_time_text(e.fat_time);
        entry["attributes"] = e.attributes;
        entry["attribute_letters"] = attribute_letters(e.attributes);
        list.push_back(std::move(entry));
    }
    nlohmann::ordered_json j;
    add_device_name(j, "path", path);
    j["entries"] = std::move(list);
    j["total"] = total;
    j["directory_value"] = dir_value;
    return j;
}

}  // namespace hostlink::cli
