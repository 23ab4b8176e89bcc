// The cancel of one link: a count of requests and one byte down a pipe that
// wakes the exchange loop's poll(). Raising it needs nothing but atomic
// operations and write(): safe from a signal handler and from any thread.
//
// A request is never lost: a call notes the count when it starts
// (forget_earlier) and counts as cancelled once the count has moved on,
// however the request and the loop's wake-ups interleave.
//
// Signals are kept in a fixed table and never freed, pipe included, so that
// hl_cancel may run over all of them from a signal handler while links come
// and go on other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostlink/link/call_cancel.h"

namespace hostlink::posix {

class CancelSignal final : public CallCancel {
public:
    // How many links may exist at once.
    static constexpr std::size_t kMaxSignals = 512;

    // A free signal for a new link, or nullptr when none is left (or no pipe
    // could be made).
    static CancelSignal* claim();
    // Raises every signal in use: hl_cancel. Async-signal-safe.
    static void raise_all();

    // Gives it back; the link must no longer use it.
    void release() override;

    // Async-signal-safe.
    void raise() override;
    void forget_earlier() override;
    bool raised() const override { return requests_.load() != seen_; }
    std::uint64_t requests() const override { return requests_.load(); }
    // The read end, for poll().
    int wake_fd() const { return read_fd_; }
    // Empties the pipe after a wake-up; the count tells what happened.
    void drain() const;

private:
    bool make_pipe();

    std::atomic<bool> in_use_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::uint64_t seen_ = 0;  // the owner's thread only
    std::atomic<int> write_fd_{-1};
    int read_fd_ = -1;
};

}  // namespace hostlink::posix
