#include "hostlink/posix/trace_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hostlink::posix {

namespace {
constexpr mode_t kTraceFileMode = 0600;

bool running_set_id() {
#if defined(__linux__)
    return ::getauxval(AT_SECURE) != 0;
#else
    return ::issetugid() != 0;
#endif
}
// A regular file only, in blocking mode again; one of ours that others could
// read (an earlier trace, made before it was private) becomes private, since
// it holds every block.
bool make_private_regular_file(int fd) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != kTraceFileMode) ::fchmod(fd, kTraceFileMode);
    return true;
}

}  // namespace

TraceFile::~TraceFile() {
    std::lock_guard guard(lock_);
    close_locked();
}

void TraceFile::close_locked() {
    fd_open_.store(false, std::memory_order_relaxed);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TraceFile::open(const char* path) {
    std::lock_guard guard(lock_);
    close_locked();
    if (path == nullptr || *path == '\0') return true;
    // Private to the user, never through a symbolic link (someone else's
    // link could aim it at a file of ours), not inherited by children, and
    // not waited on: a FIFO would block the open (and so the loading of the
    // library, for HOSTLINK_TRACE) until a reader came.
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kTraceFileMode);
    if (fd < 0) return false;
    if (!make_private_regular_file(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    fd_open_.store(true, std::memory_order_relaxed);
    return true;
}

// A set-id program must not let its caller name a file it writes with its
// own rights.
void TraceFile::open_from_environment() { open(running_set_id() ? nullptr : std::getenv("HOSTLINK_TRACE")); }

void TraceFile::write(std::string_view lines) {
    std::lock_guard guard(lock_);
    while (fd_ >= 0 && !lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        ssize_t n;
        do {
            n = ::write(fd_, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(line.size())) close_locked();
    }
}

}  // namespace hostlink::posix
