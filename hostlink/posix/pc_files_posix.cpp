#include "hostlink/posix/pc_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>

namespace hostlink::posix {

namespace {

// The set-id bits of a file being replaced are not carried over to a file
// whose contents came from elsewhere.
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kNewFileMode = 0666;
constexpr std::uint64_t kStatBlockBytes = 512;  // st_blocks counts these
// The links followed from a target before giving up, as the kernel does.
constexpr int kMostLinkHops = 40;
// A download's file beside its target: this, the writer's pid, '-', and
// mkostemp's six characters.
constexpr const char* kTempPrefix = ".hostlink-";
constexpr std::size_t kTempRandomChars = 6;

std::atomic<int (*)(int)> g_fsync{nullptr};
std::atomic<int (*)(int)> g_close{nullptr};

int disk_fsync(int fd) {
    const auto call = g_fsync.load();
    return call ? call(fd) : ::fsync(fd);
}

int disk_close(int fd) {
    const auto call = g_close.load();
    return call ? call(fd) : ::close(fd);
}

mode_t current_umask() {
#if defined(__EMSCRIPTEN__)
    // The WebAssembly runtime starts with a mask of 0777 that nobody set, which
    // would make every download unreadable; its file system has one user.
    return 022;
#elif defined(__linux__)
    // Read without changing it: umask() itself can only be read by setting it.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(value);
    }
#endif
    static std::mutex lock;
    std::lock_guard guard(lock);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

struct TargetPath {
    std::string full;
    std::string folder;
};

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's rule for following a link (protected_symlinks): never one in
// a sticky world-writable folder (/tmp) unless it is the user's own or the
// folder owner's. A link we resolve ourselves escapes the kernel's check,
// so the rule is applied here; the kernel says EACCES, and so do we.
bool may_follow(const std::string& link, const struct stat& link_st) {
    struct stat folder {};
    if (::stat(folder_of(link).c_str(), &folder) != 0) return false;
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link_st.st_uid == ::geteuid() || link_st.st_uid == folder.st_uid;
}

// The file a download replaces: the target itself, or the file a symbolic
// link names, one link at a time so that each is checked where it lies. A
// link to nothing is refused, as cp refuses to write through it.
std::optional<std::string> resolve_target(const char* local_path) {
    if (local_path == nullptr || *local_path == '\0') return std::nullopt;
    std::string path(local_path);
    for (int hop = 0; hop <= kMostLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (hop == 0) return path;  // a new file
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) return path;
        if (!may_follow(path, st)) {
            errno = EACCES;
            return std::nullopt;
        }
        std::string next(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), next.data(), next.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= next.size()) return std::nullopt;
        next.resize(static_cast<std::size_t>(n));
        path = next.front() == '/' ? next : folder_of(path) + "/" + next;
    }
    errno = ELOOP;
    return std::nullopt;
}

std::optional<TargetPath> split_target(const std::string& path) {
    TargetPath p{path, "."};
    const std::size_t slash = p.full.rfind('/');
    if (slash == p.full.size() - 1) return std::nullopt;  // names a folder
    if (slash == 0) p.folder = "/";
    if (slash != std::string::npos && slash > 0) p.folder = p.full.substr(0, slash);
    return p;
}

// The replaced file's group stays where the caller may give it (a member of
// that group), and its owner too when the caller may (root).
void keep_owner(int fd, uid_t owner, gid_t group) {
    const uid_t new_owner = ::geteuid() == 0 ? owner : static_cast<uid_t>(-1);
    if (::fchown(fd, new_owner, group) != 0 && new_owner != static_cast<uid_t>(-1)) {
        [[maybe_unused]] const int r = ::fchown(fd, static_cast<uid_t>(-1), group);
    }
}

// ---------------------------------------------------- files beside targets
//
// A download is written to ".hostlink-<pid>-XXXXXX" beside its target, and
// the writer holds an flock on it until it is renamed or removed. A run that
// ends by a signal it catches removes its own; one killed outright
// (SIGKILL, a crash, power loss) leaves it behind. Such a file is stale, and
// the next download into its folder removes it, when nobody holds its lock
// AND no process of this host has its pid. The lock speaks for a writer on
// another host (NFS) or in another pid namespace; the pid for a writer
// between creating the file and locking it. A pid given to some other
// process since only keeps a stale file a little longer.

std::optional<pid_t> temp_writer(const char* name) {
    const std::size_t prefix = std::strlen(kTempPrefix);
    if (std::strncmp(name, kTempPrefix, prefix) != 0) return std::nullopt;
    const char* digits = name + prefix;
    if (std::isdigit(static_cast<unsigned char>(*digits)) == 0) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (errno != 0 || pid <= 0 || *end != '-') return std::nullopt;
    if (std::strlen(end + 1) != kTempRandomChars) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_if_stale(int folder, const char* name) {
    const std::optional<pid_t> writer = temp_writer(name);
    if (!writer || *writer == ::getpid() || !process_gone(*writer)) return;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    struct stat named {};
    // Still the file that was opened when it goes: nobody else's is removed.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
        ::unlinkat(folder, name, 0);
    }
    ::close(fd);
}

// Once per folder and process: a folder that receives many files is not
// read again for each.
bool first_visit(const std::string& folder) {
    static std::mutex lock;
    static std::set<std::string> visited;
    std::lock_guard guard(lock);
    return visited.insert(folder).second;
}

void remove_stale_temp_files(const std::string& folder_path) {
    if (!first_visit(folder_path)) return;
    DIR* folder = ::opendir(folder_path.c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = ::readdir(folder)) remove_if_stale(::dirfd(folder), entry->d_name);
    ::closedir(folder);
}

// The file beside the target, locked; -1 when it cannot be made.
int create_temp_file(const std::string& folder, std::string* path) {
    remove_stale_temp_files(folder);
    *path = folder + "/" + kTempPrefix + std::to_string(::getpid()) + "-" + std::string(kTempRandomChars, 'X');
    const int fd = ::mkostemp(path->data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // Without locks (some network file systems) the pid alone speaks for it.
    [[maybe_unused]] const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    return fd;
}

class PcDownloadFile final : public DownloadFile {
public:
    PcDownloadFile(TargetPath target, std::string temp, int fd, mode_t mode, std::uint64_t replaced_bytes,
                   FileProgress* progress, int* failure_errno)
        : target_(std::move(target)),
          temp_(std::move(temp)),
          fd_(fd),
          lock_fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
          mode_(mode),
          replaced_bytes_(replaced_bytes),
          progress_(progress),
          failure_errno_(failure_errno) {}
    ~PcDownloadFile() override {
        if (!committed_) discard();
        release_lock();
    }
    PcDownloadFile(const PcDownloadFile&) = delete;
    PcDownloadFile& operator=(const PcDownloadFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                note_failure(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            if (progress_) progress_->note_file_bytes(n);
        }
        return true;
    }

    // The file system that will hold the file; the target it replaces
    // counts as free, since its blocks come back when it goes.
    std::optional<DiskSpace> free_space() override {
        struct statvfs fs {};
        if (::statvfs(target_.folder.c_str(), &fs) != 0) return std::nullopt;
        DiskSpace space;
        space.cluster_bytes = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        if (space.cluster_bytes == 0) return std::nullopt;
        space.free_clusters = static_cast<std::uint64_t>(fs.f_bavail) + replaced_bytes_ / space.cluster_bytes;
        return space;
    }

    void set_times(std::uint16_t dos_date, std::uint16_t dos_time) override {
        if (fd_ < 0) return;
        const std::optional<std::time_t> t = time_of_dos(dos_date, dos_time);
        if (!t) return;
        const timespec times[2] = {{*t, 0}, {*t, 0}};
        ::futimens(fd_, times);
    }

    // On disk before it replaces anything. A failure here is a failed
    // download: commit() then refuses.
    void close() override {
        if (fd_ < 0) return;
        if (disk_fsync(fd_) != 0) note_unwritten(errno);
        if (disk_close(fd_) != 0) note_unwritten(errno);
        fd_ = -1;
    }

    bool commit(std::uint8_t attributes) override {
        close();
        const mode_t mode = (attributes & kReadOnlyAttribute) ? (mode_ & ~kWriteBits) : mode_;
        // The mode first: if it is refused, the earlier file is still untouched.
        if (unwritten_ || ::chmod(temp_.c_str(), mode) != 0 || ::rename(temp_.c_str(), target_.full.c_str()) != 0) {
            if (!unwritten_) note_failure(errno);
            discard();
            return false;
        }
        committed_ = true;
        release_lock();
        sync_folder();
        return true;
    }

    void discard() override {
        close();
        if (temp_.empty()) return;
        ::unlink(temp_.c_str());
        temp_.clear();
        release_lock();
    }

private:
    // Why the download fails, for the caller.
    void note_failure(int error) const {
        if (failure_errno_) *failure_errno_ = error;
    }
    void note_unwritten(int error) {
        note_failure(error);
        unwritten_ = true;
    }

    // The file's lock outlives close(): it says "in use" until the file is
    // renamed or removed.
    void release_lock() {
        if (lock_fd_ < 0) return;
        ::close(lock_fd_);
        lock_fd_ = -1;
    }

    // The rename on disk too. The file is in place whatever this reports.
    void sync_folder() const {
        const int folder = ::open(target_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return;
        ::fsync(folder);
        ::close(folder);
    }

    TargetPath target_;
    std::string temp_;
    int fd_;
    int lock_fd_;
    mode_t mode_;
    std::uint64_t replaced_bytes_;
    FileProgress* progress_;
    int* failure_errno_;
    bool committed_ = false;
    bool unwritten_ = false;
};

// A FIFO or a character device (/dev/null, a terminal) takes the bytes as
// they come, as cp writes into one: nothing beside it, nothing to rename,
// no date, and no disk space to run out of.
class StreamDownloadFile final : public DownloadFile {
public:
    StreamDownloadFile(int fd, FileProgress* progress, int* failure_errno)
        : fd_(fd), progress_(progress), failure_errno_(failure_errno) {}
    ~StreamDownloadFile() override { close(); }
    StreamDownloadFile(const StreamDownloadFile&) = delete;
    StreamDownloadFile& operator=(const StreamDownloadFile&) = delete;

    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (failure_errno_) *failure_errno_ = n < 0 ? errno : EIO;
                failed_ = true;
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            if (progress_) progress_->note_file_bytes(n);
        }
        return true;
    }
    // No disk to fill: room for any size, so that nothing is refused for want of it.
    std::optional<DiskSpace> free_space() override { return DiskSpace{1, std::numeric_limits<std::uint64_t>::max()}; }
    void set_times(std::uint16_t, std::uint16_t) override {}
    void close() override {
        if (fd_ < 0) return;
        if (::close(fd_) != 0 && errno != EINTR) {
            if (failure_errno_) *failure_errno_ = errno;
            failed_ = true;
        }
        fd_ = -1;
    }
    bool commit(std::uint8_t) override {
        close();
        return !failed_;
    }
    // What was written is gone already; there is no earlier file to keep.
    void discard() override { close(); }

private:
    int fd_;
    FileProgress* progress_;
    int* failure_errno_;
    bool failed_ = false;
};

bool is_stream(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode); }

// Opened without waiting: a FIFO that nobody reads is refused at once (errno
// 0, as for any target that cannot take a download) rather than holding the
// link until a reader comes. Writes wait as usual.
std::unique_ptr<DownloadFile> open_stream(const std::string& path, FileProgress* progress, int* failure_errno) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO) errno = 0;
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<StreamDownloadFile>(fd, progress, failure_errno);
}

class PcUploadFile final : public UploadFile {
public:
    PcUploadFile(int fd, FileProgress* progress) : fd_(fd), progress_(progress) {}
    ~PcUploadFile() override { close(); }
    PcUploadFile(const PcUploadFile&) = delete;
    PcUploadFile& operator=(const PcUploadFile&) = delete;

    // Exactly the announced size: the device has been told it, so a file
    // that changed since is a failure, never a guess on the device.
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        const std::ptrdiff_t got = read_fully(dest, wanted);
        if (got < 0 || static_cast<std::size_t>(got) < wanted) return -1;  // shrunk
        left_ -= static_cast<std::uint64_t>(got);
        if (left_ == 0 && !at_end()) return -1;  // grown
        if (progress_) progress_->note_file_bytes(got);
        return got;
    }

    UploadFacts facts() override {
        UploadFacts f;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return f;
        f.size = static_cast<std::uint64_t>(st.st_size);
        left_ = f.size;
        const DosStamp stamp = dos_of_time(st.st_mtime);
        f.dos_date = stamp.date;
        f.dos_time = stamp.time;
        f.attributes = (st.st_mode & kWriteBits) == 0 ? kReadOnlyAttribute : 0;
        return f;
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    std::ptrdiff_t read_fully(std::uint8_t* dest, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd_, dest + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<std::ptrdiff_t>(got);
    }

    bool at_end() {
        std::uint8_t probe = 0;
        return read_fully(&probe, 1) == 0;
    }

    int fd_;
    FileProgress* progress_;
    std::uint64_t left_ = 0;  // of the size announced
};

}  // namespace

std::optional<std::time_t> time_of_dos(std::uint16_t dos_date, std::uint16_t dos_time) {
    const DosDateTime d = split_dos_date_time(dos_date, dos_time);
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = d.second;
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 58) {
        return std::nullopt;
    }
    const int day = tm.tm_mday;
    const std::time_t t = std::mktime(&tm);
    // mktime moves 31 April to 1 May; such a date is refused, not moved.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return std::nullopt;
    return t;
}

DosStamp dos_of_time(std::time_t t) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    // A leap second is kept as the second before it.
    const auto words = dos_words(
        DosDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59)});
    if (!words) return {};
    return DosStamp{words->date, words->time};
}

void set_disk_calls(const DiskCalls& calls) {
    g_fsync.store(calls.fsync);
    g_close.store(calls.close);
}

std::unique_ptr<DownloadFile> create_pc_download_file(const char* local_path, FileProgress* progress,
                                                      int* failure_errno) {
    const std::optional<std::string> resolved = resolve_target(local_path);
    const std::optional<TargetPath> target = resolved ? split_target(*resolved) : std::nullopt;
    if (!target) return nullptr;

    mode_t mode = kNewFileMode & ~current_umask();
    std::optional<uid_t> owner;
    std::optional<gid_t> group;
    std::uint64_t replaced_bytes = 0;
    struct stat st {};
    if (::stat(target->full.c_str(), &st) == 0) {
        if (is_stream(st)) return open_stream(target->full, progress, failure_errno);
        // The target must be replaceable now, not only when the transfer is
        // over; a read-only file is refused also to a process that could
        // write it anyway (root), as Windows refuses it to everyone.
        if (!S_ISREG(st.st_mode) || (st.st_mode & kWriteBits) == 0) return nullptr;
        if (::access(target->full.c_str(), W_OK) != 0) return nullptr;
        mode = st.st_mode & 07777 & ~kSetIdBits;
        owner = st.st_uid;
        group = st.st_gid;
        // Blocks shared with another name do not come free.
        if (st.st_nlink == 1) replaced_bytes = static_cast<std::uint64_t>(st.st_blocks) * kStatBlockBytes;
    } else if (errno != ENOENT) {
        return nullptr;
    }

    std::string temp;
    const int fd = create_temp_file(target->folder, &temp);
    if (fd < 0) return nullptr;
    if (group) keep_owner(fd, *owner, *group);
    return std::make_unique<PcDownloadFile>(*target, std::move(temp), fd, mode, replaced_bytes, progress,
                                            failure_errno);
}

bool is_stream_target(const char* local_path) {
    struct stat st {};
    return local_path != nullptr && ::stat(local_path, &st) == 0 && is_stream(st);
}

bool write_pc_file(const char* local_path, std::span<const std::uint8_t> bytes) {
    int failure = 0;
    errno = 0;
    std::unique_ptr<DownloadFile> file = create_pc_download_file(local_path, nullptr, &failure);
    if (!file) return false;
    if (file->write(bytes) && file->commit(0)) return true;
    file.reset();  // its clean-up moves errno
    errno = failure;
    return false;
}

std::unique_ptr<UploadFile> open_pc_upload_file(const char* local_path, FileProgress* progress) {
    if (local_path == nullptr || *local_path == '\0') return nullptr;
    // Non-blocking until it is known to be a regular file: opening a FIFO
    // would otherwise wait for a writer.
    const int fd = ::open(local_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PcUploadFile>(fd, progress);
}

}  // namespace hostlink::posix
