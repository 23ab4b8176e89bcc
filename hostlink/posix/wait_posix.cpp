/*
 * Waits until descriptors can be read or written or the time runs out, through select() on Apple
 * systems and poll() elsewhere, with the caller's pollfd array carrying request and result either
 * way.
 */
#include "hostlink/posix/wait_posix.h"

#include <sys/select.h>

#include <cerrno>

namespace hostlink::posix {

int wait_with_select(pollfd* fds, nfds_t count, int timeout_ms) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int highest = -1;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        // As in poll(), a negative descriptor is an entry to pass over; its revents is already
        // zero.
        if (fds[i].fd < 0) continue;
        if (fds[i].fd >= FD_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        if (fds[i].events & POLLIN) FD_SET(fds[i].fd, &readable);
        if (fds[i].events & POLLOUT) FD_SET(fds[i].fd, &writable);
        if (fds[i].fd > highest) highest = fds[i].fd;
    }
    // 1500 ms becomes 1 s and 500000 us; a negative time-out waits without limit, so this value
    // then goes unused.
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int r = ::select(highest + 1, &readable, &writable, nullptr, timeout_ms < 0 ? nullptr : &limit);
    if (r <= 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd < 0) continue;
        if (FD_ISSET(fds[i].fd, &readable)) fds[i].revents |= POLLIN;
        if (FD_ISSET(fds[i].fd, &writable)) fds[i].revents |= POLLOUT;
        // Counts entries, not events: select() itself counts a descriptor that is both readable
        // and writable twice.
        if (fds[i].revents != 0) ++ready;
    }
    return ready;
}

int wait_for(pollfd* fds, nfds_t count, int timeout_ms) {
#if defined(__APPLE__)
    return wait_with_select(fds, count, timeout_ms);
#else
    return ::poll(fds, count, timeout_ms);
#endif
}

}  // namespace hostlink::posix
