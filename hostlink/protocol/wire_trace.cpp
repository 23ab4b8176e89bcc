/*
 * Turns events of an exchange into timed text lines appended to a string the caller supplies. The
 * event methods all end in line(), which drops the event while tracing is off or no output is set,
 * so the callers need no test of their own. exchange_start() has to come before the other events
 * of an exchange, because it takes the clock reading from which their times are counted.
 */
#include "hostlink/protocol/wire_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace hostlink {

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr std::size_t kLineCapacity = 256;  // longer than any line written

std::int64_t steady_ms() {
    using namespace std::chrono;
    // A steady clock is not moved by changes to the system time, so differences between two
    // readings stay true.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

WireTrace::WireTrace() : clock_(steady_ms) {}

void WireTrace::set_clock(Clock now_ms) { clock_ = now_ms ? now_ms : steady_ms; }

// One whole line: the tag, "<time> " and the event.
template <class... Args>
void WireTrace::line(const char* format, Args... args) {
    if (!on_ || out_ == nullptr) return;
    char text[kLineCapacity];
    int n = std::snprintf(text, sizeof text, "%6ld ", static_cast<long>(clock_() - start_ms_));
    if (n < 0) return;
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args...);
    if (n < 0) return;
    if (!tag_.empty()) out_->append(tag_).push_back(' ');
    // snprintf returns the length the full text would have had, not what fitted, so the count is
    // capped at the characters really in the buffer.
    out_->append(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

void WireTrace::exchange_start(std::string_view command, int code, int display_mode) {
    if (!on_) return;
    start_ms_ = clock_();
    // A string_view need not end in a NUL, hence the explicit length for %.*s.
    line("start %.*s (%d) mode %d\n", static_cast<int>(command.size()), command.data(), code, display_mode);
}

void WireTrace::bytes(Direction d, std::span<const std::uint8_t> data) {
    // line() tests this too; testing here spares the hex work for every row while tracing is off.
    if (!on_) return;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t from = 0; from < data.size(); from += kBytesPerLine) {
        const auto row = data.subspan(from, std::min(kBytesPerLine, data.size() - from));
        // Sixteen pairs of digits, fifteen blanks between them and the NUL take 48 of these 49
        // characters.
        char hex[kBytesPerLine * 3 + 1];
        char shown[kBytesPerLine + 1];
        std::size_t h = 0;
        for (std::size_t i = 0; i < kBytesPerLine; ++i) {
            if (i) hex[h++] = ' ';
            // A short last row is filled up with blanks so that its text column stands under the
            // others: 20 bytes give a row of 16 and a row of 4 with twelve blank pairs.
            hex[h++] = i < row.size() ? digits[row[i] >> 4] : ' ';
            hex[h++] = i < row.size() ? digits[row[i] & 15] : ' ';
            if (i < row.size()) shown[i] = (row[i] >= 0x20 && row[i] < 0x7F) ? static_cast<char>(row[i]) : '.';
        }
        hex[h] = '\0';
        shown[row.size()] = '\0';
        line("%c  %s  |%s|\n", static_cast<char>(d), hex, shown);
    }
}

void WireTrace::state_change(const char* from, const char* to) { line("state %s -> %s\n", from, to); }

void WireTrace::send_stage_change(const char* from, const char* to) { line("stage %s -> %s\n", from, to); }

void WireTrace::arrival(const char* kind, std::int64_t expected_block) {
    line("block %s, expecting %ld\n", kind, static_cast<long>(expected_block));
}

void WireTrace::note(const char* what, std::int64_t value) { line("%s %ld\n", what, static_cast<long>(value)); }

void WireTrace::exchange_end(std::int32_t result, bool from_device, const char* result_name, const char* why) {
    if (from_device) {
        line("end status %d\n", static_cast<int>(result));
    } else if (result == 0) {
        line("end %d %s\n", static_cast<int>(result), result_name);
    } else {
        line("end %d %s (%s)\n", static_cast<int>(result), result_name, why);
    }
}

}  // namespace hostlink
