#include "dir_entry_decoders.h"

#include <algorithm>
#include <cstring>

#include "cli/listing.h"
#include "dir_entry.h"
#include "hostlink/command/dir_entry.h"

namespace hostlink::fuzz {

namespace {

// The command line shows what the library's one reader made of the entries (as hl_list hands them out).
std::vector<hl_entry> library_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<hl_entry> out;
    for (std::size_t i = 0; i < count && (i + 1) * kEntryBytes <= raw.size(); ++i) {
        const DirEntry e = decode_dir_entry(raw.subspan(i * kEntryBytes).first<kDirEntryBytes>());
        hl_entry h{};
        std::memcpy(h.name, e.name.data(), std::min(e.name.size(), sizeof h.name - 1));
        h.attributes = e.attributes;
        h.size = e.size;
        h.dos_date = e.dos_date;
        h.dos_time = e.dos_time;
        const DosDateTime t = e.changed();
        h.year = t.year;
        h.month = t.month;
        h.day = t.day;
        h.hour = t.hour;
        h.minute = t.minute;
        h.second = t.second;
        out.push_back(h);
    }
    return out;
}

std::vector<DecodedEntry> command_line_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const auto& e : library_entries(raw, count))
        out.push_back({cli::entry_name(e), static_cast<std::uint32_t>(e.size), e.attributes, e.dos_date, e.dos_time,
                       cli::is_folder(e)});
    return out;
}

std::vector<DecodedEntry> mount_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const auto& e : mount::decode_entries(raw, count))
        out.push_back({e.name, e.size, e.attributes, e.fat_date, e.fat_time, e.directory()});
    return out;
}

constexpr EntryDecoder kDecoders[] = {
    {"command line", command_line_entries},
    {"mount", mount_entries},
};

}  // namespace

std::span<const EntryDecoder> entry_decoders() { return kDecoders; }

ListingTexts listing_texts(std::span<const std::uint8_t> raw, std::size_t count) {
    const auto entries = library_entries(raw, count);
    const auto json = cli::listing_json("*.*", entries, static_cast<int>(count), 0);
    return {cli::format_short_listing(entries), cli::format_long_listing(entries),
            json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::vector<std::time_t> mount_times(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<std::time_t> times;
    for (const auto& e : mount::decode_entries(raw, count)) times.push_back(e.mtime());
    return times;
}

}  // namespace hostlink::fuzz
