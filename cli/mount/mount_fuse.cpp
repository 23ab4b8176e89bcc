// `hostlink mount`: the device's flash as a folder through FUSE.
#include "mount_fuse.h"

#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cache_folder.h"
#include "cli/outcome.h"
#include "cli/stop_signals.h"
#include "flash_view.h"
#include "library_link.h"
#include "link_session.h"
#include "mount_options.h"

namespace hostlink::cli {

namespace {

using mount::FlashView;
using mount::NodeInfo;

// The kernel keeps attributes and names this long before asking again (the listings they come
// from are kept anyway).
constexpr double kAttrSeconds = 1.0;
constexpr unsigned kMaxWorkerThreads = 8;
// The block size files and the folder report: what programs size their reads and writes by.
constexpr unsigned long kBlockBytes = 4096;
constexpr unsigned long kStatBlockBytes = 512;  // st_blocks counts these
// What statfs reports. The device has no command we know of that tells its free space, so total
// and free alike are the largest file it takes: enough for a copy to start.
constexpr fsblkcnt_t kShownBlocks = static_cast<fsblkcnt_t>((mount::kMaxFileSize + 1) / kBlockBytes);
constexpr unsigned long kNameMax = mount::kMaxLocalComponentBytes;
// How often the stop watch looks at the session, and cancels again once the mount is ending.
constexpr int kStopWatchMillis = 250;
// The options every mount has; -o adds to them.
constexpr char kBaseOptions[] = "fsname=hostlink,subtype=hostlink,default_permissions,auto_unmount";

FlashView& view() { return *static_cast<FlashView*>(fuse_get_context()->private_data); }

void fill_stat(const NodeInfo& node, const mount::MountSettings& settings, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = mount::mode_of(node, settings.umask);
    st->st_nlink = node.directory ? 2 : 1;
    st->st_uid = settings.uid;
    st->st_gid = settings.gid;
    st->st_size = node.size;
    st->st_blksize = static_cast<blksize_t>(kBlockBytes);
    st->st_blocks = static_cast<blkcnt_t>((node.size + kStatBlockBytes - 1) / kStatBlockBytes);
    // st_mtime names the seconds on Linux (st_mtim) and on macOS (st_mtimespec) alike.
    st->st_mtime = st->st_atime = st->st_ctime = node.mtime;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
    NodeInfo node;
    if (int rc = view().stat(path, node); rc != 0) return rc;
    fill_stat(node, view().settings(), st);
    return 0;
}

int op_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::vector<NodeInfo> nodes;
    if (int rc = view().list(path, nodes); rc != 0) return rc;
    filler(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const NodeInfo& node : nodes) {
        struct stat st;
        fill_stat(node, view().settings(), &st);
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

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) { return view().chown(path, uid, gid); }

int op_utimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    return view().set_times(path, times, fi ? &fi->fh : nullptr);
}

int op_symlink(const char*, const char*) { return -ENOTSUP; }

int op_link(const char*, const char*) { return -EPERM; }

int op_statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = kBlockBytes;
    st->f_frsize = kBlockBytes;
    st->f_blocks = st->f_bfree = st->f_bavail = kShownBlocks;
    st->f_namemax = kNameMax;
    if (view().settings().read_only) st->f_flag |= ST_RDONLY;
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

// The exit code of a link that could not be made.
int exit_code_of(const mount::CallResult& result) {
    if (result.refused()) return kExitDeviceRefused;
    switch (result.code) {
        case HL_E_TIMED_OUT: return kExitTimedOut;
        case HL_E_BUSY: return kExitBusy;
        case HL_E_CANCELLED: return kExitCancelled;
        case HL_E_PC: return kExitPcFailure;
        case HL_E_NAME:
        case HL_E_ARGUMENT: return kExitUsage;
        default: return kExitLinkFailed;
    }
}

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

// ---- the signals that end the mount

using SavedSignals = std::array<struct sigaction, kStopSignals.size()>;

std::atomic<mount::LinkSession*> g_session{nullptr};
// libfuse's handlers, called after ours while its loop runs: they end the session.
SavedSignals g_fuse_handlers{};
std::atomic<bool> g_chaining{false};

void call_handler(const struct sigaction& action, int signal, siginfo_t* info, void* context) {
    if (action.sa_flags & SA_SIGINFO) {
        if (action.sa_sigaction != nullptr) action.sa_sigaction(signal, info, context);
    } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr) {
        action.sa_handler(signal);
    }
}

// Cancels the call that runs (the device is told) so that nothing holds the end up.
void on_stop_signal(int signal, siginfo_t* info, void* context) {
    if (mount::LinkSession* session = g_session.load()) session->request_stop();
    if (!g_chaining.load()) return;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        if (kStopSignals[i] == signal) call_handler(g_fuse_handlers[i], signal, info, context);
}

void install(const struct sigaction& action, SavedSignals* previous) {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        ::sigaction(kStopSignals[i], &action, previous ? &(*previous)[i] : nullptr);
}

void install_saved(const SavedSignals& saved) {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &saved[i], nullptr);
}

struct sigaction action_of(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return action;
}

struct sigaction default_action() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

// For the life of a mount, a stop signal cancels the running call; the caller's handlers (the
// command line's own cancel) come back afterwards.
class StopSignals {
public:
    explicit StopSignals(mount::LinkSession& session) {
        g_session.store(&session);
        install(action_of(on_stop_signal), &caller_);
    }
    ~StopSignals() {
        install_saved(caller_);
        g_session.store(nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // libfuse installs its handlers only over the default ones; ours stay in front of them.
    void chain_fuse(fuse_session* se) {
        install(default_action(), nullptr);
        fuse_set_signal_handlers(se);
        install(action_of(on_stop_signal), &g_fuse_handlers);
        g_chaining.store(true);
    }
    void unchain_fuse(fuse_session* se) {
        g_chaining.store(false);
        install_saved(g_fuse_handlers);
        fuse_remove_signal_handlers(se);
        install(action_of(on_stop_signal), nullptr);
    }

private:
    SavedSignals caller_{};
};

// While the loop answers the kernel: once the folder is unmounted or a stop signal came, the call
// that runs is cancelled, and again every kStopWatchMillis for one that began just then, so that
// the loop's workers finish and the loop can end. A stop that reached the process before libfuse's
// handlers were in place is handed to the loop's thread again.
class StopWatch {
public:
    StopWatch(fuse_session* se, mount::LinkSession& session) : se_(se), session_(session), loop_(::pthread_self()) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        // Signals are for the loop's thread, whose wait they interrupt.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &before);
        thread_ = std::thread([this] { watch(); });
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ~StopWatch() {
        if (wake_[1] >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
        }
        thread_.join();
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

private:
    void watch() {
        // No events asked of the kernel's end: poll reports its error once the folder is unmounted.
        std::array<pollfd, 2> fds = {pollfd{wake_[0], POLLIN, 0}, pollfd{fuse_session_fd(se_), 0, 0}};
        for (;;) {
            ::poll(fds.data(), fds.size(), kStopWatchMillis);
            if (fds[0].revents != 0 || wake_[0] < 0) return;
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                fds[1].fd = -1;
                session_.request_stop();
            }
            if (fuse_session_exited(se_)) session_.request_stop();
            if (!session_.stopping()) continue;
            session_.cancel_running();
            if (!fuse_session_exited(se_)) ::pthread_kill(loop_, SIGTERM);
        }
    }

    fuse_session* se_;
    mount::LinkSession& session_;
    pthread_t loop_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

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
int answer_until_unmounted(fuse* fs, mount::LinkSession& session, StopSignals& signals, int& report_fd) {
    fuse_session* se = fuse_get_session(fs);
    signals.chain_fuse(se);
    if (report_fd >= 0) {
        report_start(report_fd, 0);
        report_fd = -1;
        detach_from_terminal();
    }
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, kMaxWorkerThreads);
    fuse_loop_cfg_set_clone_fd(loop, 0);
    int code = 0;
    {
        StopWatch watch(se, session);
        // A signal that ended the loop (Ctrl-C, SIGTERM) comes back as its positive number: a normal end.
        code = fuse_loop_mt(fs, loop) < 0 ? kExitPcFailure : 0;
    }
    fuse_loop_cfg_destroy(loop);
    signals.unchain_fuse(se);
    return code;
}

int mount_flash(FlashView& flash, mount::LinkSession& session, StopSignals& signals, const std::string& mountpoint,
                const std::vector<std::string>& fuse_options, int& report_fd) {
    std::vector<std::string> words{"hostlink", "-o", kBaseOptions};
    words.insert(words.end(), fuse_options.begin(), fuse_options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), argv.data());
    const fuse_operations ops = make_operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &flash);
    int code = 0;
    if (fs == nullptr) {
        fail("cannot start the file system (are the -o options right?)");
        code = kExitUsage;
    } else if (fuse_mount(fs, mountpoint.c_str()) != 0) {
        fail("cannot mount on " + mountpoint);
        code = kExitPcFailure;
    } else {
        code = answer_until_unmounted(fs, session, signals, report_fd);
        fuse_unmount(fs);
    }
    if (fs) fuse_destroy(fs);
    fuse_opt_free_args(&args);
    return code;
}

// Every local path in a plan is absolute: a background mount runs in "/".
struct Plan {
    std::string mountpoint;
    std::string cache_root;
    mount::LinkSettings link;
    mount::MountSettings settings;
    std::vector<std::string> fuse_options;
};

int serve(const Plan& plan, int report_fd) {
    mount::LibraryLink link(plan.link);
    if (!link.problem().empty()) {
        fail(link.problem());
        report_start(report_fd, kExitUsage);
        return kExitUsage;
    }
    mount::LinkSession session(link, log_line, [] { return std::chrono::steady_clock::now(); });
    FlashView flash(session, plan.cache_root, log_line, plan.settings);
    if (int rc = flash.prepare_cache(); rc != 0) {
        fail("cache folder " + plan.cache_root + ": " + std::strerror(-rc) +
             (rc == -EPERM ? " (it must be a folder of this user's, not a link)" : ""));
        report_start(report_fd, kExitPcFailure);
        return kExitPcFailure;
    }
    StopSignals signals(session);
    const mount::CallResult connected = session.open();
    if (!connected.ok()) {
        fail("no link to the device: " + connected.text);
        flash.drop_cache();
        report_start(report_fd, exit_code_of(connected));
        return exit_code_of(connected);
    }
    const int code = mount_flash(flash, session, signals, plan.mountpoint, plan.fuse_options, report_fd);
    // What was written and not sent yet gets a last attempt; a stop signal cancels it.
    session.resume();
    flash.send_pending();
    flash.drop_cache();
    const mount::CallResult end = session.close();
    if (!end.ok() && code == 0) log_line("ending the link: " + end.text);
    report_start(report_fd, code);
    return code;
}

// Runs serve() in a child that outlives the command; the command exits with the child's start result.
int serve_in_background(const Plan& plan) {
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
        std::_Exit(serve(plan, pipe_fds[1]));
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
    Plan plan;
    plan.mountpoint = absolute(options.mountpoint);
    struct stat st {};
    if (::stat(plan.mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("mount: " + options.mountpoint + " is not a folder");
        return kExitUsage;
    }
    plan.settings.uid = ::getuid();
    plan.settings.gid = ::getgid();
    if (const std::string error = mount::parse_mount_options(options.options, plan.settings, plan.fuse_options);
        !error.empty()) {
        fail("mount: " + error);
        return kExitUsage;
    }
    plan.cache_root = options.cache_dir.empty()
                          ? mount::cache_root_for([](const char* name) { return std::getenv(name); }, ::geteuid())
                          : absolute(options.cache_dir);
    plan.link = mount::LinkSettings{absolute(options.port_path), options.baud, options.idle_seconds,
                                    absolute(options.trace_path)};
    if (options.foreground) return serve(plan, -1);
    if (other_threads_run()) {
        fail("mount: this process runs other threads (the built-in emulator?); add -f to stay in the foreground");
        return kExitUsage;
    }
    return serve_in_background(plan);
}

}  // namespace hostlink::cli
