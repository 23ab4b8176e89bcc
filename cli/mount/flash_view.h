// The device's flash as a file tree: listings kept until the mount changes something, files
// fetched whole into a cache folder on open and sent back whole when a written file is flushed or
// released. Every operation returns 0 (or a byte count) or a negative errno, as the file-system
// layer hands them on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_names.h"
#include "dir_entry.h"
#include "link_session.h"
#include "mount_options.h"

namespace hostlink::mount {

// A listing starts with room for this many entries and grows to the device's total.
inline constexpr std::size_t kInitialListingEntries = 64;
inline constexpr int kMaxListingAttempts = 4;
// The size travels as a signed 32-bit number.
inline constexpr std::int64_t kMaxFileSize = 0x7FFFFFFF;

struct NodeInfo {
    std::string name;  // as the mount shows it (UTF-8)
    bool directory = false;
    bool read_only = false;
    std::int64_t size = 0;
    std::time_t mtime = 0;
};

// The mode a node is shown with: the device knows only "read-only" or not, and no execute bits.
mode_t mode_of(const NodeInfo& node, mode_t umask = kDefaultUmask);

class FlashView {
public:
    using Logger = std::function<void(const std::string&)>;

    FlashView(LinkSession& session, std::string cache_root, Logger log, MountSettings settings = {});
    FlashView(const FlashView&) = delete;
    FlashView& operator=(const FlashView&) = delete;
    ~FlashView();

    // Makes the cache root private to its user and this mount's folder in it; 0 or a negative errno.
    int prepare_cache();
    const std::string& cache_folder() const { return cache_folder_; }
    const MountSettings& settings() const { return settings_; }

    int stat(const std::string& path, NodeInfo& out);
    int list(const std::string& path, std::vector<NodeInfo>& out);
    int open(const std::string& path, int flags, std::uint64_t& handle);
    int create(const std::string& path, std::uint64_t& handle);
    long read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset);
    long write(std::uint64_t handle, const char* buffer, std::size_t size, off_t offset);
    // handle may be null (truncate by name: the file is sent back at once).
    int truncate(const std::string& path, off_t size, const std::uint64_t* handle);
    // Sends a written file to the device; -EIO when that fails (the data stays in the cache).
    int flush(std::uint64_t handle);
    // The last release of a file sends what was written since the last flush.
    int release(std::uint64_t handle);
    int unlink(const std::string& path);
    int make_dir(const std::string& path);
    int remove_dir(const std::string& path);
    int rename(const std::string& from, const std::string& to, unsigned flags);
    int chmod(const std::string& path, mode_t mode);
    int chown(const std::string& path, uid_t uid, gid_t gid);
    int set_times(const std::string& path, const struct timespec times[2], const std::uint64_t* handle);
    // At unmount: one last attempt to send what was written and has not reached the device.
    void send_pending();
    // At unmount: removes the cached copies, keeps the data that never reached the device.
    void drop_cache();

private:
    struct CachedFile {
        std::mutex mutex;  // one fetch or upload of this file at a time
        // Guarded by FlashView::mutex_.
        std::string device_name;
        std::string local_path;
        int fd = -1;
        int opens = 0;
        bool attached = true;  // still the cache's copy of device_name
        bool deleted = false;  // removed through the mount while open
        // Guarded by mutex.
        bool fetched = false;
        bool version_known = false;
        DirEntry version;
        // Read without mutex by stat and listings while an upload runs.
        std::atomic<bool> dirty{false};
        std::atomic<bool> on_device{false};
        std::atomic<bool> kept{false};
    };
    using FilePtr = std::shared_ptr<CachedFile>;

    // Past the public calls, files and folders go by their device names.
    int stat_device(const std::string& device_name, NodeInfo& out);
    // The entry of a name from the listings of the folders above it: -ENOENT or -ENOTDIR when they
    // say it is not there, before the device is asked anything about it.
    int lookup(const std::string& device_name, DirEntry& out);
    // lookup() with its folder listed afresh: after a call that may have been carried out before
    // the line dropped.
    int relisted(const std::string& device_name, DirEntry& out);
    int listing(const std::string& device_dir, std::vector<DirEntry>& out);
    int fetch_listing(const std::string& device_dir, std::vector<DirEntry>& out, std::uint64_t& generation);
    bool has_pending_within(const std::string& device_dir);
    void forget_listing(const std::string& device_dir);
    void forget_tree(const std::string& device_dir);
    FilePtr cached_file(const std::string& device_name);
    FilePtr attach_file(const std::string& device_name);
    void detach_file(const FilePtr& file);
    void mark_deleted(const FilePtr& file);
    FilePtr file_of(std::uint64_t handle);
    int open_local(const FilePtr& file, bool truncate);
    void reopen_local(const FilePtr& file);
    std::uint64_t add_handle(const FilePtr& file);
    int fetch_into(const FilePtr& file, const DirEntry& entry);
    int upload(const FilePtr& file);
    bool local_node(const FilePtr& file, NodeInfo& out);
    void drop_local_if_unused(const FilePtr& file);
    int replace_target(const std::string& to, const NodeInfo& source, const NodeInfo& target,
                       const std::string& target_name, unsigned flags);
    void move_cached_files(const std::string& from, const std::string& to);
    // The errno of a mount path that has no device name; a character the device cannot hold is logged.
    int refused(const DeviceName& name);
    // The errno of a failed call, logged with what was asked ("rename /A to /B: device status 7").
    int failed(const std::string& what, const CallResult& result);

    LinkSession& session_;
    std::string cache_root_;
    std::string cache_folder_;
    Logger log_;
    MountSettings settings_;
    std::time_t mounted_at_;
    std::mutex mutex_;
    // Listings by folded device folder name, made over link number listed_generation_.
    std::map<std::string, std::vector<DirEntry>> listings_;
    std::uint64_t listed_generation_ = 0;
    std::uint64_t changes_ = 0;             // counts changes made through the mount
    std::map<std::string, FilePtr> files_;  // by folded device name
    std::map<std::uint64_t, FilePtr> handles_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t next_local_ = 1;
};

}  // namespace hostlink::mount
