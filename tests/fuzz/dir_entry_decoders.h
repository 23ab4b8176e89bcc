// The directory entries the front ends get, behind one shape, so that the
// fuzz target follows them when they change. The library reads the 22 bytes
// in one place (hostlink/command/dir_entry.h) and hands them out as hl_entry;
// the command line formats those and the mount dates them. Each front end's
// reading is listed beside the library's, so that they must agree with it.
// Point this file at whatever the front ends use.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "hostlink/command/dir_entry.h"

namespace hostlink::fuzz {

// The library's entries of a listing buffer: at most count whole entries.
std::vector<DirEntry> library_entries(std::span<const std::uint8_t> raw, std::size_t count);

// One entry as a reader read it.
struct DecodedEntry {
    std::string name;
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    bool directory = false;
};

// A reader of a listing buffer: at most count whole entries.
struct EntryDecoder {
    const char* reader;
    std::vector<DecodedEntry> (*decode)(std::span<const std::uint8_t> raw, std::size_t count);
};
std::span<const EntryDecoder> entry_decoders();

// What the command line prints of the library's entries.
struct ListingTexts {
    std::string short_listing;
    std::string long_listing;
    std::string json;  // `--json`, as the command line writes it
};
ListingTexts listing_texts(const std::vector<DirEntry>& entries);

// The modification time the mount gives each of the library's entries.
std::vector<std::time_t> mount_times(const std::vector<DirEntry>& entries);

}  // namespace hostlink::fuzz
