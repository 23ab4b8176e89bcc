#include "dir_entry_decoders.h"

#include <algorithm>

#include "cli/listing.h"
#include "dir_entry.h"

namespace hostlink::fuzz {

namespace {

DecodedEntry decoded(const DirEntry& e) {
    return {e.name, e.size, e.attributes, e.dos_date, e.dos_time, e.is_directory()};
}

std::vector<DecodedEntry> library_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const DirEntry& e : library_entries(raw, count)) out.push_back(decoded(e));
    return out;
}

std::vector<DecodedEntry> command_line_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const auto& e : cli::decode_dir_entries(raw, count))
        out.push_back({e.name, e.size, e.attributes, e.fat_date, e.fat_time, e.is_directory()});
    return out;
}

std::vector<DecodedEntry> mount_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const auto& e : mount::decode_entries(raw, count))
        out.push_back({e.name, e.size, e.attributes, e.fat_date, e.fat_time, e.directory()});
    return out;
}

constexpr EntryDecoder kDecoders[] = {
    {"library", library_reading},
    {"command line", command_line_reading},
    {"mount", mount_reading},
};

// The command line's shape of an entry, from the library's.
cli::DirEntry command_line_entry(const DirEntry& e) {
    cli::DirEntry out;
    out.name = e.name;
    out.size = e.size;
    out.attributes = e.attributes;
    out.fat_date = e.dos_date;
    out.fat_time = e.dos_time;
    return out;
}

}  // namespace

std::vector<DirEntry> library_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DirEntry> entries;
    for (std::size_t i = 0; i < std::min(count, raw.size() / kDirEntryBytes); ++i)
        entries.push_back(decode_dir_entry(raw.subspan(i * kDirEntryBytes).first<kDirEntryBytes>()));
    return entries;
}

std::span<const EntryDecoder> entry_decoders() { return kDecoders; }

ListingTexts listing_texts(const std::vector<DirEntry>& library) {
    std::vector<cli::DirEntry> entries;
    for (const DirEntry& e : library) entries.push_back(command_line_entry(e));
    const auto json = cli::listing_json("*.*", entries, static_cast<int>(entries.size()), 0);
    return {cli::format_short_listing(entries), cli::format_long_listing(entries),
            json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::vector<std::time_t> mount_times(const std::vector<DirEntry>& entries) {
    std::vector<std::time_t> times;
    for (const DirEntry& e : entries) times.push_back(mount::fat_to_time(e.dos_date, e.dos_time));
    return times;
}

}  // namespace hostlink::fuzz
