// The device's flash as a file tree: listings cached briefly, files fetched whole into a cache
// folder on open and sent back whole when a written file is closed. Every operation returns 0 (or
// a byte count) or a negative errno, as the file-system layer hands them on.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

namespace hostlink::mount {

// Listings are used again for this long; a change made through the mount refreshes them at once.
inline constexpr std::chrono::seconds kListingFresh{2};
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

// The permission bits a node is shown with: the device knows only "read-only" or not.
mode_t mode_of(const NodeInfo& node);

class FlashView {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Logger = std::function<void(const std::string&)>;

    FlashView(LinkSession& session, std::string cache_root, Logger log, Clock clock);
    FlashView(const FlashView&) = delete;
    FlashView& operator=(const FlashView&) = delete;
    ~FlashView();

    // Makes this mount's folder under the cache root; 0 or a negative errno.
    int prepare_cache();
    const std::string& cache_folder() const { return cache_folder_; }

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
    int release(std::uint64_t handle);
    int unlink(const std::string& path);
    int make_dir(const std::string& path);
    int remove_dir(const std::string& path);
    int rename(const std::string& from, const std::string& to, unsigned flags);
    int chmod(const std::string& path, mode_t mode);
    int set_times(const std::string& path, const struct timespec times[2], const std::uint64_t* handle);
    // At unmount: removes the cached copies, keeps the data of failed uploads.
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
    struct Listing {
        std::vector<DirEntry> entries;
        std::chrono::steady_clock::time_point fetched;
    };

    // Past the public calls, files and folders go by their device names.
    int stat_device(const std::string& device_name, NodeInfo& out);
    int listing(const std::string& device_dir, std::vector<DirEntry>& out);
    int fetch_listing(const std::string& device_dir, std::vector<DirEntry>& out);
    int find_entry(const std::string& device_name, DirEntry& out);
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
    // The errno of a mount path that has no device name; a character the device cannot hold is logged.
    int refused(const DeviceName& name);

    LinkSession& session_;
    std::string cache_root_;
    std::string cache_folder_;
    Logger log_;
    Clock clock_;
    std::time_t mounted_at_;
    std::mutex mutex_;
    std::map<std::string, Listing> listings_;  // by folded device folder name
    std::uint64_t changes_ = 0;                // counts changes made through the mount
    std::map<std::string, FilePtr> files_;     // by folded device name
    std::map<std::uint64_t, FilePtr> handles_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t next_local_ = 1;
};

}  // namespace hostlink::mount
