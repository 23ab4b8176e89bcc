// What bounds one exchange and what it is asked beyond the bare protocol,
// handed in by whoever runs it. The engine knows no front end: a dialog, a
// handle call and a test each turn their own rules into one of these.
#pragma once

#include <cstdint>

#include "hostlink/protocol/link_limits.h"

namespace hostlink {

// What a front end may ask beyond the Windows library's rules; all off by
// default, which is how the 21 calls run them.
struct LinkOptions {
    // Any wait in which nothing arrives from the device for this many
    // seconds ends the exchange with TimedOut (CAN where the device was
    // already talking); every byte received starts the count again (with
    // bounded_waits, only what makes a frame). 0: none.
    std::int32_t silence_limit_seconds = 0;
    // A cancel in a data phase whose device has gone silent is honoured
    // within limits::kCancelGraceSeconds, not at the block's expiry.
    bool prompt_cancel = false;
    // Every wait bounded by what it waits for: bytes that never make an
    // accepted frame or block keep no call alive (the silence limit counts
    // from the last accepted one or the last byte of one still arriving, a
    // gap wait is not re-armed by them), and a hello where a frame should
    // begin ends the call: the device restarted.
    // Without anyone to press Cancel nothing else would end such a call.
    bool bounded_waits = false;
    // The negotiation reaches a device that still holds a link: a hello
    // answer that gets no ACK is given again on the next hello, and a device
    // that says no hello (or never acknowledges) is told the end command and
    // waited for again.
    bool recover_held_link = false;
};

// The counts at which the engine gives up.
struct RetryLimits {
    std::int32_t request_attempts = limits::kRequestAttempts;
    std::int32_t retries = limits::kRetryLimit;
    std::int32_t send_refusals = limits::kSendRefusals;
};

struct LinkPolicy {
    // The whole exchange ends with TimedOut this many seconds after the
    // reader started (the deadline timer). 0: no such bound.
    std::int32_t overall_seconds = 0;
    // Bounds for an exchange nothing else ends (no overall bound, nobody to
    // cancel), 0 for none: the negotiation's wait for the hello (a deadline),
    // and the silence after a request's ACK.
    std::int32_t hello_wait_seconds = 0;
    std::int32_t response_wait_seconds = 0;
    // Whether the front end's Cancel is offered from the first tick on,
    // also while no wait is armed. The engine takes a cancel whenever it
    // comes; this says what a front end shows.
    bool cancel_from_first_tick = false;
    RetryLimits retries;
    LinkOptions options;
};

// The bounds of an exchange nobody watches: `overall_seconds` if it has
// one, else the waits that would otherwise never end.
constexpr LinkPolicy bounded_policy(std::int32_t overall_seconds) {
    LinkPolicy p;
    if (overall_seconds > 0) {
        p.overall_seconds = overall_seconds;
    } else {
        p.hello_wait_seconds = limits::kUnattendedHelloWaitSeconds;
        p.response_wait_seconds = limits::kUnattendedResponseWaitSeconds;
    }
    return p;
}

}  // namespace hostlink
