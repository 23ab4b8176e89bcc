/*
 * Turns a backup's manifest into JSON text and back, and edits its records in memory. Reading runs
 * from read_manifest through manifest_of to small field readers, and the first bad value throws a
 * Refusal that read_manifest turns into one line of text, so a caller gets a complete manifest or
 * a reason. Writing goes through the json_of functions, whose keys must match those the readers
 * ask for. Records sit in a map under the case-folded device path, and each edit has to leave that
 * key in step with the path inside the record.
 */
#include "hostlink/sync/manifest.h"

#include <cstdio>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "hostlink/command/device_path.h"
#include "hostlink/command/dir_entry.h"
#include "hostlink/sync/sync_paths.h"

namespace hostlink::sync {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFormat = "hostlink-backup";
constexpr std::size_t kSha256HexDigits = 64;
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;  // the listing's size field is 32 bits
constexpr std::uint64_t kMaxWord = 0xFFFF;
constexpr std::uint64_t kMaxByte = 0xFF;

// The cast to unsigned char matters: where char is signed, a Shift-JIS byte such as 0x83 would be
// negative and b >> 4 would index before kDigits. Byte 0x5C gives '5' then 'c'.
std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Upper-case digits count as invalid, so a byte string has just one accepted spelling, the one
// hex_of writes.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes hex_of: "5c41" gives the bytes 0x5C 0x41. The test for an even length comes first because
// the loop reads hex[i + 1]. Empty input gives an empty string, not nullopt, so callers that need
// content check for that themselves.
std::optional<std::string> bytes_of(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit_value(hex[i]);
        const int low = digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

// Thrown only inside read_manifest, with the line it answers.
struct Refusal {
    std::string text;
};

// Being [[noreturn]], it lets callers use a value straight after the check that guards it. Each
// where ends in a blank, so the two parts join into one sentence.
[[noreturn]] void refuse(const std::string& where, const std::string& what) { throw Refusal{where + what}; }

// The reference points into the parsed document and is valid only as long as that document lives.
const Json& member(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) refuse(where, std::string("\"") + key + "\" is missing");
    return *it;
}

// Negative numbers and fractions, 3.0 included, are not stored as unsigned by the parser and are
// refused. The type is tested before get, whose own exception for a wrong type is not a Refusal
// and would pass through read_manifest uncaught.
std::uint64_t whole_number(const Json& object, const char* key, std::uint64_t max, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        refuse(where, std::string("\"") + key + "\" is not a whole number up to " + std::to_string(max));
    return value.get<std::uint64_t>();
}

std::string text(const Json& object, const char* key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_string()) refuse(where, std::string("\"") + key + "\" is not a text");
    return value.get<std::string>();
}

// Unlike the other readers, this takes a missing key as false, which is why json_of may leave out
// "kept" when it is not set. A key that is present must still be a boolean.
bool flag(const Json& object, const char* key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_boolean()) refuse(where, std::string("\"") + key + "\" is not true or false");
    return it->get<bool>();
}

// Device names travel as hex because they are Shift-JIS bytes, while JSON text has to be UTF-8.
std::string device_bytes(const Json& object, const char* key, const std::string& where) {
    const auto bytes = bytes_of(text(object, key, where));
    if (!bytes) refuse(where, std::string("\"") + key + "\" is not lower-case hex digits in pairs");
    return *bytes;
}

// Only a folder that absolute_device_folder gives back unchanged is accepted, so a differently
// spelled one is refused rather than quietly corrected.
std::string device_folder(const Json& object, const std::string& where) {
    const std::string folder = device_bytes(object, "device_folder_hex", where);
    // A NUL would end every name sent to the device there.
    if (folder != absolute_device_folder(folder) || folder.find('\0') != std::string::npos)
        refuse(where, "\"device_folder_hex\" is no absolute device folder");
    return folder;
}

// A device path relative to the device folder: components a listing could have given.
std::string relative_device_path(const Json& entry, const std::string& where) {
    // The path is taken apart and joined again, and must come out byte for byte the same; a
    // spelling that split and join do not reproduce is refused. An empty path is refused too, so
    // no record can stand for the device folder itself.
    const std::string path = device_bytes(entry, "device_hex", where);
    std::string rebuilt;
    for (const std::string& part : names::split(path)) {
        if (!is_usable_name(part)) refuse(where, "\"device_hex\" has a component that names no file");
        rebuilt = names::join(rebuilt, part);
    }
    if (rebuilt.empty() || rebuilt != path) refuse(where, "\"device_hex\" is no relative device path");
    return path;
}

// A text of the file quoted as JSON writes it, so that the refusal stays one
// line whatever line breaks or terminal controls the text holds.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// The prefix is compared with the start of the whole path, so it concerns names directly in the
// backup folder. Without it an entry could claim the manifest file as its copy.
std::string local_path(const Json& entry, const std::string& where) {
    const std::string path = text(entry, "local", where);
    if (!is_inside_path(path)) refuse(where, "\"local\" leads outside the backup folder: " + quoted(path));
    if (path.starts_with(kReservedPrefix))
        refuse(where, "\"local\" names a file of the backup itself: " + quoted(path));
    return path;
}

// The length is checked apart from the digits, since bytes_of takes any even length, even zero.
// The hex text itself is kept, not the 32 bytes it stands for.
std::string sha256(const Json& entry, const std::string& where) {
    const std::string hex = text(entry, "sha256", where);
    if (hex.size() != kSha256HexDigits || !bytes_of(hex)) refuse(where, "\"sha256\" is not 64 lower-case hex digits");
    return hex;
}

// The limits handed to whole_number are what make the narrowing casts lossless: 65536 as a date is
// refused, not wrapped to 0. A folder needs no "sha256", and one that is present is ignored.
Record record_of(const Json& entry, const std::string& where) {
    if (!entry.is_object()) refuse(where, "is not an object");
    Record r;
    r.device_path = relative_device_path(entry, where);
    r.local_path = local_path(entry, where);
    const std::string type = text(entry, "type", where);
    if (type != "file" && type != "folder") refuse(where, "\"type\" is neither \"file\" nor \"folder\"");
    r.folder = type == "folder";
    r.size = whole_number(entry, "size", kMaxFileSize, where);
    r.dos_date = static_cast<std::uint16_t>(whole_number(entry, "dos_date", kMaxWord, where));
    r.dos_time = static_cast<std::uint16_t>(whole_number(entry, "dos_time", kMaxWord, where));
    r.attributes = static_cast<std::uint8_t>(whole_number(entry, "attributes", kMaxByte, where));
    if (!r.folder) r.sha256 = sha256(entry, where);
    r.kept = flag(entry, "kept", where);
    return r;
}

// The two times are taken as plain text and not checked as dates, so code that uses them must not
// rely on their form.
RunRecord run_of(const Json& run, const std::string& where) {
    if (!run.is_object()) refuse(where, "is not an object");
    RunRecord r;
    r.device_folder = device_folder(run, where);
    r.started = text(run, "started", where);
    r.finished = text(run, "finished", where);
    r.complete = flag(run, "complete", where);
    return r;
}

const Json& array_member(const Json& top, const char* key) {
    const Json& value = member(top, key, "manifest: ");
    if (!value.is_array()) refuse("manifest: ", std::string("\"") + key + "\" is not a list");
    return value;
}

// The format is tested before the version so that unrelated JSON is called no manifest instead of
// a wrong version. The version must match exactly; older and newer ones are both refused.
void check_format(const Json& top) {
    if (!top.is_object()) refuse("manifest: ", "not a JSON object");
    const auto format = top.find("format");
    if (format == top.end() || *format != kFormat) refuse("manifest: ", "not a hostlink backup manifest");
    const Json& version = member(top, "version", "manifest: ");
    if (!version.is_number_unsigned()) refuse("manifest: ", "\"version\" is not a whole number");
    if (version.get<std::uint64_t>() != kManifestVersion)
        refuse("manifest: ", "version " + version.dump() + " is not the version this library reads (" +
                                 std::to_string(kManifestVersion) + ")");
}

// Which of two records of one device name (differing in case) is the later:
// one that is not kept (the kept one had gone from the device when the other
// was taken), else the later date, else the later entry.
bool is_newer(const Record& later, const Record& earlier) {
    if (later.kept != earlier.kept) return !later.kept;
    // DOS words hold the larger unit in the higher bits, so comparing them as numbers compares
    // times: 2023-12-31 is 22431 and 2024-01-02 is 22562. The time word decides only between equal
    // dates, and >= lets the later entry win a tie.
    const auto date = [](const Record& r) { return std::pair(r.dos_date, r.dos_time); };
    return date(later) >= date(earlier);
}

// Earlier versions took a case-only rename on the device for a new file and
// kept both: such a manifest is read with the newer record alone (its next
// save drops the other; the older copy stays in the folder, untracked).
void take_newer(Manifest& m, Record r) {
    // The lookup ignores case, so held may be a record spelled differently; put_record then
    // replaces it under the same key.
    const Record* held = find_record(m, r.device_path);
    if (!held || is_newer(r, *held)) put_record(m, std::move(r));
}

Manifest manifest_of(const Json& top) {
    check_format(top);
    Manifest m;
    m.device_folder = device_folder(top, "manifest: ");
    std::set<std::string> local_paths;
    const Json& entries = array_member(top, "entries");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are counted from 1 in messages, so entries[0] is reported as "entry 1".
        const std::string where = "manifest: entry " + std::to_string(i + 1) + ": ";
        Record r = record_of(entries[i], where);
        // Two entries may share a device name up to case, but never a local file. The check
        // precedes take_newer, so the path of a record that is then dropped still counts as used.
        if (!local_paths.insert(r.local_path).second) refuse(where, "names the local file of an earlier entry");
        take_newer(m, std::move(r));
    }
    const Json& runs = array_member(top, "runs");
    for (std::size_t i = 0; i < runs.size(); ++i)
        m.runs.push_back(run_of(runs[i], "manifest: run " + std::to_string(i + 1) + ": "));
    return m;
}

// A DOS date and time as ISO 8601 without a zone (the device's clock keeps local time), when
// it is a time of day on a day that can be: "2024-01-02T03:04:06".
std::optional<std::string> local_time_text(std::uint16_t dos_date, std::uint16_t dos_time) {
    // The packed fields can hold values no clock shows: a zero date has month 0, and five bits of
    // two-second steps reach 62. Such words give no text, while date 22562 with time 6275 gives
    // 2024-01-02T03:04:06.
    const DosDateTime t = split_dos_date_time(dos_date, dos_time);
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
        t.minute > 59 || t.second < 0 || t.second > 59)
        return std::nullopt;
    // The literal is the longest text possible, as seven bits of years from 1980 end at 2107;
    // sizeof also counts the closing NUL.
    char text[sizeof "2107-12-31T23:59:58"];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return std::string(text);
}

Json json_of(const Record& r) {
    Json entry{{"device_hex", hex_of(r.device_path)},
               {"local", r.local_path},
               {"type", r.folder ? "folder" : "file"},
               {"size", r.size},
               {"dos_date", r.dos_date},
               {"dos_time", r.dos_time},
               {"attributes", r.attributes}};
    // For people reading the file; the raw numbers above are what the device sent, and what is read back.
    if (const auto modified = local_time_text(r.dos_date, r.dos_time)) entry["modified"] = *modified;
    // What is left out here must be what record_of can do without: the hash of a folder, and
    // "kept" when false.
    if (!r.folder) entry["sha256"] = r.sha256;
    if (r.kept) entry["kept"] = true;
    return entry;
}

Json json_of(const RunRecord& r) {
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    return {{"device_folder_hex", hex_of(r.device_folder)},
            {"started", r.started},
            {"finished", r.finished},
            {"complete", r.complete}};
}

}  // namespace

// The folded text serves only for lookup and order; the device's own spelling stays in
// device_path.
std::string record_key(std::string_view device_path) { return names::fold_case(device_path); }

Record* find_record(Manifest& manifest, std::string_view device_path) {
    // Casting const away is legitimate because the caller's manifest is not const. The pointer
    // holds until that record is erased.
    return const_cast<Record*>(find_record(std::as_const(manifest), device_path));
}

const Record* find_record(const Manifest& manifest, std::string_view device_path) {
    const auto it = manifest.records.find(record_key(device_path));
    return it == manifest.records.end() ? nullptr : &it->second;
}

void put_record(Manifest& manifest, Record record) {
    // The key is built before the record is moved from, as the move may empty device_path.
    std::string key = record_key(record.device_path);
    manifest.records.insert_or_assign(std::move(key), std::move(record));
}

bool erase_record(Manifest& manifest, std::string_view device_path) {
    return manifest.records.erase(record_key(device_path)) != 0;
}

// The map keys are not touched, so the two device paths may differ in case only; any other change
// would leave records beneath the folder under stale keys. From "LOGS" to "Logs", the record
// "LOGS\A.TXT" becomes "Logs\A.TXT" under its old key. The record itself is set last, and is added
// if it was not there.
void rename_record(Manifest& manifest, const Record& from, const Record& to) {
    const std::string folder_key = record_key(from.device_path);
    const std::string local_folder = from.local_path + kLocalSeparator;
    for (auto& [key, r] : manifest.records) {
        if (!is_beneath(folder_key, key)) continue;
        // A case-only rename keeps every length: the rest of the path is the record's own.
        r.device_path = to.device_path + r.device_path.substr(from.device_path.size());
        // The separator at the end of local_folder keeps "LOGS2/A.TXT" from matching "LOGS". A
        // record whose copy lies elsewhere keeps its local path.
        if (r.local_path.starts_with(local_folder))
            r.local_path = join_local(to.local_path, r.local_path.substr(local_folder.size()));
    }
    put_record(manifest, to);
}

std::vector<Record> take_out_tree(Manifest& manifest, std::string_view device_path) {
    const std::string top = record_key(device_path);
    std::vector<Record> taken;
    // The whole map is scanned because a tree need not be contiguous in key order: "LOGS-OLD"
    // sorts between "LOGS" and "LOGS\A", as '-' is below '\'. A folder's key is a prefix of those
    // beneath it and sorts first, so folders come out before their contents.
    for (auto it = manifest.records.begin(); it != manifest.records.end();) {
        if (it->first == top || is_beneath(top, it->first)) {
            taken.push_back(std::move(it->second));
            // erase returns the next position; the erased iterator can no longer be advanced.
            it = manifest.records.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

ManifestRead read_manifest(std::string_view bytes) {
    // The size is tested before parsing, so an oversized input costs no memory for a document
    // tree.
    if (bytes.size() > kMaxManifestBytes) return {std::nullopt, "manifest: larger than any backup needs"};
    // The final false turns parse exceptions off; bad JSON comes back as a discarded value, tested
    // next.
    const Json top = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (top.is_discarded()) return {std::nullopt, "manifest: not valid JSON"};
    try {
        return {manifest_of(top), {}};
    } catch (const Refusal& r) {
        return {std::nullopt, r.text};
    }
}

std::string manifest_text(const Manifest& m) {
    Json entries = Json::array();
    // The map's order fixes the order of entries, so equal manifests give equal text.
    for (const auto& [path, record] : m.records) entries.push_back(json_of(record));
    Json runs = Json::array();
    for (const RunRecord& run : m.runs) runs.push_back(json_of(run));
    const Json top{{"format", kFormat},
                   {"version", kManifestVersion},
                   {"device_folder_hex", hex_of(m.device_folder)},
                   {"runs", runs},
                   {"entries", entries}};
    // Local paths are UTF-8 by construction; should one not be, a wrong
    // character costs a copy again on the next run, not the manifest.
    return top.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void add_run(Manifest& manifest, RunRecord run) {
    manifest.runs.push_back(std::move(run));
    // Drops as many as are over the limit, not just one: a manifest read with 60 runs has 61 here
    // and loses the oldest 11.
    if (manifest.runs.size() > kRunsKept)
        manifest.runs.erase(manifest.runs.begin(),
                            manifest.runs.begin() + static_cast<std::ptrdiff_t>(manifest.runs.size() - kRunsKept));
}

std::string utc_text(std::int64_t unix_seconds) {
    constexpr std::int64_t kSecondsPerDay = 86400;
    std::int64_t days = unix_seconds / kSecondsPerDay;
    std::int64_t rest = unix_seconds % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1, days 0
    // and rest -1 become day -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", date.year, date.month, date.day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return out;
}

}  // namespace hostlink::sync
