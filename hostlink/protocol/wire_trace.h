// The wire trace: one line per event of an exchange (bytes each way, state
// changes, time-outs, the result), timed in milliseconds from the start of the
// exchange. It is what a user attaches to a report of a link that misbehaves.
//
// This is the formatting only, one object per engine. The engine hands its
// lines out with the effects of each step (link_effects.h); the platform layer
// appends them to its file (HOSTLINK_TRACE, hl_set_trace_file), one write per
// line, and keeps writers of that file from meeting. Off by default; while
// off, no line is formatted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hostlink {

class WireTrace {
public:
    // Milliseconds from any fixed point.
    using Clock = std::int64_t (*)();
    enum class Direction : char { ToDevice = '>', FromDevice = '<' };

    WireTrace();

    void set_enabled(bool on) { on_ = on; }
    bool enabled() const { return on_; }
    // nullptr restores the steady clock.
    void set_clock(Clock now_ms);
    // Put at the head of every line with a blank after it, to tell links
    // apart in one file; "" (the default) for none.
    void set_tag(std::string_view tag) { tag_ = tag; }
    // Where the next lines go: the text of the outbox being filled.
    void set_output(std::string* text) { out_ = text; }

    // ---- events
    // Starts the exchange's time base.
    void exchange_start(std::string_view command, int code, int display_mode);
    // Long runs are wrapped at 16 bytes a line.
    void bytes(Direction d, std::span<const std::uint8_t> data);
    void state_change(const char* from, const char* to);
    void send_stage_change(const char* from, const char* to);
    // Bytes in a download that are not the block expected, and which one that is.
    void arrival(const char* kind, std::int64_t expected_block);
    // Anything else worth a line: a time-out, a retry, a cancel.
    void note(const char* what, std::int64_t value);
    // A device's status word as "end status N"; our own code with its name
    // and, for a failure, why.
    void exchange_end(std::int32_t result, bool from_device, const char* result_name, const char* why);

private:
    template <class... Args>
    void line(const char* format, Args... args);

    bool on_ = false;
    Clock clock_;
    std::int64_t start_ms_ = 0;
    std::string tag_;
    std::string* out_ = nullptr;
};

}  // namespace hostlink
