// Feeds arbitrary bytes and an arbitrary count to every front end's decoder
// of directory entries, as a listing buffer the library filled. What must
// hold:
// - each decoder reads the whole entries the buffer holds, no more than
//   the count, each field from its place in the 22 bytes: time, date, size
//   (little-endian), attributes, and the name up to its first NUL (13 bytes
//   at most), a folder when attribute 0x10 is set; so they all agree;
// - the command line's listings show every entry once, in order: one line
//   each (more only where a name holds a line break), names in one column in
//   the long form, and JSON that reads back to the same entries (the same
//   names where they are UTF-8);
// - the mount gives every entry a modification time, whatever its date.
//
// Input: the count (2 bytes, little-endian), then the buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dir_entry_decoders.h"
#include "fuzz_input.h"

using namespace hostlink::fuzz;

namespace {

constexpr std::size_t kNameOffset = 9;
constexpr std::uint8_t kDirectoryBit = 0x10;

std::uint32_t little_endian(const std::uint8_t* b, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | b[i];
    return v;
}

void check_entry(const DecodedEntry& e, const std::uint8_t* raw) {
    require(e.fat_time == little_endian(raw, 2) && e.fat_date == little_endian(raw + 2, 2));
    require(e.size == little_endian(raw + 4, 4) && e.attributes == raw[8]);
    require(e.directory == ((raw[8] & kDirectoryBit) != 0));
    const auto* name = raw + kNameOffset;
    const auto* name_end = std::find(name, raw + kEntryBytes, std::uint8_t{0});
    require(e.name == std::string(name, name_end));
}

std::size_t count_of(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::string shown_name(const DecodedEntry& e) { return e.directory ? e.name + "/" : e.name; }

// One line per entry (a name's own line breaks aside), each ending with its
// name, in order, and every name starting in the same column.
void check_listing(std::string_view text, const std::vector<DecodedEntry>& entries) {
    std::size_t breaks = 0;
    for (const auto& e : entries) breaks += count_of(e.name, '\n');
    require(count_of(text, '\n') == entries.size() + breaks);
    std::size_t at = 0;
    std::size_t column = std::string_view::npos;
    for (const auto& e : entries) {
        const std::string line_end = shown_name(e) + "\n";
        const std::size_t found = text.find(line_end, at);
        require(found != std::string_view::npos);
        if (breaks == 0) {
            const std::size_t line_start = at;
            if (column == std::string_view::npos) column = found - line_start;
            require(found - line_start == column);
        }
        at = found + line_end.size();
    }
    require(at == text.size());
}

bool is_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

void check_json(const std::string& text, const std::vector<DecodedEntry>& entries) {
    const auto j = nlohmann::json::parse(text);
    const auto& list = j.at("entries");
    require(list.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        require(list[i].at("size") == e.size && list[i].at("attributes") == e.attributes);
        require(list[i].at("directory") == e.directory);
        if (is_utf8(e.name)) require(list[i].at("name") == e.name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A zone with summer time, so that dates in its missing and doubled hours
    // are met; set once, so that mktime does not look for it at every call.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const std::size_t count = in.u16();
    const std::string buffer = in.take(size);
    // Its own allocation at the exact size, so that AddressSanitizer sees a read past the end.
    const std::vector<std::uint8_t> raw(buffer.begin(), buffer.end());
    const std::size_t whole = std::min(count, raw.size() / kEntryBytes);

    std::vector<DecodedEntry> first;
    for (const EntryDecoder& decoder : entry_decoders()) {
        const std::vector<DecodedEntry> entries = decoder.decode(raw, count);
        require(entries.size() == whole);
        for (std::size_t i = 0; i < whole; ++i) check_entry(entries[i], raw.data() + i * kEntryBytes);
        if (first.empty()) first = entries;
    }

    const ListingTexts texts = listing_texts(raw, count);
    check_listing(texts.short_listing, first);
    check_listing(texts.long_listing, first);
    check_json(texts.json, first);
    for (const std::time_t t : mount_times(raw, count)) require(t != static_cast<std::time_t>(-1));
    return 0;
}
