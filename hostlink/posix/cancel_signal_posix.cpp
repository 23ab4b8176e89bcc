#include "hostlink/posix/cancel_signal_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hostlink::posix {

namespace {

std::atomic<bool> g_cancel{false};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

bool make_nonblocking_cloexec(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    const int fd_flags = ::fcntl(fd, F_GETFD);
    return fl >= 0 && fd_flags >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0;
}

// At load: the pipe exists before any caller could cancel.
__attribute__((constructor)) void make_cancel_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    if (!make_nonblocking_cloexec(fds[0]) || !make_nonblocking_cloexec(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_wake_read.store(fds[0]);
    g_wake_write.store(fds[1]);
}

}  // namespace

void raise_cancel() {
    const int saved_errno = errno;
    g_cancel.store(true);
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char byte = 'c';
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void clear_cancel() {
    g_cancel.store(false);
    drain_cancel_wakes();
}

bool cancel_raised() { return g_cancel.load(); }

int cancel_wake_fd() { return g_wake_read.load(); }

void drain_cancel_wakes() {
    const int fd = g_wake_read.load();
    if (fd < 0) return;
    char sink[64];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace hostlink::posix
