// The manifest: one file in the backup folder that says what the backup
// holds. A file is in it only once its copy is in place whole, so after an
// interrupted run it is still true, and the next run finishes the job.
//
// Reading it is an input surface (a backup folder may come from anywhere):
// read_manifest is a pure function on bytes that refuses anything damaged,
// and never accepts a local path that leaves the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostlink::sync {

inline constexpr const char* kManifestName = ".hostlink-manifest.json";
inline constexpr int kManifestVersion = 1;
// Names beginning so are the backup's own. No device name can become one:
// a component has at most 12 bytes and this prefix alone has 10 (an escaped
// byte takes ':' and two digits, and ':' is not in it).
inline constexpr std::string_view kReservedPrefix = ".hostlink-";
// A manifest larger than this is not read: a flash of a few megabytes has
// nowhere near that many files.
inline constexpr std::size_t kMaxManifestBytes = 64u << 20;
// Runs remembered; older ones are dropped.
inline constexpr std::size_t kRunsKept = 50;

// One file or folder of the backup.
struct Record {
    std::string device_path;  // relative to the device folder, '\' between folders (device bytes)
    std::string local_path;   // relative to the backup folder, '/' between folders (UTF-8)
    bool folder = false;
    std::uint64_t size = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint8_t attributes = 0;
    std::string sha256;  // files: of the bytes stored, 64 lower-case hex digits
    bool kept = false;   // gone from the device at a backup, kept here

    bool operator==(const Record&) const = default;
};

struct RunRecord {
    std::string device_folder;
    std::string started;  // UTC, "2024-05-01T10:00:00Z"
    std::string finished;
    bool complete = false;  // every file copied, nothing failed

    bool operator==(const RunRecord&) const = default;
};

struct Manifest {
    std::string device_folder;              // absolute, as absolute_device_folder gives it
    std::map<std::string, Record> records;  // by record_key(device_path)
    std::vector<RunRecord> runs;            // oldest first

    bool operator==(const Manifest&) const = default;
};

// The device takes two names that differ only in case for one, so the
// manifest holds one record per name as the device compares them.
std::string record_key(std::string_view device_path);
Record* find_record(Manifest& manifest, std::string_view device_path);
const Record* find_record(const Manifest& manifest, std::string_view device_path);
// Sets the record of its device name, replacing one that differs in case.
void put_record(Manifest& manifest, Record record);
bool erase_record(Manifest& manifest, std::string_view device_path);
// Gives a record new names (a case-only rename on the device, or another
// local name), and, for a folder, every record beneath it too.
void rename_record(Manifest& manifest, const Record& from, const Record& to);
// Takes the record of device_path and every record beneath it out of the
// manifest, deepest last.
std::vector<Record> take_out_tree(Manifest& manifest, std::string_view device_path);

struct ManifestRead {
    std::optional<Manifest> manifest;
    std::string problem;  // when refused: what is wrong, one line
};
ManifestRead read_manifest(std::string_view bytes);
std::string manifest_text(const Manifest& manifest);

// Appends a run, dropping the oldest beyond kRunsKept.
void add_run(Manifest& manifest, RunRecord run);

// Seconds since 1970 as "2024-05-01T10:00:00Z".
std::string utc_text(std::int64_t unix_seconds);

}  // namespace hostlink::sync
