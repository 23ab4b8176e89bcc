/*
 * Does the PC side of a backup with POSIX calls and turns each failure into a CallResult that
 * carries errno. A backup makes the root, holds it, and only then loads the manifest and opens the
 * scratch folder, because both are shared with any other run on that root. A fetched file goes
 * through the scratch file, gets its date and digest there, and is renamed into place by install.
 * Paths inside the root are checked with lstat, parent by parent, before anything is renamed or
 * removed, so a symbolic link counts as neither a file nor a folder. Renames are followed by an
 * fsync of the folders they touch.
 */
#include "hostlink/posix/sync_folder_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

// SHA-256 from nettle rather than written here: a slip in a hand-made digest
// would pass every backup as intact, and nettle's is tested and maintained.
#include <nettle/sha2.h>

#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/sync/sync_paths.h"
#include "hostlink/sync/sync_plan.h"

namespace hostlink::posix {

namespace {

// It lies inside the backup folder so that install can rename out of it: rename does not work
// across file systems.
constexpr const char* kScratchFolder = ".hostlink-partial";
constexpr const char* kScratchFile = "download";
constexpr const char* kManifestTemp = ".hostlink-manifest.json.tmp";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxSetAsideTries = 100;  // set-aside names tried for one item in one second
constexpr mode_t kFileMode = 0666;      // less the umask, as any file the user makes
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kPrivateFileMode = 0600;  // a copy outside the backup folder, for this user only

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close() reports what a delayed write failed with.
    int release_and_close() {
        // The number is given up even when close fails, so the destructor cannot close it again
        // after another open has been handed it.
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// High half of each byte first: 0xA7 gives kDigits[10] and kDigits[7], "a7". The letters are lower
// case, and digests are compared as plain strings.
std::string hex_digest(const std::uint8_t* digest, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

// lstat looks at the link itself, so a symbolic link to a folder is not a folder here. A path that
// cannot be examined is of no kind.
bool is_kind(const std::string& path, mode_t kind) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Whether a name is in use, a dangling symbolic link included.
bool is_taken(const std::string& path) {
    struct stat st {};
    // Only ENOENT makes a name free; one that cannot be examined for another reason counts as
    // taken.
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// write may take fewer bytes than it is given, so only what was written is dropped from the front
// and the rest is offered again. An interrupted call has consumed nothing and is simply repeated.
sync::CallResult write_all(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return pc_failure(what, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A rename is durable only once the folder holding the name is synced. EINVAL means that the file
// system cannot sync a folder, which is not held against the run.
sync::CallResult sync_folder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return pc_failure(folder, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return pc_failure(folder, errno);
    return {};
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be opened
// as a folder.
std::string parent_folder(const std::string& path) {
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? std::string(".") : cut == 0 ? std::string("/") : path.substr(0, cut);
}

// A missing file is not a failure: the result is ok, `absent` is set and `out` is left as it was.
// A symbolic link fails the open.
sync::CallResult read_small_file(const std::string& path, std::string& out, bool& absent) {
    absent = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        absent = errno == ENOENT;
        return absent ? sync::CallResult{} : pc_failure(path, errno);
    }
    std::vector<char> chunk(kReadChunk);
    out.clear();
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return pc_failure(path, errno);
        if (n == 0) return {};
        out.append(chunk.data(), static_cast<std::size_t>(n));
        // Reading stops with the first chunk that passes the limit, so a huge file costs at most
        // one chunk of memory beyond it.
        if (out.size() > sync::kMaxManifestBytes) return {};  // the reader refuses it
    }
}

// Hashes a regular file and, given a descriptor, writes its bytes there as
// they are read: one open, so the copy is the bytes hashed.
sync::CallResult hash_and_copy(const std::string& path, int copy_fd, const std::string& copy_name, FileHash& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return pc_failure(path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return pc_failure(path, errno);
    // Asked of the open descriptor, not of the path, so the file judged is the file read.
    if (!S_ISREG(st.st_mode)) return {sync::CallStatus::PcFailed, 0, 0, 0, path + ": not a regular file"};
    sha256_ctx ctx{};
    sha256_init(&ctx);
    std::vector<std::uint8_t> chunk(kReadChunk);
    // The size is the count of bytes hashed, not st_size, so size and digest agree even if the
    // file grows meanwhile.
    out.size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return pc_failure(path, errno);
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        sha256_update(&ctx, got, chunk.data());
        out.size += got;
        if (copy_fd >= 0) {
            const sync::CallResult w =
                write_all(copy_fd, std::string_view(reinterpret_cast<const char*>(chunk.data()), got), copy_name);
            if (!w.ok()) return w;
        }
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    out.sha256 = hex_digest(digest, SHA256_DIGEST_SIZE);
    return {};
}

}  // namespace

// The errno is kept beside the text because callers decide by it: a backup treats ENOENT and
// ENOTDIR as a copy that is not there. Pass errno before any other call can change it.
sync::CallResult pc_failure(const std::string& what, int error) {
    return {sync::CallStatus::PcFailed, 0, 0, error, what + ": " + std::generic_category().message(error)};
}

sync::CallResult hash_file(const std::string& path, FileHash& out) { return hash_and_copy(path, -1, {}, out); }

// O_EXCL makes an existing `to` a failure, so the caller must have removed an earlier copy. After
// a failure part way the incomplete copy stays behind, and removing it is the caller's task too.
sync::CallResult copy_hashed(const std::string& from, const std::string& to, FileHash& out) {
    Fd copy(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (copy.get() < 0) return pc_failure(to, errno);
    sync::CallResult r = hash_and_copy(from, copy.get(), to, out);
    // A close failure counts, but never hides an earlier one, which is nearer the cause.
    if (copy.release_and_close() != 0 && r.ok()) r = pc_failure(to, errno);
    return r;
}

sync::CallResult set_file_date(const std::string& path, std::uint16_t dos_date, std::uint16_t dos_time) {
    const std::optional<std::time_t> t = time_of_dos(dos_date, dos_time);
    if (!t) return {};  // a date no calendar has: the file keeps its own
    // Access time and modification time both get the date, in whole seconds. holds_whole later
    // compares the modification time with the same conversion.
    const timespec times[2] = {{*t, 0}, {*t, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return pc_failure(path, errno);
    return {};
}

BackupFolder::~BackupFolder() {
    if (held_ >= 0) ::close(held_);  // lets the lock go
}

// The lock sits on the open folder itself, so no lock file is left behind and the system drops it
// if the process dies. It does not wait: a second run fails at once. The folder must exist, hence
// make_root first.
sync::CallResult BackupFolder::hold() {
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pc_failure(root_, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return {sync::CallStatus::PcFailed, 0, 0, 0, root_ + ": another backup into it is running"};
        return pc_failure(root_, error);
    }
    held_ = fd;
    return {};
}

std::string BackupFolder::path_of(std::string_view local_path) const { return sync::join_local(root_, local_path); }

// There are four outcomes: read and accepted; not there (result ok, no manifest); not readable
// (result failed); refused by the reader (result failed and damaged set). Callers must look at
// damaged before the result to tell the last two apart.
ManifestLoad BackupFolder::load_manifest() const {
    ManifestLoad load;
    std::string bytes;
    bool absent = false;
    load.result = read_small_file(path_of(sync::kManifestName), bytes, absent);
    if (!load.result.ok() || absent) return load;
    sync::ManifestRead read = sync::read_manifest(bytes);
    if (!read.manifest) {
        load.damaged = true;
        load.result = {sync::CallStatus::PcFailed, 0, 0, 0, path_of(sync::kManifestName) + ": " + read.problem};
        return load;
    }
    load.manifest = std::move(read.manifest);
    return load;
}

sync::CallResult BackupFolder::save_manifest(const sync::Manifest& manifest) const {
    const std::string temp = path_of(kManifestTemp);
    const std::string text = sync::manifest_text(manifest);
    {
        // O_TRUNC without O_EXCL: a temp file left by a killed run is written over instead of
        // blocking every later save.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (fd.get() < 0) return pc_failure(temp, errno);
        sync::CallResult r = write_all(fd.get(), text, temp);
        // Synced before the rename, or a crash could leave the manifest's name on a file whose
        // bytes never reached the disk.
        if (r.ok() && ::fsync(fd.get()) != 0) r = pc_failure(temp, errno);
        if (fd.release_and_close() != 0 && r.ok()) r = pc_failure(temp, errno);
        if (!r.ok()) {
            ::unlink(temp.c_str());
            return r;
        }
    }
    if (::rename(temp.c_str(), path_of(sync::kManifestName).c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return pc_failure(path_of(sync::kManifestName), error);
    }
    // If this fails the new manifest is already in place; only its durability is unconfirmed.
    return sync_folder(root_);
}

sync::CallResult BackupFolder::make_root() const {
    if (::mkdir(root_.c_str(), kFolderMode) == 0 || errno == EEXIST) {
        struct stat st {};
        // stat, not lstat: the backup folder itself may be reached through a symbolic link. Only
        // what lies inside it may not.
        if (::stat(root_.c_str(), &st) != 0) return pc_failure(root_, errno);
        if (!S_ISDIR(st.st_mode)) return pc_failure(root_, ENOTDIR);
        return {};
    }
    return pc_failure(root_, errno);
}

// For "a/b/c" this checks "a" and "a/b" but not "a/b/c", which callers judge themselves. A name
// without a slash has no parents to check and passes.
bool BackupFolder::parents_are_folders(std::string_view local_path) const {
    for (std::size_t cut = local_path.find('/'); cut != std::string_view::npos; cut = local_path.find('/', cut + 1))
        if (!is_kind(path_of(local_path.substr(0, cut)), S_IFDIR)) return false;
    return true;
}

bool BackupFolder::holds(const sync::Record& record) const {
    return parents_are_folders(record.local_path) &&
           is_kind(path_of(record.local_path), record.folder ? S_IFDIR : S_IFREG);
}

bool BackupFolder::holds_other_kind(std::string_view local_path, bool folder) const {
    // False also when nothing is there or a parent is no folder: there is then nothing at this
    // path to move out of the way, and make_folders will create or report what is wrong above it.
    if (!parents_are_folders(local_path)) return false;
    struct stat st {};
    if (::lstat(path_of(local_path).c_str(), &st) != 0) return false;
    return (st.st_mode & S_IFMT) != (folder ? S_IFDIR : S_IFREG);
}

bool BackupFolder::holds_whole(const sync::Record& record, bool content) const {
    if (!holds(record)) return false;
    if (record.folder) return true;
    const std::string path = path_of(record.local_path);
    struct stat st {};
    // Size and date come first, as they cost one lstat; the file is read only when content is
    // asked for.
    if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != record.size) return false;
    const std::optional<std::time_t> dated = time_of_dos(record.dos_date, record.dos_time);
    if (dated) {
        const std::int64_t apart = static_cast<std::int64_t>(st.st_mtime) - static_cast<std::int64_t>(*dated);
        // Both signs are tested because the copy may be older or newer: 3 seconds late gives 3, 3
        // seconds early gives -3. A date that set_file_date could not apply is not compared at
        // all.
        if (apart > sync::kDateWindowSeconds || -apart > sync::kDateWindowSeconds) return false;
    }
    if (!content) return true;
    FileHash hash;
    return hash_file(path, hash).ok() && hash.size == record.size && hash.sha256 == record.sha256;
}

sync::CallResult BackupFolder::make_folders(std::string_view local_path) const {
    if (local_path.empty()) return {};  // the backup folder itself
    std::size_t cut = 0;
    while (cut != std::string_view::npos) {
        // For "a/b/c" the cuts are 1, 3 and npos, so "a", "a/b" and then the whole path are made
        // in turn, parents before children.
        cut = local_path.find('/', cut + 1);
        const std::string folder = path_of(local_path.substr(0, cut));
        if (is_kind(folder, S_IFDIR)) continue;
        // EEXIST here means that something other than a folder has the name, since is_kind has
        // just said no; ENOTDIR tells the user so.
        if (::mkdir(folder.c_str(), kFolderMode) != 0) return pc_failure(folder, errno == EEXIST ? ENOTDIR : errno);
    }
    return {};
}

sync::CallResult BackupFolder::open_scratch() const {
    const std::string folder = path_of(kScratchFolder);
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return pc_failure(folder, errno);
    // Needed because mkdir also answers EEXIST for a symbolic link, and emptying that would delete
    // files elsewhere.
    if (!is_kind(folder, S_IFDIR)) return pc_failure(folder, ENOTDIR);
    // Besides our own scratch file, the link's temporary files of a download that was cut short.
    std::error_code ec;
    for (const auto& left : std::filesystem::directory_iterator(folder, ec)) {
        std::filesystem::remove_all(left.path(), ec);
        if (ec) return pc_failure(left.path().string(), ec.value());
    }
    // Catches a folder that could not be opened for listing: the loop then has nothing to go
    // through and ec still holds the reason.
    if (ec) return pc_failure(folder, ec.value());
    return {};
}

std::string BackupFolder::scratch_file() const { return path_of(kScratchFolder) + "/" + kScratchFile; }

// rmdir takes the folder only when empty. Whatever stays is cleared by the next open_scratch.
void BackupFolder::drop_scratch() const {
    ::unlink(scratch_file().c_str());
    ::rmdir(path_of(kScratchFolder).c_str());
}

// The rename swaps an old copy for the new one in a single step, so the name never shows a partial
// file. The parents must exist already; they are not made here.
sync::CallResult BackupFolder::install(const std::string& scratch, std::string_view local_path) const {
    const std::string target = path_of(local_path);
    if (!parents_are_folders(local_path)) return pc_failure(target, ENOTDIR);
    if (::rename(scratch.c_str(), target.c_str()) != 0) return pc_failure(target, errno);
    return sync_folder(parent_folder(target));
}

// rename replaces a file already at `to` without asking, so a caller that must not lose one looks
// for a free name first, as set_aside does.
sync::CallResult BackupFolder::move(std::string_view from, std::string_view to) const {
    const std::string source = path_of(from);
    const std::string target = path_of(to);
    if (!parents_are_folders(from)) return pc_failure(source, ENOTDIR);
    if (!parents_are_folders(to)) return pc_failure(target, ENOTDIR);
    if (::rename(source.c_str(), target.c_str()) != 0) return pc_failure(source, errno);
    sync::CallResult r = sync_folder(parent_folder(target));
    // Moving "docs/a" to "docs/b" changes one folder, "docs/a" to "old/a" two, and each changed
    // folder needs its own sync.
    if (r.ok() && parent_folder(source) != parent_folder(target)) r = sync_folder(parent_folder(source));
    return r;
}

sync::CallResult BackupFolder::set_aside(std::string_view local_path, std::int64_t unix_seconds,
                                         std::string& where) const {
    const std::string dated = sync::set_aside_name(local_path, unix_seconds);
    where = dated;
    // Two in one second get a number; the folder is held, so a free name stays free.
    for (int n = 2; is_taken(path_of(where)); ++n) {
        // The plain dated name is tried first, then "-2" up to "-100", which makes 100 names
        // before giving up with EEXIST.
        if (n > kMaxSetAsideTries) return pc_failure(path_of(dated), EEXIST);
        where = dated + "-" + std::to_string(n);
    }
    return move(local_path, where);
}

sync::CallResult BackupFolder::remove_file(std::string_view local_path) const {
    const std::string target = path_of(local_path);
    if (!parents_are_folders(local_path)) return pc_failure(target, ENOTDIR);
    // A file already gone is the result wanted, so it is no failure. A missing parent still is.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return pc_failure(target, errno);
    return {};
}

sync::CallResult BackupFolder::remove_folder(std::string_view local_path) const {
    const std::string target = path_of(local_path);
    if (!parents_are_folders(local_path)) return pc_failure(target, ENOTDIR);
    // rmdir refuses a folder that still holds something, so files the backup does not know of are
    // never deleted with it; its own must be removed first.
    if (::rmdir(target.c_str()) != 0 && errno != ENOENT) return pc_failure(target, errno);
    return {};
}

}  // namespace hostlink::posix
