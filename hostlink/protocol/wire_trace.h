// The wire trace: when a file is named, every exchange appends to it one line
// per event (bytes each way, state changes, time-outs, the result), timed in
// milliseconds from the start of the exchange. It is what a user attaches to
// a report of a link that misbehaves.
//
// Off by default; while off, each event costs one relaxed atomic load. A
// trace never makes a call fail: a file that cannot be written is dropped.
// Each line goes out with one fwrite and one fflush on a file opened for
// appending, so processes tracing to the same file interleave by line.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace hostlink::trace {

// nullptr or "" turns the trace off; false (and off) if the file cannot be opened.
bool set_file(const char* path);
// HOSTLINK_TRACE names the file; unset or empty: off.
void set_file_from_environment();

namespace detail {
extern std::atomic<bool> on;
}
inline bool enabled() { return detail::on.load(std::memory_order_relaxed); }

// Milliseconds from any fixed point; nullptr restores the steady clock.
using Clock = std::int64_t (*)();
void set_clock(Clock now_ms);

// ---- events, written only while enabled (callers test enabled() first)
enum class Direction : char { ToDevice = '>', FromDevice = '<' };

// Starts the exchange's time base.
void exchange_start(const char* command, int code, int display_mode);
// Long runs are wrapped at 16 bytes a line.
void bytes(Direction d, std::span<const std::uint8_t> data);
void state_change(const char* from, const char* to);
void send_stage_change(const char* from, const char* to);
// Bytes in a download that are not the block expected, and which one that is.
void arrival(const char* kind, std::int64_t expected_block);
// Anything else worth a line: a time-out, a retry, a cancel.
void note(const char* what, std::int64_t value);
// A device's status word as "end status N"; our own code with its name and,
// for a failure, why.
void exchange_end(std::int32_t result, bool from_device, const char* result_name, const char* why);

}  // namespace hostlink::trace
