// Waiting for a terminal and a pipe, as poll() does. macOS's poll() does not
// support terminal devices (it reports POLLNVAL for them), so there the wait
// is select(), which does; everywhere else it is poll().
#pragma once

#include <poll.h>

namespace hostlink::posix {

// poll()'s contract for POLLIN and POLLOUT: the number of descriptors with
// an event, 0 at the time-out, -1 with errno. Under select() a hang-up shows
// as readable: the read that follows returns 0 or fails.
int wait_for(pollfd* fds, nfds_t count, int timeout_ms);

// The select() form, built everywhere so that it is tested where macOS is
// not at hand. Descriptors from FD_SETSIZE up are refused (EINVAL).
int wait_with_select(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace hostlink::posix
