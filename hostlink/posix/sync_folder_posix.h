// The backup folder on this computer: its manifest, written atomically; its
// files, put in place whole from a scratch folder inside it; their SHA-256.
// Nothing is followed through a symbolic link: a backup folder holds files
// and folders only, and a link in it must not lead a write outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/sync/manifest.h"
#include "hostlink/sync/sync_device.h"

namespace hostlink::posix {

// A failure of this computer's files: "what: No such file or directory".
sync::CallResult pc_failure(const std::string& what, int error);

struct FileHash {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
};
// The SHA-256 of a regular file, refusing a symbolic link.
sync::CallResult hash_file(const std::string& path, FileHash& out);
// Copies a regular file (refusing a symbolic link) into a new file `to`,
// hashing the bytes as they are copied: out describes the copy, whatever
// happens to `from` afterwards.
sync::CallResult copy_hashed(const std::string& from, const std::string& to, FileHash& out);
// Gives a file the device's date (DOS, local time) as its modification time.
sync::CallResult set_file_date(const std::string& path, std::uint16_t dos_date, std::uint16_t dos_time);

struct ManifestLoad {
    std::optional<sync::Manifest> manifest;  // nullopt: there is none (or it could not be read)
    bool damaged = false;                    // it is there and refused: result.text says why
    sync::CallResult result;
};

class BackupFolder {
public:
    explicit BackupFolder(std::string root) : root_(std::move(root)) {}
    ~BackupFolder();
    BackupFolder(const BackupFolder&) = delete;
    BackupFolder& operator=(const BackupFolder&) = delete;

    const std::string& root() const { return root_; }
    std::string path_of(std::string_view local_path) const;

    ManifestLoad load_manifest() const;
    // Temp file, fsync, rename, fsync of the folder: a crash leaves the old
    // manifest or the new one, never a mix.
    sync::CallResult save_manifest(const sync::Manifest& manifest) const;

    // Makes the backup folder itself when missing (not its parents).
    sync::CallResult make_root() const;
    // Holds the folder for this run until the object goes: two backups into
    // one folder would share its scratch file and lose each other's records.
    sync::CallResult hold();
    // Whether the record's file or folder is in place, as what it is.
    bool holds(const sync::Record& record) const;
    // Whether the record's copy is in place and as the record says: a folder;
    // a file of its size and date (to the device's resolution, where the date
    // is one a calendar has), and with content its SHA-256 too.
    bool holds_whole(const sync::Record& record, bool content) const;
    // Whether local_path holds something that is not what is to be there (a
    // folder, or a regular file), a symbolic link included.
    bool holds_other_kind(std::string_view local_path, bool folder) const;
    // Makes every missing folder of local_path (the path itself included).
    sync::CallResult make_folders(std::string_view local_path) const;

    // The scratch folder a copy is fetched into, emptied of what earlier runs
    // left (a run killed mid-download): call it holding the folder, so that
    // nothing in it belongs to a live run.
    sync::CallResult open_scratch() const;
    std::string scratch_file() const;
    void drop_scratch() const;

    // Renames a file of the scratch folder over local_path and makes that durable.
    sync::CallResult install(const std::string& scratch, std::string_view local_path) const;
    // Renames a file or folder within the backup folder.
    sync::CallResult move(std::string_view from, std::string_view to) const;
    // Moves local_path to a free dated name beside it (sync::set_aside_name);
    // `where` learns it. ENOENT when there is nothing to set aside.
    sync::CallResult set_aside(std::string_view local_path, std::int64_t unix_seconds, std::string& where) const;
    sync::CallResult remove_file(std::string_view local_path) const;
    sync::CallResult remove_folder(std::string_view local_path) const;

private:
    // Every folder above local_path is a real folder (no symbolic link).
    bool parents_are_folders(std::string_view local_path) const;

    std::string root_;
    int held_ = -1;
};

}  // namespace hostlink::posix
