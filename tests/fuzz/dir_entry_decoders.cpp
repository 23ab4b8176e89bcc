/*
 * Decodes one raw listing buffer along three routes and brings each result to the same
 * DecodedEntry shape, so that they can be compared field by field. The routes start from the same
 * library decode. Two of them then turn each entry into an hl_entry and read that back through the
 * command line's or the mount's own helpers. The text and time functions take entries already
 * decoded and make the same hl_entry step first.
 */
#include "dir_entry_decoders.h"

#include <algorithm>

#include "cli/listing.h"
#include "dir_entry.h"
#include "hostlink/link/hl_entry.h"

namespace hostlink::fuzz {

namespace {

// What hl_list hands the front ends.
std::vector<hl_entry> handed_out(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<hl_entry> out;
    for (const DirEntry& e : library_entries(raw, count)) out.push_back(handed_out_entry(e));
    return out;
}

std::vector<DecodedEntry> library_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const DirEntry& e : library_entries(raw, count))
        out.push_back({e.name, e.size, e.attributes, e.dos_date, e.dos_time, e.is_directory()});
    return out;
}

std::vector<DecodedEntry> command_line_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    // The cast fits the size to the 32-bit field of DecodedEntry, as braces refuse a narrowing
    // conversion.
    for (const hl_entry& e : handed_out(raw, count))
        out.push_back({cli::entry_name(e), static_cast<std::uint32_t>(e.size), e.attributes, e.dos_date, e.dos_time,
                       cli::is_folder(e)});
    return out;
}

std::vector<DecodedEntry> mount_reading(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const hl_entry& h : handed_out(raw, count)) {
        // The mount has a DirEntry type of its own, distinct from the library's.
        const mount::DirEntry e = mount::entry_of(h);
        out.push_back({e.name, e.size, e.attributes, e.dos_date, e.dos_time, e.directory()});
    }
    return out;
}

constexpr EntryDecoder kDecoders[] = {
    {"library", library_reading},
    {"command line", command_line_reading},
    {"mount", mount_reading},
};

}  // namespace

// The smaller of count and the whole entries in the buffer is the limit, so a cut-off tail is
// dropped: 50 bytes at 22 an entry give 2, even for a count of 5.
std::vector<DirEntry> library_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DirEntry> entries;
    for (std::size_t i = 0; i < std::min(count, raw.size() / kDirEntryBytes); ++i)
        entries.push_back(decode_dir_entry(raw.subspan(i * kDirEntryBytes).first<kDirEntryBytes>()));
    return entries;
}

// The span stays valid after the return because the table has static storage.
std::span<const EntryDecoder> entry_decoders() { return kDecoders; }

ListingTexts listing_texts(const std::vector<DirEntry>& library) {
    std::vector<hl_entry> entries;
    for (const DirEntry& e : library) entries.push_back(handed_out_entry(e));
    const auto json = cli::listing_json("*.*", entries, static_cast<int>(entries.size()), 0);
    // Names can hold bytes that are not UTF-8; the replace handler writes U+FFFD for them where
    // the default would throw.
    return {cli::format_short_listing(entries), cli::format_long_listing(entries),
            json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

// Times keep the order of the entries, so index i is the same entry in both.
std::vector<std::time_t> mount_times(const std::vector<DirEntry>& entries) {
    std::vector<std::time_t> times;
    for (const DirEntry& e : entries) times.push_back(mount::entry_of(handed_out_entry(e)).mtime);
    return times;
}

}  // namespace hostlink::fuzz
