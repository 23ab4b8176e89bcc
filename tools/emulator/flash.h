// The emulated device's flash file system, kept in a host folder.
//
// Device names use backslashes, may be absolute ("\DIR\FILE.TXT") or relative
// to the current directory, and are matched without regard to ASCII case.
// Shift-JIS double-byte characters are kept whole (their second byte may be
// 0x5C). Nothing a name says can reach outside the folder: ".", "..", drive
// letters, forward slashes, control bytes and symbolic links are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace hl::emu {

// Longest name of one path component; room for an 8.3 name with its dot.
inline constexpr std::size_t kMaxComponent = 12;

struct FlashEntry {
    std::string name;  // as stored
    bool is_dir = false;
    uint32_t size = 0;
    uint16_t fat_time = 0;
    uint16_t fat_date = 0;
};

struct FileFacts {
    uint32_t size = 0;
    uint16_t fat_time = 0;
    uint16_t fat_date = 0;
};

class FlashFs {
public:
    explicit FlashFs(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Splits a device name into checked components. Returns status::kOk or the
    // refusal. `wildcards` allows '*' and '?' in the last component.
    static uint16_t split_name(std::string_view name, bool& absolute, std::vector<std::string>& parts,
                               bool wildcards = false);

    // Host path a device name maps to (the name need not exist; its parent
    // must). Refused names give nullopt with the status in *status.
    std::optional<std::filesystem::path> host_path(std::string_view name, uint16_t* status = nullptr) const;

    // Every call returns a status code of status.h.
    uint16_t list(std::string_view path, std::vector<FlashEntry>& out) const;
    uint16_t read_file(std::string_view name, Bytes& data, FileFacts& facts) const;
    // Checks that `name` can be written as a file (new or replacing a file).
    uint16_t check_writable(std::string_view name) const;
    // Creates or replaces the file; a valid FAT date/time pair dates it.
    uint16_t write_file(std::string_view name, std::span<const uint8_t> data,
                        std::optional<std::pair<uint16_t, uint16_t>> fat_time_date = std::nullopt);
    uint16_t copy(std::string_view from, std::string_view to);
    uint16_t rename(std::string_view from, std::string_view to);
    uint16_t remove_file(std::string_view name);
    uint16_t make_dir(std::string_view name);
    uint16_t remove_dir(std::string_view name);
    uint16_t change_dir(std::string_view name);
    uint16_t format();

    // "\" or "\A\B".
    std::string current_dir() const;
    void reset_current_dir() { cwd_.clear(); }
    // Files and directories in the whole flash, the root not counted.
    std::pair<uint32_t, uint32_t> count_entries() const;

    // Fills an empty folder with sample content (see README.md). Returns false
    // and says why when the folder is not empty or cannot be written.
    static bool seed_demo(const std::filesystem::path& root, std::string* error = nullptr);
    // Adds names in the device's own characters (Shift-JIS bytes; see
    // README.md): the file 表.TXT and the folder 日本 with ソフト.TXT in it.
    // Returns false and says why when one cannot be written.
    static bool seed_name_samples(const std::filesystem::path& root, std::string* error = nullptr);

    // FAT time and date of a host time stamp, read as local time, clamped to
    // the FAT range (1980-2107).
    static std::pair<uint16_t, uint16_t> fat_time_date(std::filesystem::file_time_type t);

private:
    struct Resolved {
        std::vector<std::string> parts;  // host names; the last one as given when it does not exist
        std::filesystem::path host;
        bool exists = false;
        bool is_dir = false;
    };
    uint16_t resolve(std::string_view name, Resolved& out, bool wildcards = false) const;
    std::filesystem::path host_of(const std::vector<std::string>& parts) const;
    void fix_cwd();

    std::filesystem::path root_;
    std::vector<std::string> cwd_;  // host names of the current directory's components
};

}  // namespace hl::emu
