// The front ends' readings of the device's 22-byte directory entries, behind
// one shape, so that the fuzz target follows them when they change: today
// the command line (cli/listing.*) and the mount (cli/mount/dir_entry.*)
// each decode them; point this file at whatever replaces them.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

namespace hostlink::fuzz {

inline constexpr std::size_t kEntryBytes = 22;

// One entry as a front end read it.
struct DecodedEntry {
    std::string name;
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    std::uint16_t fat_date = 0;
    std::uint16_t fat_time = 0;
    bool directory = false;
};

// A front end's reading of a listing buffer: at most count whole entries.
struct EntryDecoder {
    const char* front_end;
    std::vector<DecodedEntry> (*decode)(std::span<const std::uint8_t> raw, std::size_t count);
};
std::span<const EntryDecoder> entry_decoders();

// What the command line prints of a listing buffer.
struct ListingTexts {
    std::string short_listing;
    std::string long_listing;
    std::string json;  // `--json`, bytes that are not UTF-8 replaced
};
ListingTexts listing_texts(std::span<const std::uint8_t> raw, std::size_t count);

// The modification time the mount gives each entry of a listing buffer.
std::vector<std::time_t> mount_times(std::span<const std::uint8_t> raw, std::size_t count);

}  // namespace hostlink::fuzz
