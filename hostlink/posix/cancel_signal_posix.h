// The cancel request of hl_cancel: a flag and one byte down a self-pipe that
// wakes the exchange loop's poll(). Set up when the library is loaded, so
// that raising it needs nothing but an atomic store and write(): safe from a
// signal handler and from any thread.
#pragma once

namespace hostlink::posix {

// Async-signal-safe.
void raise_cancel();
// When an exported call starts its work: a cancel meant for an earlier call
// must not end this one.
void clear_cancel();
bool cancel_raised();
// The read end, for poll(); -1 when the pipe could not be made (cancel
// then takes effect with the next tick or byte).
int cancel_wake_fd();
// Empties the pipe after a wake-up.
void drain_cancel_wakes();

}  // namespace hostlink::posix
