// `hostlink mount`: the device's flash as a folder through FUSE.
#include "mount_fuse.h"

#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/outcome.h"
#include "flash_view.h"
#include "library_link.h"
#include "link_session.h"

namespace hostlink::cli {

namespace {

using mount::FlashView;
using mount::NodeInfo;

// A negotiation in a cancellable mode waits for the device's hello without end; inside a mount
// nobody is there to cancel it, so it is bounded.
constexpr int kNegotiateSeconds = 30;
// The kernel keeps attributes and names this long before asking again.
constexpr double kAttrSeconds = 1.0;
constexpr unsigned kMaxWorkerThreads = 8;
// What statfs reports: the device's block size, and its longest name as the mount shows it.
constexpr unsigned long kBlockSize = 128;
constexpr unsigned long kNameMax = mount::kMaxLocalComponentBytes;

FlashView& view() { return *static_cast<FlashView*>(fuse_get_context()->private_data); }

void fill_stat(const NodeInfo& node, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = mount::mode_of(node);
    st->st_nlink = node.directory ? 2 : 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = node.size;
    st->st_blksize = static_cast<blksize_t>(kBlockSize);
    st->st_blocks = (node.size + 511) / 512;
    st->st_mtim.tv_sec = st->st_atim.tv_sec = st->st_ctim.tv_sec = node.mtime;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
    NodeInfo node;
    if (int rc = view().stat(path, node); rc != 0) return rc;
    fill_stat(node, st);
    return 0;
}

int op_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::vector<NodeInfo> nodes;
    if (int rc = view().list(path, nodes); rc != 0) return rc;
    filler(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const NodeInfo& node : nodes) {
        struct stat st;
        fill_stat(node, &st);
        if (filler(buffer, node.name.c_str(), &st, 0, fuse_fill_dir_flags{}) != 0) break;
    }
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    std::uint64_t handle = 0;
    if (int rc = view().open(path, fi->flags, handle); rc != 0) return rc;
    fi->fh = handle;
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!S_ISREG(mode)) return -EPERM;
    std::uint64_t handle = 0;
    if (int rc = view().create(path, handle); rc != 0) return rc;
    fi->fh = handle;
    return 0;
}

int op_mknod(const char*, mode_t, dev_t) { return -EPERM; }  // the flash holds files and folders only

int op_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return static_cast<int>(view().read(fi->fh, buffer, size, offset));
}

int op_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return static_cast<int>(view().write(fi->fh, buffer, size, offset));
}

int op_flush(const char*, fuse_file_info* fi) { return view().flush(fi->fh); }

int op_fsync(const char*, int, fuse_file_info* fi) { return view().flush(fi->fh); }

int op_release(const char*, fuse_file_info* fi) { return view().release(fi->fh); }

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    return view().truncate(path, size, fi ? &fi->fh : nullptr);
}

int op_unlink(const char* path) { return view().unlink(path); }

int op_mkdir(const char* path, mode_t) { return view().make_dir(path); }

int op_rmdir(const char* path) { return view().remove_dir(path); }

int op_rename(const char* from, const char* to, unsigned int flags) { return view().rename(from, to, flags); }

int op_chmod(const char* path, mode_t mode, fuse_file_info*) { return view().chmod(path, mode); }

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    NodeInfo node;
    if (int rc = view().stat(path, node); rc != 0) return rc;
    const bool same_user = uid == static_cast<uid_t>(-1) || uid == ::getuid();
    const bool same_group = gid == static_cast<gid_t>(-1) || gid == ::getgid();
    return same_user && same_group ? 0 : -EPERM;
}

int op_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    return view().set_times(path, times, fi ? &fi->fh : nullptr);
}

int op_symlink(const char*, const char*) { return -ENOTSUP; }

int op_link(const char*, const char*) { return -EPERM; }

int op_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = kBlockSize;
    st->f_frsize = kBlockSize;
    st->f_namemax = kNameMax;
    return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->attr_timeout = kAttrSeconds;
    cfg->entry_timeout = kAttrSeconds;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    // open(O_TRUNC) as one call: a separate truncate would send an empty file to the device first.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return fuse_get_context()->private_data;
}

fuse_operations make_operations() {
    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.create = op_create;
    ops.mknod = op_mknod;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.truncate = op_truncate;
    ops.unlink = op_unlink;
    ops.mkdir = op_mkdir;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.chmod = op_chmod;
    ops.chown = op_chown;
    ops.utimens = op_utimens;
    ops.symlink = op_symlink;
    ops.link = op_link;
    ops.statfs = op_statfs;
    ops.init = op_init;
    return ops;
}

std::string default_cache_root() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/hostlink/mount";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.cache/hostlink/mount";
}

std::string absolute(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Where the mount's messages go: the terminal, or syslog once it runs in the background.
bool g_use_syslog = false;

void log_line(const std::string& text) {
    if (g_use_syslog)
        ::syslog(LOG_WARNING, "%s", text.c_str());
    else
        std::fprintf(stderr, "hostlink: %s\n", text.c_str());
}

void fail(const std::string& text) { log_line(text); }

// Tells the waiting parent (background start) how the start went.
void report_start(int report_fd, int code) {
    if (report_fd < 0) return;
    const auto byte = static_cast<unsigned char>(code);
    [[maybe_unused]] ssize_t n = ::write(report_fd, &byte, 1);
    ::close(report_fd);
}

void detach_from_terminal() {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
    ::openlog("hostlink", LOG_PID, LOG_USER);
    g_use_syslog = true;
}

// The signals that end the mount.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
using SavedSignals = std::array<struct sigaction, std::size(kStopSignals)>;

SavedSignals reset_stop_signals() {
    SavedSignals saved{};
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (std::size_t i = 0; i < saved.size(); ++i) ::sigaction(kStopSignals[i], &plain, &saved[i]);
    return saved;
}

void restore_stop_signals(const SavedSignals& saved) {
    for (std::size_t i = 0; i < saved.size(); ++i) ::sigaction(kStopSignals[i], &saved[i], nullptr);
}

// fork() keeps only the calling thread: a process that runs others (the command line's built-in
// emulator) cannot move its mount into the background.
bool other_threads_run() {
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++threads;
    return threads > 1;
}

// Answers the kernel until the folder is unmounted or a stop signal arrives.
int answer_until_unmounted(fuse* fs, int& report_fd) {
    fuse_session* se = fuse_get_session(fs);
    // libfuse installs its own only over the default; the caller's (a cancel) would keep the mount up.
    const SavedSignals caller_handlers = reset_stop_signals();
    fuse_set_signal_handlers(se);
    if (report_fd >= 0) {
        report_start(report_fd, 0);
        report_fd = -1;
        detach_from_terminal();
    }
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, kMaxWorkerThreads);
    fuse_loop_cfg_set_clone_fd(loop, 0);
    // A signal that ended the loop (Ctrl-C, SIGTERM) comes back as its positive number: a normal end.
    const int code = fuse_loop_mt(fs, loop) < 0 ? kExitPcFailure : 0;
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(se);
    restore_stop_signals(caller_handlers);
    return code;
}

int mount_flash(FlashView& flash, const std::string& mountpoint, int& report_fd) {
    // auto_unmount: a mount whose process died is not left behind.
    const char* argv[] = {"hostlink", "-o", "fsname=hostlink,subtype=hostlink,default_permissions,auto_unmount"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_operations ops = make_operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &flash);
    int code = 0;
    if (fs == nullptr) {
        fail("cannot start the file system");
        code = kExitPcFailure;
    } else if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fail("cannot mount on " + mountpoint);
        code = kExitPcFailure;
    } else {
        code = answer_until_unmounted(fs, report_fd);
        fuse_unmount(fs);
    }
    if (fs) fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return code;
}

int serve(const MountOptions& options, const std::string& mountpoint, const std::string& cache_root, int report_fd) {
    const int negotiate_mode = options.display_mode > 0 ? options.display_mode : kNegotiateSeconds;
    mount::LibraryLink link(options.port, options.speed_code, options.display_mode, negotiate_mode);
    mount::LinkSession session(link);
    FlashView flash(session, cache_root, log_line, [] { return std::chrono::steady_clock::now(); });

    if (int rc = flash.prepare_cache(); rc != 0) {
        fail("cache folder " + cache_root + ": " + std::strerror(-rc));
        return kExitPcFailure;
    }
    const mount::CallResult nego = session.open();
    if (!nego.ok()) {
        fail("no link to the device: " + link.describe(nego.err));
        flash.drop_cache();
        return exit_code_for(nego.err);
    }
    const int code = mount_flash(flash, mountpoint, report_fd);
    flash.drop_cache();
    const mount::CallResult end = session.close();
    if (!end.ok() && code == 0) log_line("ending the link: " + link.describe(end.err));
    report_start(report_fd, code);
    return code;
}

// Runs serve() in a child that outlives the command; the command exits with the child's start result.
int serve_in_background(const MountOptions& options, const std::string& mountpoint, const std::string& cache_root) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        fail(std::string("cannot start in the background: ") + std::strerror(errno));
        return kExitPcFailure;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        fail(std::string("cannot start in the background: ") + std::strerror(errno));
        return kExitPcFailure;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::setsid();
        if (::chdir("/") != 0) {
        }
        std::_Exit(serve(options, mountpoint, cache_root, pipe_fds[1]));
    }
    ::close(pipe_fds[1]);
    unsigned char code = kExitPcFailure;
    const ssize_t n = ::read(pipe_fds[0], &code, 1);
    ::close(pipe_fds[0]);
    if (n != 1) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : kExitPcFailure;
    }
    if (code != 0) ::waitpid(child, nullptr, 0);
    return code;
}

}  // namespace

int run_mount(const MountOptions& options) {
    if (options.mountpoint.empty()) {
        fail("mount: no mount point given");
        return kExitUsage;
    }
    const std::string mountpoint = absolute(options.mountpoint);
    struct stat st {};
    if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("mount: " + options.mountpoint + " is not a folder");
        return kExitUsage;
    }
    const std::string cache_root = absolute(options.cache_dir.empty() ? default_cache_root() : options.cache_dir);
    if (options.foreground) return serve(options, mountpoint, cache_root, -1);
    if (other_threads_run()) {
        fail("mount: this process runs other threads (the built-in emulator?); add -f to stay in the foreground");
        return kExitUsage;
    }
    return serve_in_background(options, mountpoint, cache_root);
}

}  // namespace hostlink::cli
