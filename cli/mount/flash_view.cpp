/*
 * Serves file-system calls from directory listings and whole local copies of files, and sends
 * changes to the device through a session. A path becomes a device name, lookup finds it in a
 * listing, and open downloads the file unless its copy still matches; reads and writes then use
 * the local descriptor. A write marks the file dirty, and flush or the last release uploads it.
 * mutex_ guards the maps, keyed by case-folded names, while a file's own mutex spans its
 * transfers. prepare_cache must succeed before files are opened, and send_pending belongs before
 * drop_cache.
 */
#include "flash_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_folder.h"
#include "device_names.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::mount {

namespace {

constexpr mode_t kFileBits = 0666;
constexpr mode_t kDirBits = 0777;
constexpr mode_t kWriteBits = 0222;
constexpr mode_t kPermissionBits = 07777;
constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
constexpr char kRoot[] = "\\";

NodeInfo node_of(const DirEntry& entry) {
    NodeInfo node;
    node.name = names::to_local(entry.name);
    node.directory = entry.directory();
    node.read_only = entry.read_only();
    // A folder is shown with size 0 whatever its entry says.
    node.size = entry.directory() ? 0 : entry.size;
    node.mtime = entry.mtime;
    return node;
}

// O_TRUNC counts as writing even beside O_RDONLY, since it empties the file: such an open must
// pass the checks for a writer.
bool writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0; }

// Cache file names as the mount shows the file: readable, and free of separators.
std::string local_leaf(const std::string& device_name) { return names::to_local(names::basename(device_name)); }

// A device name as the mount shows it, for log lines: "/LOGS/表.TXT". Converted, the only '\' left
// are separators.
std::string shown(const std::string& device_name) {
    std::string local = names::to_local(device_name);
    std::replace(local.begin(), local.end(), '\\', '/');
    return local;
}

// Whether a call may have changed the device: every call that was sent, failed or not.
bool sent(const CallResult& result) { return !result.said; }

std::string describe(const CallResult& result) {
    // A status is named, never explained: its meaning is the device's.
    if (result.refused()) return "device status " + std::to_string(result.device_status());
    return result.text;
}

}  // namespace

// With umask 022 a folder shows 0755 and a file 0666 & ~022 = 0644; a read-only file loses the
// write bits 0222 as well and shows 0444.
mode_t mode_of(const NodeInfo& node, mode_t umask) {
    if (node.directory) return S_IFDIR | (kDirBits & ~umask);
    const mode_t bits = kFileBits & ~umask;
    return S_IFREG | (node.read_only ? bits & ~kWriteBits : bits);
}

// Gives the negative errno of a name that could not be converted. Only a character the device
// cannot hold is logged, as the errno alone would not tell which one it was.
int FlashView::refused(const DeviceName& name) {
    // Said once where a name is made: a lookup of such a name is simply not found.
    if (name.error == EILSEQ) log_(name.problem);
    return -name.error;
}

// Logs the failure and gives the negative errno to return. A result marked said was logged before,
// so an unreachable device does not add a line for each call.
int FlashView::failed(const std::string& what, const CallResult& result) {
    if (!result.said) log_(what + ": " + describe(result));
    return -errno_for(result);
}

FlashView::FlashView(LinkSession& session, std::string cache_root, Logger log, MountSettings settings)
    : session_(session),
      cache_root_(std::move(cache_root)),
      log_(std::move(log)),
      settings_(settings),
      mounted_at_(std::time(nullptr)) {}

// Closes the descriptors of the files still in the map and no more: the local copies and the run's
// folder are removed by drop_cache.
FlashView::~FlashView() {
    for (auto& [key, file] : files_)
        if (file->fd >= 0) ::close(file->fd);
}

int FlashView::prepare_cache() {
    // The root may serve several runs, so it is made private first; mkdtemp then makes a folder
    // for this run alone, and the numbered copies of two mounts cannot collide.
    if (int error = make_private_folder(cache_root_, ::geteuid()); error != 0) return -error;
    std::string pattern = cache_root_ + "/run-XXXXXX";
    // mkdtemp writes the final name into pattern itself, so cache_folder_ is taken from it only
    // after success.
    if (::mkdtemp(pattern.data()) == nullptr) return -errno;
    cache_folder_ = pattern;
    return 0;
}

// ---- listings ----

int FlashView::fetch_listing(const std::string& device_dir, std::vector<DirEntry>& out, std::uint64_t& generation) {
    // A count above the capacity means the listing did not fit, and the next attempt offers
    // exactly that many slots. If 100 are offered and the device reports 300, the second attempt
    // offers 300 and succeeds unless the folder has grown past that.
    std::size_t capacity = kInitialListingEntries;
    for (int attempt = 0; attempt < kMaxListingAttempts; ++attempt) {
        std::vector<hl_entry> buffer(capacity);
        const CallResult result = session_.run([&](DeviceLink& link) {
            // Read inside the call: a value taken before run could belong to a link that was
            // replaced before the listing was asked for.
            generation = session_.generation();  // the link this listing comes over
            return link.list(device_dir, buffer);
        });
        if (!result.ok()) return failed("list " + shown(device_dir), result);
        const auto total = static_cast<std::size_t>(result.count);
        if (total <= capacity) {
            out.clear();
            for (std::size_t i = 0; i < total; ++i) out.push_back(entry_of(buffer[i]));
            return 0;
        }
        capacity = total;  // the folder may still grow meanwhile: then once more
    }
    log_("list " + shown(device_dir) + ": the folder kept growing while it was listed");
    return -EIO;
}

// Gives a folder's entries from the cache, or fetches them with mutex_ released, so that a slow
// device call does not hold up those who only need the maps. The caller gets the fetched entries
// even when they may not be cached.
int FlashView::listing(const std::string& device_dir, std::vector<DirEntry>& out) {
    const std::string key = names::fold_case(device_dir);
    std::uint64_t changes_before = 0;
    {
        std::lock_guard lock(mutex_);
        // Over a link made anew, the device may have been changed while it was free.
        if (listed_generation_ != session_.generation()) {
            listings_.clear();
            listed_generation_ = session_.generation();
        }
        // Nothing but the mount changes the device while the mount holds its port.
        if (auto it = listings_.find(key); it != listings_.end()) {
            out = it->second;
            return 0;
        }
        // Compared again after the fetch. If changes_ is 7 here and an upload raises it to 8
        // meanwhile, the entries are returned but not stored.
        changes_before = changes_;
    }
    std::vector<DirEntry> entries;
    std::uint64_t generation = 0;
    if (int rc = fetch_listing(device_dir, entries, generation); rc != 0) return rc;
    // The state may have moved on while the lock was free, so a listing that came over an older
    // link than the one now recorded is not stored either.
    std::lock_guard lock(mutex_);
    // A change made meanwhile may postdate this listing: it is not kept then.
    if (changes_ == changes_before && generation >= listed_generation_) {
        // The fetch itself may have come over a newer link: what the older one listed goes before
        // this listing is stored.
        if (generation > listed_generation_) {
            listings_.clear();
            listed_generation_ = generation;
        }
        listings_[key] = entries;
    }
    out = std::move(entries);
    return 0;
}

// Raising changes_ also keeps a listing that is being fetched right now out of the cache. Erasing
// alone could not, since that listing is not in the map yet.
void FlashView::forget_listing(const std::string& device_dir) {
    std::lock_guard lock(mutex_);
    ++changes_;
    listings_.erase(names::fold_case(device_dir));
}

// For a folder that was removed or renamed: its own listing and those below it are keyed by paths
// that no longer hold, and a folder made later under the old name must not inherit them.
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

// Resolves a name from listings, parents first. For \A\B\C.TXT it looks for \A in the root, for \B
// in \A, then for the file in \A\B. A step that is missing or is no folder ends the search with
// ENOENT or ENOTDIR before anything below it is listed.
int FlashView::lookup(const std::string& device_name, DirEntry& out) {
    if (device_name == kRoot) {
        out = DirEntry{};
        out.attributes = HL_ATTR_DIRECTORY;
        // No listing holds an entry for the root, so the time the mount began stands in for its
        // date.
        out.mtime = mounted_at_;
        return 0;
    }
    const std::string folder = names::parent(device_name);
    if (folder != kRoot) {
        DirEntry above;
        if (int rc = lookup(folder, above); rc != 0) return rc;
        if (!above.directory()) return -ENOTDIR;
    }
    std::vector<DirEntry> entries;
    if (int rc = listing(folder, entries); rc != 0) return rc;
    const std::string leaf = names::basename(device_name);
    // An exact match wins over one that differs in case only. With Log.txt and LOG.TXT both listed
    // in that order, asking for LOG.TXT passes over the first, remembers it, and returns the
    // second.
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

// Drops the folder's cached listing first, so that the answer comes from the device as it is now.
// Callers use it after a repeated call, whose error may only mean that the first sending had
// already done the work.
int FlashView::relisted(const std::string& device_name, DirEntry& out) {
    forget_listing(names::parent(device_name));
    return lookup(device_name, out);
}

// A folder the device lists as empty may still have files here that were not sent yet. The
// folder's own key does not count as inside.
bool FlashView::has_pending_within(const std::string& device_dir) {
    const std::string key = names::fold_case(device_dir);
    std::lock_guard lock(mutex_);
    return std::any_of(files_.begin(), files_.end(), [&](const auto& item) {
        return !item.second->on_device && item.first != key && names::is_within(key, item.first);
    });
}

// ---- cached files ----

FlashView::FilePtr FlashView::cached_file(const std::string& device_name) {
    // The pointer shares ownership, so the file stays valid for the caller even if another call
    // takes it out of the map.
    std::lock_guard lock(mutex_);
    auto it = files_.find(names::fold_case(device_name));
    return it == files_.end() ? nullptr : it->second;
}

// Finds or makes the file for a name. The folded key lets two spellings of a name share one copy.
// Making it only settles the local path: nothing is on disk until a download or open_local.
FlashView::FilePtr FlashView::attach_file(const std::string& device_name) {
    std::lock_guard lock(mutex_);
    FilePtr& slot = files_[names::fold_case(device_name)];
    if (!slot) {
        slot = std::make_shared<CachedFile>();
        slot->device_name = device_name;
        // The number keeps equal leaves apart: LOG.TXT from two folders may become 3-LOG.TXT and
        // 4-LOG.TXT.
        slot->local_path = cache_folder_ + "/" + std::to_string(next_local_++) + "-" + local_leaf(device_name);
    }
    return slot;
}

// Takes the file out of the map while open handles go on using it. Its local copy goes at once
// when no handle is open, else with the last release.
void FlashView::detach_file(const FilePtr& file) {
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(names::fold_case(file->device_name));
        // Another file may have taken the name since, so the slot is erased only if it still holds
        // this one.
        if (it != files_.end() && it->second == file) files_.erase(it);
        file->attached = false;
    }
    drop_local_if_unused(file);
}

// The flag is set before the file is detached, so that an upload from a handle still open finds it
// and sends nothing.
void FlashView::mark_deleted(const FilePtr& file) {
    {
        std::lock_guard lock(mutex_);
        file->deleted = true;
    }
    detach_file(file);
}

// The local copy may go only when the map no longer holds the file, no handle is open and it is
// not marked as kept for its unsent data.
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

// The handles of a file share one descriptor, opened on first use. Reads and writes carry their
// own offsets, so sharing it mixes up no positions. It is opened for reading and writing even for
// a reader, as a writer may join later.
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
    // With no descriptor open there is nothing to swap: open_local will find the new file by its
    // path.
    if (file->fd < 0) return;
    // The old descriptor still refers to the file that was replaced. dup2 puts the new one behind
    // the same number, so file->fd stays valid for reads that run without the lock.
    const int fresh = ::open(file->local_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fresh < 0) return;
    // dup2 and then close-on-exec rather than dup3, which macOS lacks; the mount starts no programs.
    if (::dup2(fresh, file->fd) >= 0) ::fcntl(file->fd, F_SETFD, FD_CLOEXEC);
    ::close(fresh);
}

// The count tells release which handle is the last. The map holds the file by shared pointer,
// which keeps it alive after it has left files_.
std::uint64_t FlashView::add_handle(const FilePtr& file) {
    std::lock_guard lock(mutex_);
    ++file->opens;
    const std::uint64_t handle = next_handle_++;
    handles_[handle] = file;
    return handle;
}

// The caller holds the file's mutex, so two downloads cannot write the same copy at once. The
// names are copied under mutex_, as a rename may change them, and that lock is let go before the
// long device call.
int FlashView::fetch_into(const FilePtr& file, const DirEntry& entry) {
    std::string device_name, local_path;
    {
        std::lock_guard lock(mutex_);
        device_name = file->device_name;
        local_path = file->local_path;
    }
    const CallResult result = session_.run([&](DeviceLink& link) { return link.download(device_name, local_path); });
    if (!result.ok()) return failed("read " + shown(device_name), result);
    reopen_local(file);
    // The state changes only after a complete download. After a failure the version is as it was,
    // so the next open finds a mismatch and tries again.
    file->fetched = true;
    file->version = entry;
    file->version_known = true;
    file->on_device = true;
    return 0;
}

// True when the local copy, not the device's listing, tells size and date: for a file with unsent
// data or one the device does not have yet. Otherwise, or when the copy cannot be examined, it is
// false and stat_device turns to the listing.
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

// Unsent data comes first: when a file listed with 200 bytes has grown to 500 through the mount,
// the answer is 500 before the upload as well.
int FlashView::stat_device(const std::string& device_name, NodeInfo& out) {
    if (local_node(cached_file(device_name), out)) return 0;
    DirEntry entry;
    if (int rc = lookup(device_name, entry); rc != 0) return rc;
    out = node_of(entry);
    // lookup gives the root an entry without a name.
    if (device_name == kRoot) out.name = kRoot;
    return 0;
}

int FlashView::list(const std::string& path, std::vector<NodeInfo>& out) {
    const DeviceName dir = to_device_name(path, kMaxListName);
    if (dir.error) return -dir.error;
    DirEntry self;
    if (int rc = lookup(dir.name, self); rc != 0) return rc;
    if (!self.directory()) return -ENOTDIR;
    std::vector<DirEntry> entries;
    if (int rc = listing(dir.name, entries); rc != 0) return rc;
    out.clear();
    // An entry whose name could not stand as a local file name is left out here, yet remove_dir
    // still counts it, since it looks at the full listing.
    for (const DirEntry& entry : entries)
        if (names::may_name_local_file(entry.name)) out.push_back(node_of(entry));
    // Files created through the mount that are not on the device yet.
    const std::string folder = names::fold_case(dir.name);
    // Gathered under the lock and examined after it, because local_node takes mutex_ itself.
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
        // A name that is both listed and pending is shown once, with what the device lists.
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const DirEntry& entry) { return names::same_name(entry.name, leaf); });
        if (!listed) out.push_back(node);
    }
    return 0;
}

// Unsent local data is opened as it is, since a download would overwrite it. Otherwise the listing
// decides: the file must exist, be no folder and, for a writer, not be read-only. Its copy is then
// emptied, used as it is or downloaded anew.
int FlashView::open(const std::string& path, int flags, std::uint64_t& handle) {
    const bool for_writing = writable(flags);
    if (for_writing && settings_.read_only) return -EROFS;
    // A writer's name must also fit an upload, so the tighter limit holds: a name of 80 bytes can
    // be opened for reading, while opening it for writing gives ENAMETOOLONG.
    const DeviceName name = to_device_name(path, for_writing ? kMaxCreateName : kMaxListName);
    if (name.error) return -name.error;
    FilePtr file = cached_file(name.name);
    const bool local_only = file && (file->dirty || !file->on_device);
    if (!local_only) {
        DirEntry entry;
        if (int rc = lookup(name.name, entry); rc != 0) return rc;
        if (entry.directory()) return -EISDIR;
        if (for_writing && entry.read_only()) return -EACCES;
        file = attach_file(name.name);
        std::lock_guard file_lock(file->mutex);
        file->on_device = true;  // listed there, whether or not it is fetched yet
        const bool truncate = for_writing && (flags & O_TRUNC);
        // Contents about to be thrown away are not downloaded. The dirty mark sends the empty file
        // at the next flush even if nothing is written.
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
            // The file's mutex is held here, so of two openers with the same listing the second
            // finds the first one's download and skips its own.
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
    // Added last, so that a failure on the way leaves no open count behind.
    handle = add_handle(file);
    return 0;
}

// The device hears nothing of the new file yet: it exists here alone until flush or release
// uploads it, and on_device = false makes stat, list and unlink treat it that way.
int FlashView::create(const std::string& path, std::uint64_t& handle) {
    if (settings_.read_only) return -EROFS;
    const DeviceName name = to_device_name(path, kMaxCreateName);
    if (name.error) return refused(name);
    NodeInfo parent;
    // The folder is checked now, before data is written that could not be sent.
    if (int rc = stat_device(names::parent(name.name), parent); rc != 0) return rc;
    if (!parent.directory) return -ENOTDIR;
    FilePtr file = attach_file(name.name);
    std::lock_guard file_lock(file->mutex);
    if (int rc = open_local(file, true); rc != 0) return rc;
    file->fetched = true;
    // The device has given no date for it yet; the first open after the upload takes over the one
    // it lists.
    file->version_known = false;
    file->on_device = false;
    file->dirty = true;
    handle = add_handle(file);
    return 0;
}

long FlashView::read(std::uint64_t handle, char* buffer, std::size_t size, off_t offset) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    // The whole file was made available locally by open or create, so reading asks nothing of the
    // device. At or past the end pread gives 0.
    const ssize_t n = ::pread(file->fd, buffer, size, offset);
    return n < 0 ? -errno : n;
}

// ---- writing ----

long FlashView::write(std::uint64_t handle, const char* buffer, std::size_t size, off_t offset) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    // What counts is where the write ends: one byte at offset kMaxFileSize - 1 still fits, one
    // byte at kMaxFileSize is refused.
    if (offset + static_cast<std::int64_t>(size) > kMaxFileSize) return -EFBIG;
    const ssize_t n = ::pwrite(file->fd, buffer, size, offset);
    if (n < 0) return -errno;
    // Set after the bytes are in the file. Set before, it could be cleared by an upload that
    // travels without them, and they would not be sent later.
    file->dirty = true;
    return n;
}

// Sends the copy if it holds unsent data. Success ties it to the device, a cancel by the unmount
// leaves it dirty for another attempt, and any other failure keeps the data on disk and frees the
// name.
int FlashView::upload(const FilePtr& file) {
    std::lock_guard file_lock(file->mutex);
    // Cleared first: a write that lands while the file travels is sent with the next flush or release.
    if (!file->dirty.exchange(false)) return 0;
    std::string device_name, local_path;
    {
        std::lock_guard lock(mutex_);
        // Deleted through the mount while open: writing to it must not bring it back.
        if (file->deleted) return 0;
        device_name = file->device_name;
        local_path = file->local_path;
    }
    // mutex_ is free while the file travels, so calls that only need the maps go on; the file's
    // own mutex stays held, so no download replaces the copy under the transfer.
    const CallResult result = session_.run([&](DeviceLink& link) { return link.upload(local_path, device_name); });
    // A failed upload may have changed the folder too, so its listing is dropped unless nothing
    // was sent.
    if (sent(result)) forget_listing(names::parent(device_name));
    if (result.ok()) {
        file->on_device = true;
        file->fetched = true;
        file->version_known = false;
        file->kept = false;
        return 0;
    }
    if (result.code == HL_E_CANCELLED && session_.stopping()) {
        file->dirty = true;  // stopped by the unmount, whose last attempt sends it
        return -EINTR;
    }
    // Keeps the last release from deleting the only copy of the data. A later upload that succeeds
    // clears it again.
    file->kept = true;
    if (!result.said)
        log_("could not send " + shown(device_name) + " to the device (" + describe(result) +
             "); the data written is kept in " + local_path);
    else
        log_("the data written to " + shown(device_name) + " is kept in " + local_path);
    {
        // Once out of the map, the name shows the device's file again. Handles open now stay on
        // this copy, and a further write through one of them is tried again at the next flush.
        std::lock_guard lock(mutex_);
        auto it = files_.find(names::fold_case(device_name));
        if (it != files_.end() && it->second == file) files_.erase(it);
        file->attached = false;
    }
    return -EIO;
}

// With nothing written since the last upload this returns 0 and asks nothing of the device.
int FlashView::flush(std::uint64_t handle) {
    FilePtr file = file_of(handle);
    if (!file) return -EBADF;
    return upload(file);
}

// Ends one handle. The last one also sends what is unsent, closes the shared descriptor and drops
// a copy no longer needed. The handle is gone even when the upload fails, and the caller gets that
// errno.
int FlashView::release(std::uint64_t handle) {
    FilePtr file;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) return -EBADF;
        file = it->second;
        handles_.erase(it);
        last = --file->opens == 0;
    }
    // Pages of a shared mapping written back after close() arrive as writes with no flush after them.
    const int rc = last ? upload(file) : 0;
    {
        std::lock_guard lock(mutex_);
        // Looked at again, since another open may have taken up the file during the upload and
        // then needs the descriptor.
        if (file->opens == 0 && file->fd >= 0) {
            ::close(file->fd);
            // Makes open_local open the copy again by its path for the next handle.
            file->fd = -1;
        }
    }
    drop_local_if_unused(file);
    return rc;
}

// With a handle, the new size stays local until that handle is flushed or released. Without one,
// the file is opened, resized, flushed and released here, so the device is brought up to date
// before the return.
int FlashView::truncate(const std::string& path, off_t size, const std::uint64_t* handle) {
    if (settings_.read_only) return -EROFS;
    if (size > kMaxFileSize) return -EFBIG;
    if (size < 0) return -EINVAL;
    std::uint64_t own = 0;
    if (!handle) {
        // Size 0 goes through O_TRUNC, which spares the download: cutting a file to 10 bytes needs
        // its contents, cutting it to 0 does not.
        if (int rc = open(path, size == 0 ? O_RDWR | O_TRUNC : O_RDWR, own); rc != 0) return rc;
    }
    FilePtr file = file_of(handle ? *handle : own);
    int rc = file ? 0 : -EBADF;
    if (rc == 0 && ::ftruncate(file->fd, size) != 0) rc = -errno;
    if (rc == 0) file->dirty = true;
    if (!handle) {
        if (rc == 0) rc = flush(own);
        // Released after a failure as well, or the open count would stay raised and the copy would
        // not be dropped.
        release(own);
    }
    return rc;
}

// The times are set on the local copy and travel with an upload. Without a handle, a change of
// date therefore costs a whole upload, and a download before it when no current copy is here.
int FlashView::set_times(const std::string& path, const struct timespec times[2], const std::uint64_t* handle) {
    if (settings_.read_only) return -EROFS;
    std::uint64_t own = 0;
    if (!handle) {
        NodeInfo node;
        if (int rc = stat(path, node); rc != 0) return rc;
        // A folder's date is the device's own business.
        if (node.directory) return settings_.quiet ? 0 : -EPERM;
        // With both times omitted there is nothing to change, so the file is neither opened nor
        // sent.
        if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return 0;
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
    if (settings_.read_only) return -EROFS;
    const DeviceName name = to_device_name(path, kMaxListName);
    if (name.error) return -name.error;
    FilePtr file = cached_file(name.name);
    if (file && !file->on_device) {
        mark_deleted(file);  // never reached the device: nothing to delete there
        return 0;
    }
    DirEntry entry;
    if (int rc = lookup(name.name, entry); rc != 0) return rc;
    if (entry.directory()) return -EISDIR;
    const CallResult result = session_.run([&](DeviceLink& link) { return link.remove(name.name); });
    if (sent(result)) forget_listing(names::parent(name.name));
    // Sent again over a new link, it may have been done the first time.
    const bool done = result.ok() || (result.repeated && relisted(name.name, entry) == -ENOENT);
    if (!done) return failed("delete " + shown(name.name), result);
    // Only once the device has deleted it: after a failure the cached file stays in use, with any
    // unsent data.
    if (file) mark_deleted(file);
    return 0;
}

int FlashView::make_dir(const std::string& path) {
    if (settings_.read_only) return -EROFS;
    const DeviceName name = to_device_name(path, kMaxCreateName);
    if (name.error) return refused(name);
    NodeInfo node;
    if (int rc = stat_device(names::parent(name.name), node); rc != 0) return rc;
    if (!node.directory) return -ENOTDIR;
    // Asked here because a refusal by the device would come out as EIO. A file not sent yet counts
    // as taking the name too.
    if (stat_device(name.name, node) == 0) return -EEXIST;
    const CallResult result = session_.run([&](DeviceLink& link) { return link.make_dir(name.name); });
    if (sent(result)) forget_listing(names::parent(name.name));
    DirEntry made;
    // After a repeat, the error may come from the folder that the first sending made. Finding a
    // folder under the name counts as success, finding a file does not.
    const bool done = result.ok() || (result.repeated && relisted(name.name, made) == 0 && made.directory());
    return done ? 0 : failed("make folder " + shown(name.name), result);
}

int FlashView::remove_dir(const std::string& path) {
    if (settings_.read_only) return -EROFS;
    const DeviceName name = to_device_name(path, kMaxListName);
    if (name.error) return -name.error;
    if (name.name == kRoot) return -EBUSY;
    DirEntry entry;
    if (int rc = lookup(name.name, entry); rc != 0) return rc;
    if (!entry.directory()) return -ENOTDIR;
    std::vector<DirEntry> inside;
    if (int rc = listing(name.name, inside); rc != 0) return rc;
    // Checked before the device is asked, since its refusal would be reported as EIO and it cannot
    // know of files that were not sent yet.
    if (!inside.empty() || has_pending_within(name.name)) return -ENOTEMPTY;
    const CallResult result = session_.run([&](DeviceLink& link) { return link.remove_dir(name.name); });
    if (sent(result)) {
        forget_listing(names::parent(name.name));
        forget_tree(name.name);
    }
    const bool done = result.ok() || (result.repeated && relisted(name.name, entry) == -ENOENT);
    return done ? 0 : failed("remove folder " + shown(name.name), result);
}

// POSIX rename replaces its target; the device refuses a name that is taken, so it goes first.
int FlashView::replace_target(const std::string& to, const NodeInfo& source, const NodeInfo& target,
                              const std::string& target_name, unsigned flags) {
    // What can refuse the rename here is tested before the target is deleted, since that cannot be
    // undone.
    if (flags & kNoReplace) return -EEXIST;
    if (source.directory && !target.directory) return -ENOTDIR;
    if (!source.directory && target.directory) return -EISDIR;
    if (target.directory) {
        std::vector<DirEntry> inside;
        if (int rc = listing(target_name, inside); rc != 0) return rc;
        if (!inside.empty() || has_pending_within(target_name)) return -ENOTEMPTY;
        return remove_dir(to);
    }
    return unlink(to);
}

// Lets the local copies follow a rename on the device, so that open handles upload to the new
// place. With \A renamed to \B, the copy of \A\X.TXT keeps what follows the first two bytes,
// \X.TXT, and becomes \B\X.TXT.
void FlashView::move_cached_files(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    const std::string old_key = names::fold_case(from);
    std::vector<FilePtr> moved;
    for (auto it = files_.begin(); it != files_.end();) {
        if (names::is_within(old_key, it->first)) {
            it->second->device_name = to + it->second->device_name.substr(from.size());
            // Put back only after the loop: inserted at once, a file could be met again in the
            // same pass, and a change of case even gives the same key.
            moved.push_back(it->second);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    for (const FilePtr& file : moved) files_[names::fold_case(file->device_name)] = file;
}

// A file not sent yet changes its name here alone. Otherwise the target is checked and cleared,
// the device renames, the listings it affects are dropped, and the cached files move last.
int FlashView::rename(const std::string& from, const std::string& to, unsigned flags) {
    if (flags & ~kNoReplace) return -EINVAL;  // the device cannot swap two names
    if (settings_.read_only) return -EROFS;
    const DeviceName source = to_device_name(from, kMaxRenameName);
    if (source.error) return -source.error;
    const DeviceName target = to_device_name(to, kMaxRenameName);
    if (target.error) return refused(target);
    FilePtr pending = cached_file(source.name);
    if (pending && !pending->on_device) {
        // Not on the device yet: it goes there under the new name when it is sent.
        std::lock_guard lock(mutex_);
        files_.erase(names::fold_case(source.name));
        pending->device_name = target.name;
        files_[names::fold_case(target.name)] = pending;
        return 0;
    }
    NodeInfo old_node;
    if (int rc = stat_device(source.name, old_node); rc != 0) return rc;
    if (source.name == target.name) return 0;
    // Without this test a change of case would find the source itself under the target's name and
    // delete it.
    if (!names::same_name(source.name, target.name)) {  // else a change of case only
        NodeInfo folder;
        if (int rc = stat_device(names::parent(target.name), folder); rc != 0) return rc;
        if (!folder.directory) return -ENOTDIR;
        // A folder cannot move into itself: \A to \A\B is refused before anything on the device is
        // touched.
        if (names::is_within(names::fold_case(source.name), names::fold_case(target.name))) return -EINVAL;
        if (NodeInfo new_node; stat_device(target.name, new_node) == 0) {
            if (int rc = replace_target(to, old_node, new_node, target.name, flags); rc != 0) return rc;
        }
    }
    const CallResult result = session_.run([&](DeviceLink& link) { return link.rename(source.name, target.name); });
    if (sent(result)) {
        forget_listing(names::parent(source.name));
        forget_listing(names::parent(target.name));
        forget_tree(source.name);
    }
    DirEntry entry;
    // After a repeat, two things must hold: the new name is listed and the old one is gone. In a
    // change of case both are one name, so the first is enough.
    const bool done =
        result.ok() || (result.repeated && relisted(target.name, entry) == 0 &&
                        (names::same_name(source.name, target.name) || relisted(source.name, entry) == -ENOENT));
    if (!done) return failed("rename " + shown(source.name) + " to " + shown(target.name), result);
    // Only after success, so that a failed rename leaves unsent data bound for the old name.
    move_cached_files(source.name, target.name);
    return 0;
}

// Nothing is changed in either case, only accepted or refused. With umask 022, mode 0644 on a
// writable file returns 0, while 0600 gives EPERM unless quiet is set.
int FlashView::chmod(const std::string& path, mode_t mode) {
    if (settings_.read_only) return -EROFS;
    NodeInfo node;
    if (int rc = stat(path, node); rc != 0) return rc;
    // No command sets attributes: only the mode already shown can be kept.
    if ((mode & kPermissionBits) == (mode_of(node, settings_.umask) & kPermissionBits)) return 0;
    return settings_.quiet ? 0 : -EPERM;
}

int FlashView::chown(const std::string& path, uid_t uid, gid_t gid) {
    if (settings_.read_only) return -EROFS;
    NodeInfo node;
    if (int rc = stat(path, node); rc != 0) return rc;
    // An id of -1 asks for no change, and the ids in the settings are accepted too.
    const bool same_user = uid == static_cast<uid_t>(-1) || uid == settings_.uid;
    const bool same_group = gid == static_cast<gid_t>(-1) || gid == settings_.gid;
    // The || binds tighter than the ?:, so quiet alone is enough for 0.
    return (same_user && same_group) || settings_.quiet ? 0 : -EPERM;
}

// Gathers the files under mutex_ and uploads without it, since upload takes that lock itself and
// may erase from the map. Results are not needed here: a failed upload has either kept its data
// already or left the file dirty for drop_cache.
void FlashView::send_pending() {
    std::vector<FilePtr> pending;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, file] : files_)
            if (file->dirty && !file->deleted) pending.push_back(file);
    }
    for (const FilePtr& file : pending) upload(file);
}

// The end of a mount: descriptors are closed, and copies are deleted unless they hold unsent data.
// Without send_pending before it, that data would stay on this computer only.
void FlashView::drop_cache() {
    std::lock_guard lock(mutex_);
    for (auto& [key, file] : files_) {
        if (file->fd >= 0) {
            ::close(file->fd);
            // A handle released later then does not close the same number a second time.
            file->fd = -1;
        }
        if (file->dirty && !file->deleted) {
            file->kept = true;
            log_("the data written to " + shown(file->device_name) + " never reached the device; it is kept in " +
                 file->local_path);
        }
        if (!file->kept) ::unlink(file->local_path.c_str());
    }
    files_.clear();
    listings_.clear();
    if (!cache_folder_.empty()) ::rmdir(cache_folder_.c_str());  // stays when it keeps data
}

}  // namespace hostlink::mount
