// Feeds arbitrary bytes and an arbitrary count, as a listing buffer the
// library filled, to the library's one reader of directory entries and to
// what the front ends make of its entries. What must hold:
// - the library reads the whole entries the buffer holds, no more than the
//   count, each field from its place in the 22 bytes: time, date, size
//   (little-endian), attributes, and the name up to its first NUL (13 bytes
//   at most, so it fits the C API's name field), a folder when attribute
//   0x10 is set; the date and time taken apart bit by bit, the raw bytes
//   kept; any reader a front end still has of its own agrees with it;
// - the command line's listings show every entry on a line of its own, in
//   order, ending with the name as the names' rules write it in UTF-8 (no
//   line break can come from a name), names in one column in the long form;
//   its JSON reads back to the same entries, each name as that text and, where
//   the bytes differ from it, the bytes in hex;
// - the mount gives every entry a modification time, whatever its date.
//
// Input: the count (2 bytes, little-endian), then the buffer.
#include <hostlink.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dir_entry_decoders.h"
#include "fuzz_input.h"
#include "hostlink/posix/device_names_posix.h"

using namespace hostlink::fuzz;
using hostlink::DirEntry;
using hostlink::kDirEntryBytes;

namespace {

constexpr std::size_t kNameOffset = 9;
constexpr std::uint8_t kDirectoryBit = 0x10;
static_assert(HL_NAME_SIZE > kDirEntryBytes - kNameOffset, "hl_entry holds any name and its NUL");

std::uint32_t little_endian(const std::uint8_t* b, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | b[i];
    return v;
}

void check_entry(const DecodedEntry& e, const std::uint8_t* raw) {
    require(e.dos_time == little_endian(raw, 2) && e.dos_date == little_endian(raw + 2, 2));
    require(e.size == little_endian(raw + 4, 4) && e.attributes == raw[8]);
    require(e.directory == ((raw[8] & kDirectoryBit) != 0));
    const auto* name = raw + kNameOffset;
    const auto* name_end = std::find(name, raw + kDirEntryBytes, std::uint8_t{0});
    require(e.name == std::string(name, name_end));
}

// What the library hands out beside the fields: the bytes, and the date taken apart.
void check_library_entry(const DirEntry& e, const std::uint8_t* raw) {
    require(std::equal(e.raw.begin(), e.raw.end(), raw));
    const hostlink::DosDateTime t = e.changed();
    require(t.year == 1980 + (e.dos_date >> 9) && t.month == (e.dos_date >> 5 & 0x0F) && t.day == (e.dos_date & 0x1F));
    require(t.hour == e.dos_time >> 11 && t.minute == (e.dos_time >> 5 & 0x3F) && t.second == 2 * (e.dos_time & 0x1F));
}

std::size_t count_of(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::string shown_name(const DirEntry& e) {
    const std::string name = hostlink::names::to_local(e.name);
    return e.is_directory() ? name + "/" : name;
}

// One line per entry, each ending with its name, in order, and every name
// starting in the same column.
void check_listing(std::string_view text, const std::vector<DirEntry>& entries) {
    require(count_of(text, '\n') == entries.size());
    std::size_t at = 0;
    std::size_t column = std::string_view::npos;
    for (const auto& e : entries) {
        const std::size_t line_end = text.find('\n', at);
        const std::string name = shown_name(e);
        const std::string_view line = text.substr(at, line_end - at);
        require(line.size() >= name.size() && line.substr(line.size() - name.size()) == name);
        const std::size_t name_column = line.size() - name.size();
        if (column == std::string_view::npos) column = name_column;
        require(name_column == column);
        at = line_end + 1;
    }
    require(at == text.size());
}

std::string hex_of(std::string_view bytes) {
    std::string hex;
    for (const char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    return hex;
}

void check_json(const std::string& text, const std::vector<DirEntry>& entries) {
    const auto j = nlohmann::json::parse(text);
    const auto& list = j.at("entries");
    require(list.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        require(list[i].at("size") == e.size && list[i].at("attributes") == e.attributes);
        require(list[i].at("directory") == e.is_directory());
        const std::string name = hostlink::names::to_local(e.name);
        require(list[i].at("name") == name);
        if (name == e.name)
            require(!list[i].contains("name_hex"));
        else
            require(list[i].at("name_hex") == hex_of(e.name));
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
    const std::size_t whole = std::min(count, raw.size() / kDirEntryBytes);

    for (const EntryDecoder& decoder : entry_decoders()) {
        const std::vector<DecodedEntry> entries = decoder.decode(raw, count);
        require(entries.size() == whole);
        for (std::size_t i = 0; i < whole; ++i) check_entry(entries[i], raw.data() + i * kDirEntryBytes);
    }
    const std::vector<DirEntry> entries = library_entries(raw, count);
    for (std::size_t i = 0; i < whole; ++i) check_library_entry(entries[i], raw.data() + i * kDirEntryBytes);

    const ListingTexts texts = listing_texts(entries);
    check_listing(texts.short_listing, entries);
    check_listing(texts.long_listing, entries);
    check_json(texts.json, entries);
    for (const std::time_t t : mount_times(entries)) require(t != static_cast<std::time_t>(-1));
    return 0;
}
