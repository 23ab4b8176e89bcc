// Every time-out and retry limit of the link, in one place. Time-outs are
// counted in seconds by the engine's 500 ms tick; a retry limit is the count
// at which the engine gives up.
#pragma once

#include <cstdint>

namespace hostlink::limits {

// ---- time-outs, seconds
inline constexpr std::int32_t kRequestAckSeconds = 2;   // the device's ACK of a request
inline constexpr std::int32_t kResponseGapSeconds = 1;  // silence inside a response
inline constexpr std::int32_t kCancelGraceSeconds = 2;  // a cancel honoured while nothing else may come
inline constexpr std::int32_t kBlockSeconds = 10;       // one XMODEM block or its answer
inline constexpr std::int32_t kSendStartSeconds = 60;   // the device's NAK that starts a send
inline constexpr std::int32_t kStrayByteSeconds = 1;    // a byte that does not start a block
// Without an overall time-out and without a usable Cancel button: the wait
// for the device's hello, and the silence after the device has acknowledged
// a request (long enough for a format or a check of the flash memory).
inline constexpr std::int32_t kUnattendedHelloWaitSeconds = 60;
inline constexpr std::int32_t kUnattendedResponseWaitSeconds = 300;
// Recovering a device that still holds a link (it says hello only while
// unlinked): no hello for this long after the port opened, or no ACK this
// long after our hello answer, and the link is ended. Short, so that the
// whole recovery of a device left in a data phase fits a few seconds: an
// end command sent to a device that was between two hellos costs nothing,
// since a hello that comes during the recovery is answered at once.
inline constexpr std::int32_t kHelloBeforeRecoverySeconds = 1;
inline constexpr std::int32_t kHelloAckSeconds = 2;
// Between the CAN that leaves a data phase and the end command again: a
// device that was idle after all took the CAN for the start of a request,
// and drops it after a gap shorter than a request's repetition.
inline constexpr std::int32_t kHeldLinkSettleSeconds = kRequestAckSeconds;

// ---- retries: the engine gives up when the count reaches the limit
inline constexpr std::int32_t kRequestAttempts = 6;  // the request sent again 5 times
inline constexpr std::int32_t kRetryLimit = 10;      // NAKs, repeated ACKs, expired block waits
inline constexpr std::int32_t kSendRefusals = 10;    // answers to a sent block that are neither ACK nor CAN

}  // namespace hostlink::limits
