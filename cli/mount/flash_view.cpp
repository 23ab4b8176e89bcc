#include "flash_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "device_names.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::mount {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kReadOnlyFileMode = 0444;
constexpr mode_t kDirMode = 0755;

NodeInfo node_of(const DirEntry& entry) {
    NodeInfo node;
    node.name = names::to_local(entry.name);
    node.directory = entry.directory();
    node.read_only = entry.read_only();
    node.size = entry.directory() ? 0 : entry.size;
    node.mtime = entry.mtime();
    return node;
}

bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Cache file names as the mount shows the file: readable, and free of separators.
std::string local_leaf(const std::string& device_name) { return names::to_local(names::basename(device_name)); }

}  // namespace

mode_t mode_of(const NodeInfo& node) {
    if (node.directory) return S_IFDIR | kDirMode;
    return S_IFREG | (node.read_only ? kReadOnlyFileMode : kFileMode);
}

int FlashView::refused(const DeviceName& name) {
    // Said once where a name is made: a lookup of such a name is simply not found.
    if (name.error == EILSEQ) log_(name.problem);
    return -name.error;
}

FlashView::FlashView(LinkSession& session, std::string cache_root, Logger log, Clock clock)
    : session_(session),
      cache_root_(std::move(cache_root)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      mounted_at_(std::time(nullptr)) {}

FlashView::~FlashView() {
    for (auto& [key, file] : files_)
        if (file->fd >= 0) ::close(file->fd);
}

int FlashView::prepare_cache() {
    std::error_code ec;
    std::filesystem::create_directories(cache_root_, ec);
    if (ec) return -ec.value();
    std::string pattern = cache_root_ + "/run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return -errno;
    cache_folder_ = pattern;
    return 0;
}

// ---- listings ----

int FlashView::fetch_listing(const std::string& device_dir, std::vector<DirEntry>& out) {
    std::size_t capacity = kInitialListingEntries;
    for (int attempt = 0; attempt < kMaxListingAttempts; ++attempt) {
        std::vector<std::uint8_t> buffer(capacity * kEntrySize);
        const CallResult result = session_.run([&](DeviceLink& link) { return link.list(device_dir, buffer); });
        if (!result.ok()) return -errno_for(result);
        const auto total = static_cast<std::size_t>(result.rc);
        if (total <= capacity) {
            out = decode_entries(buffer, total);
            return 0;
        }
        capacity = total;  // the folder may still grow meanwhile: then once more
    }
    return -EIO;
}

int FlashView::listing(const std::string& device_dir, std::vector<DirEntry>& out) {
    const std::string key = names::fold_case(device_dir);
    std::uint64_t changes_before = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = listings_.find(key);
        // While a transfer holds the link, an older listing is better than waiting for it.
        if (it != listings_.end() && (clock_() - it->second.fetched < kListingFresh || session_.busy())) {
            out = it->second.entries;
            return 0;
        }
        changes_before = changes_;
    }
    std::vector<DirEntry> entries;
    if (int rc = fetch_listing(device_dir, entries); rc != 0) return rc;
    std::lock_guard lock(mutex_);
    // A change made meanwhile may postdate this listing: it is not kept then.
    if (changes_ == changes_before) listings_[key] = Listing{entries, clock_()};
    out = std::move(entries);
    return 0;
}

void FlashView::forget_listing(const std::string& device_dir) {
    std::lock_guard lock(mutex_);
    ++changes_;
    listings_.erase(names::fold_case(device_dir));
}

void FlashView::forget_tree(const std::string& device_dir) {
    const std::string key = names::fold_case(device_dir);
    std::lock_guard lock(mutex_);
    ++changes_;
    for (auto it = listings_.begin(); it != listings_.end();) {
        if (names::is_within(key, it->first))
            it = listings_.erase(it);
        else
            ++it;
    }
}

int FlashView::find_entry(const std::string& device_name, DirEntry& out) {
    std::vector<DirEntry> entries;
    if (int rc = listing(names::parent(device_name), entries); rc != 0) return rc;
    const std::string leaf = names::basename(device_name);
    const DirEntry* folded = nullptr;
    for (const DirEntry& entry : entries) {
        if (entry.name == leaf) {
            out = entry;
            return 0;
        }
        if (!folded && names::same_name(entry.name, leaf)) folded = &entry;
    }
    if (!folded) return -ENOENT;
    out = *folded;
    return 0;
}

// ---- cached files ----

FlashView::FilePtr FlashView::cached_file(const std::string& device_name) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(names::fold_case(device_name));
    return it == files_.end() ? nullptr : it->second;
}

FlashView::FilePtr FlashView::attach_file(const std::string& device_name) {
    std::lock_guard lock(mutex_);
    FilePtr& slot = files_[names::fold_case(device_name)];
    if (!slot) {
        slot = std::make_shared<CachedFile>();
        slot->device_name = device_name;
        slot->local_path = cache_folder_ + "/" + std::to_string(next_local_++) + "-" + local_leaf(device_name);
    }
    return slot;
}

void FlashView::detach_file(const FilePtr& file) {
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(names::fold_case(file->device_name));
        if (it != files_.end() && it->second == file) files_.erase(it);
        file->attached = false;
    }
    drop_local_if_unused(file);
}

void FlashView::mark_deleted(const FilePtr& file) {
    {
        std::lock_guard lock(mutex_);
        file->deleted = true;
    }
    detach_file(file);
}

void FlashView::drop_local_if_unused(const FilePtr& file) {
    std::lock_guard lock(mutex_);
    if (file->attached || file->opens > 0 || file->kept) return;
    ::unlink(file->local_path.c_str());
}

FlashView::FilePtr FlashView::file_of(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

int FlashView::open_local(const FilePtr& file, bool truncate) {
    std::lock_guard lock(mutex_);
    if (file->fd < 0) {
        file->fd = ::open(file->local_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file->fd < 0) return -errno;
    }
    if (truncate && ::ftruncate(file->fd, 0) != 0) return -errno;
    return 0;
}

// A download puts a new file in place of the old one; handles that are open read the new one too.
void FlashView::reopen_local(const FilePtr& file) {
    std::lock_guard lock(mutex_);
    if (file->fd < 0) return;
    const int fresh = ::open(file->local_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fresh < 0) return;
    ::dup3(fresh, file->fd, O_CLOEXEC);
    ::close(fresh);
}

std::uint64_t FlashView::add_handle(const FilePtr& file) {
    std::lock_guard lock(mutex_);
    ++file->opens;
    const std::uint64_t handle = next_handle_++;
    handles_[handle] = file;
    return handle;
}

int FlashView::fetch_into(const FilePtr& file, const DirEntry& entry) {
    std::string device_name, local_path;
    {
        std::lock_guard lock(mutex_);
        device_name = file->device_name;
        local_path = file->local_path;
    }
    const CallResult result = session_.run([&](DeviceLink& link) { return link.download(device_name, local_path); });
    if (!result.ok()) return -errno_for(result, false);
    reopen_local(file);
    file->fetched = true;
    file->version = entry;
    file->version_known = true;
    file->on_device = true;
    return 0;
}

bool FlashView::local_node(const FilePtr& file, NodeInfo& out) {
    if (!file || (!file->dirty && file->on_device)) return false;
    std::string local_path, device_name;
    {
        std::lock_guard lock(mutex_);
        local_path = file->local_path;
        device_name = file->device_name;
    }
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0) return false;
    out = NodeInfo{};
    out.name = local_leaf(device_name);
    out.size = st.st_size;
    out.mtime = st.st_mtime;
    return true;
}

// ---- reading ----

int FlashView::stat(const std::string& path, NodeInfo& out) {
    const DeviceName name = to_device_name(path, kMaxListName);
    // A name the device cannot hold is on no device; creating it tells why.
    if (name.error == EILSEQ) return -ENOENT;
    if (name.error) return -name.error;
    return stat_device(name.name, out);
}

int FlashView::stat_device(const std::string& device_name, NodeInfo& out) {
    if (device_name == "\\") {
        out = NodeInfo{};
        out.name.push_back('\\');
        out.directory = true;
        out.mtime = mounted_at_;
        return 0;
    }
    if (local_node(cached_file(device_name), out)) return 0;
    DirEntry entry;
    if (int rc = find_entry(device_name, entry); rc != 0) return rc;
    out = node_of(entry);
    return 0;
}

int FlashView::list(const std::string& path, std::vector<NodeInfo>& out) {
    const DeviceName dir = to_device_name(path, kMaxListName);
    if (dir.error) return -dir.error;
    std::vector<DirEntry> entries;
    if (int rc = listing(dir.name, entries); rc != 0) return rc;
    out.clear();
    for (const DirEntry& entry : entries)
        if (names::may_name_local_file(entry.name)) out.push_back(node_of(entry));
    // Files created through the mount that are not on the device yet.
    const std::string folder = names::fold_case(dir.name);
    std::vector<std::pair<std::string, FilePtr>> pending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, file] : files_)
            if (!file->on_device && names::parent(key) == folder) pending.emplace_back(key, file);
    }
    for (const auto& [key, file] : pending) {
        NodeInfo node;
        if (!local_node(file, node)) continue;
        const std::string leaf = names::basename(key);
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const DirEntry& entry) { return names::same_name(entry.name, leaf); });
        if (!listed) out.push_back(node);
    }
    return 0;
}

int FlashView::open(const std::string& path, int flags, std::uint64_t& handle) {
    const bool for_writing = writable(flags);
    const DeviceName name = to_device_name(path, for_writing ? kMaxCreateName : kMaxListName);
    if (name.error) return -name.error;
    FilePtr file = cached_file(name.name);
    const bool local_only = file && (file->dirty || !file->on_device);
    if (!local_only) {
        DirEntry entry;
        if (int rc = find_entry(name.name, entry); rc != 0) return rc;
        if (entry.directory()) return -EISDIR;
        if (for_writing && entry.read_only()) return -EACCES;
        file = attach_file(name.name);
        std::lock_guard file_lock(file->mutex);
        const bool truncate = for_writing && (flags & O_TRUNC);
        if (truncate) {
            if (int rc = open_local(file, true); rc != 0) return rc;
            file->fetched = true;
            file->version = entry;
            file->on_device = true;
            file->dirty = true;
        } else if (!file->dirty) {
            // A copy uploaded through the mount matches whatever the device lists next.
            if (file->fetched && !file->version_known) {
                file->version = entry;
                file->version_known = true;
            }
            if (!file->fetched || !file->version.same_version(entry)) {
                if (int rc = fetch_into(file, entry); rc != 0) return rc;
            }
        }
    } else if (for_writing && (flags & O_TRUNC)) {
        std::lock_guard file_lock(file->mutex);
        if (int rc = open_local(file, true); rc != 0) return rc;
        file->dirty = true;
    }
    if (int rc = open_local(file, false); rc != 0) return rc;
    handle = add_handle(file);
    return 0;
}

int FlashView::create(const std::string& path, std::uint64_t& handle) {
    const DeviceName name = to_device_name(path, kMaxCreateName);
    if (name.error) return refused(name);
    NodeInfo parent;
    if (int rc = stat_device(names::parent(name.name), parent); rc != 0) return rc;
    if (!parent.directory) return -ENOTDIR;
    FilePtr file = attach_file(name.name);
    std::lock_guard file_lock(file->mutex);
    if (int rc = open_local(file, true); rc != 0) return rc;
    file->fetched = true;
    file->version_known = false;
    file->on_device = false;
    file->dirty = true;
    handle = add_handle(file);
    return 0;
}

long FlashView::read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    const ssize_t n = ::pread(file->fd, buffer, size, offset);
    return n < 0 ? -errno : n;
}

// ---- writing ----

long FlashView::write(std::uint64_t handle, const char* buffer, std::size_t size, off_t offset) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    if (offset + static_cast<std::int64_t>(size) > kMaxFileSize) return -EFBIG;
    const ssize_t n = ::pwrite(file->fd, buffer, size, offset);
    if (n < 0) return -errno;
    file->dirty = true;
    return n;
}

int FlashView::upload(const FilePtr& file) {
    std::lock_guard file_lock(file->mutex);
    // Cleared first: a write that lands while the file travels is sent with the next close.
    if (!file->dirty.exchange(false)) return 0;
    std::string device_name, local_path;
    {
        std::lock_guard lock(mutex_);
        // Deleted through the mount while open: writing to it must not bring it back.
        if (file->deleted) return 0;
        device_name = file->device_name;
        local_path = file->local_path;
    }
    const CallResult result = session_.run([&](DeviceLink& link) { return link.upload(local_path, device_name); });
    forget_listing(names::parent(device_name));
    if (result.ok()) {
        file->on_device = true;
        file->fetched = true;
        file->version_known = false;
        file->kept = false;
        return 0;
    }
    file->kept = true;
    log_("could not send " + names::to_local(device_name) + " to the device (" + session_.link().describe(result.err) +
         "); the data written is kept in " + local_path);
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(names::fold_case(device_name));
        if (it != files_.end() && it->second == file) files_.erase(it);
        file->attached = false;
    }
    return -EIO;
}

int FlashView::flush(std::uint64_t handle) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    return upload(file);
}

int FlashView::release(std::uint64_t handle) {
    FilePtr file;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) return -EBADF;
        file = it->second;
        handles_.erase(it);
        if (--file->opens == 0 && file->fd >= 0) {
            ::close(file->fd);
            file->fd = -1;
        }
    }
    drop_local_if_unused(file);
    return 0;
}

int FlashView::truncate(const std::string& path, off_t size, const std::uint64_t* handle) {
    if (size > kMaxFileSize) return -EFBIG;
    if (size < 0) return -EINVAL;
    std::uint64_t own = 0;
    if (!handle) {
        if (int rc = open(path, size == 0 ? O_RDWR | O_TRUNC : O_RDWR, own); rc != 0) return rc;
    }
    FilePtr file = file_of(handle ? *handle : own);
    int rc = file ? 0 : -EBADF;
    if (rc == 0 && ::ftruncate(file->fd, size) != 0) rc = -errno;
    if (rc == 0) file->dirty = true;
    if (!handle) {
        if (rc == 0) rc = flush(own);
        release(own);
    }
    return rc;
}

int FlashView::set_times(const std::string& path, const struct timespec times[2], const std::uint64_t* handle) {
    std::uint64_t own = 0;
    if (!handle) {
        NodeInfo node;
        if (int rc = stat(path, node); rc != 0) return rc;
        if (node.directory) return -EPERM;  // a folder's date is the device's own business
        if (int rc = open(path, O_RDWR, own); rc != 0) return rc;
    }
    FilePtr file = file_of(handle ? *handle : own);
    int rc = file ? 0 : -EBADF;
    if (rc == 0 && ::futimens(file->fd, times) != 0) rc = -errno;
    // The date reaches the device only with the file itself.
    if (rc == 0) file->dirty = true;
    if (!handle) {
        if (rc == 0) rc = flush(own);
        release(own);
    }
    return rc;
}

// ---- changes ----

int FlashView::unlink(const std::string& path) {
    const DeviceName name = to_device_name(path, kMaxListName);
    if (name.error) return -name.error;
    FilePtr file = cached_file(name.name);
    if (file && !file->on_device) {
        mark_deleted(file);  // never reached the device: nothing to delete there
        return 0;
    }
    DirEntry entry;
    if (int rc = find_entry(name.name, entry); rc != 0) return rc;
    if (entry.directory()) return -EISDIR;
    const CallResult result = session_.run([&](DeviceLink& link) { return link.remove(name.name); });
    forget_listing(names::parent(name.name));
    if (!result.ok()) return -errno_for(result, false);
    if (file) mark_deleted(file);
    return 0;
}

int FlashView::make_dir(const std::string& path) {
    const DeviceName name = to_device_name(path, kMaxCreateName);
    if (name.error) return refused(name);
    const CallResult result = session_.run([&](DeviceLink& link) { return link.make_dir(name.name); });
    forget_listing(names::parent(name.name));
    return result.ok() ? 0 : -errno_for(result);
}

int FlashView::remove_dir(const std::string& path) {
    const DeviceName name = to_device_name(path, kMaxListName);
    if (name.error) return -name.error;
    if (name.name == "\\") return -EBUSY;
    const CallResult result = session_.run([&](DeviceLink& link) { return link.remove_dir(name.name); });
    forget_listing(names::parent(name.name));
    forget_tree(name.name);
    return result.ok() ? 0 : -errno_for(result);
}

int FlashView::rename(const std::string& from, const std::string& to, unsigned flags) {
    constexpr unsigned kNoReplace = 1;        // RENAME_NOREPLACE
    if (flags & ~kNoReplace) return -EINVAL;  // the device cannot swap two names
    const DeviceName source = to_device_name(from, kMaxRenameName);
    if (source.error) return -source.error;
    const DeviceName target = to_device_name(to, kMaxRenameName);
    if (target.error) return refused(target);
    FilePtr pending = cached_file(source.name);
    if (pending && !pending->on_device) {
        // Not on the device yet: it goes there under the new name when it is closed.
        std::lock_guard lock(mutex_);
        files_.erase(names::fold_case(source.name));
        pending->device_name = target.name;
        files_[names::fold_case(target.name)] = pending;
        return 0;
    }
    NodeInfo old_node;
    if (int rc = stat(from, old_node); rc != 0) return rc;
    NodeInfo new_node;
    const bool replaces = !names::same_name(source.name, target.name) && stat(to, new_node) == 0;
    if (replaces) {
        // POSIX rename replaces its target; the device refuses a taken name, so it goes first.
        if (flags & kNoReplace) return -EEXIST;
        if (old_node.directory && !new_node.directory) return -ENOTDIR;
        if (!old_node.directory && new_node.directory) return -EISDIR;
        int rc = old_node.directory ? remove_dir(to) : unlink(to);
        if (rc != 0) return rc;
    }
    const CallResult result = session_.run([&](DeviceLink& link) { return link.rename(source.name, target.name); });
    forget_listing(names::parent(source.name));
    forget_listing(names::parent(target.name));
    forget_tree(source.name);
    if (!result.ok()) return -errno_for(result);
    // Cached copies follow their files.
    std::lock_guard lock(mutex_);
    const std::string old_key = names::fold_case(source.name);
    std::vector<FilePtr> moved;
    for (auto it = files_.begin(); it != files_.end();) {
        if (names::is_within(old_key, it->first)) {
            it->second->device_name = target.name + it->second->device_name.substr(source.name.size());
            moved.push_back(it->second);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    for (const FilePtr& file : moved) files_[names::fold_case(file->device_name)] = file;
    return 0;
}

int FlashView::chmod(const std::string& path, mode_t mode) {
    NodeInfo node;
    if (int rc = stat(path, node); rc != 0) return rc;
    // No command sets attributes: only the mode already shown can be kept.
    return (mode & 07777) == (mode_of(node) & 07777) ? 0 : -EPERM;
}

void FlashView::drop_cache() {
    std::lock_guard lock(mutex_);
    for (auto& [key, file] : files_) {
        if (file->fd >= 0) {
            ::close(file->fd);
            file->fd = -1;
        }
        if (file->dirty) {
            file->kept = true;
            log_("the data written to " + names::to_local(file->device_name) +
                 " never reached the device; it is kept in " + file->local_path);
        }
        if (!file->kept) ::unlink(file->local_path.c_str());
    }
    files_.clear();
    listings_.clear();
    if (!cache_folder_.empty()) ::rmdir(cache_folder_.c_str());  // stays when it keeps data
}

}  // namespace hostlink::mount
