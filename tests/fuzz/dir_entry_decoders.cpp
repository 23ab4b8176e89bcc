#include "dir_entry_decoders.h"

#include "cli/listing.h"
#include "dir_entry.h"

namespace hostlink::fuzz {

namespace {

std::vector<DecodedEntry> command_line_entries(std::span<const std::uint8_t> raw, std::size_t count) {
    std::vector<DecodedEntry> out;
    for (const auto& e : cli::decode_dir_entries(raw, count))
        out.push_back({e.name, e.size, e.attributes, e.fat_date, e.fat_time, e.is_directory()});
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
    const auto entries = cli::decode_dir_entries(raw, count);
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
