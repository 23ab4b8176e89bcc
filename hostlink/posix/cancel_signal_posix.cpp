/*
 * Hands out cancel signals from a static table and wakes a polling reader through a pipe. claim()
 * takes a free slot, makes its pipe on first use and discards what earlier requests left; raise()
 * moves the count before it writes, so a woken reader finds it already changed.
 */
#include "hostlink/posix/cancel_signal_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace hostlink::posix {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

std::array<CancelSignal, CancelSignal::kMaxSignals> g_signals;

// Without O_NONBLOCK, raise() would block on a full pipe and drain() would hang once the pipe is
// empty.
bool make_nonblocking_cloexec(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

CancelSignal* CancelSignal::claim() {
    for (CancelSignal& s : g_signals) {
        bool expected = false;
        if (!s.in_use_.compare_exchange_strong(expected, true)) continue;
        // A signal keeps its pipe from its first use on: a handler may be
        // writing to it while it changes hands.
        if (s.write_fd_.load() < 0 && !s.make_pipe()) {
            s.in_use_.store(false);
            return nullptr;
        }
        // Drained first, counted second: a raise() between the two leaves at worst a spare byte
        // and one needless wake-up, where the reverse order could swallow the byte of a request
        // that still counts.
        s.drain();
        s.forget_earlier();
        return &s;
    }
    return nullptr;
}

void CancelSignal::raise_all() {
    for (CancelSignal& s : g_signals) {
        if (s.in_use_.load()) s.raise();
    }
}

bool CancelSignal::make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    if (!make_nonblocking_cloexec(fds[0]) || !make_nonblocking_cloexec(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    read_fd_ = fds[0];
    write_fd_.store(fds[1]);
    return true;
}

void CancelSignal::release() { in_use_.store(false); }

void CancelSignal::raise() {
    const int saved_errno = errno;
    requests_.fetch_add(1);
    const int fd = write_fd_.load();
    // raise_all() can reach a slot that claim() has marked but not yet given a pipe; then only the
    // count moves.
    if (fd >= 0) {
        const char byte = 'c';
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void CancelSignal::forget_earlier() { seen_ = requests_.load(); }

void CancelSignal::drain() const {
    if (read_fd_ < 0) return;
    char sink[64];
    while (::read(read_fd_, sink, sizeof sink) > 0) {
    }
}

}  // namespace hostlink::posix
