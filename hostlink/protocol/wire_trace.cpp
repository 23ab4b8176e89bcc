#include "hostlink/protocol/wire_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hostlink::trace {

namespace detail {
std::atomic<bool> on{false};
}

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr std::size_t kLineCapacity = 256;  // longer than any line written

std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Sink {
    std::mutex lock;
    std::FILE* file = nullptr;
    Clock clock = steady_ms;
    std::int64_t start_ms = 0;
};

Sink& sink() {
    static Sink s;
    return s;
}

void close_locked(Sink& s) {
    detail::on.store(false, std::memory_order_relaxed);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
}

// One whole line, written at once. A file that refuses it is dropped.
void write_line(Sink& s, const char* line, std::size_t n) {
    if (!s.file) return;
    if (std::fwrite(line, 1, n, s.file) != n || std::fflush(s.file) != 0) close_locked(s);
}

// "<time> " at the head of every line; returns its length.
int time_prefix(Sink& s, char* out, std::size_t room) {
    return std::snprintf(out, room, "%6ld ", static_cast<long>(s.clock() - s.start_ms));
}

template <class... Args>
void line(const char* format, Args... args) {
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    if (!s.file) return;
    char text[kLineCapacity];
    int n = time_prefix(s, text, sizeof text);
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), format, args...);
    if (n < 0) return;
    write_line(s, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

}  // namespace

bool set_file(const char* path) {
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    close_locked(s);
    if (!path || !*path) return true;
    s.file = std::fopen(path, "ab");
    if (!s.file) return false;
    detail::on.store(true, std::memory_order_relaxed);
    return true;
}

void set_file_from_environment() { set_file(std::getenv("HOSTLINK_TRACE")); }

void set_clock(Clock now_ms) {
    Sink& s = sink();
    std::lock_guard guard(s.lock);
    s.clock = now_ms ? now_ms : steady_ms;
}

void exchange_start(const char* command, int code, int display_mode) {
    {
        Sink& s = sink();
        std::lock_guard guard(s.lock);
        s.start_ms = s.clock();
    }
    line("start %s (%d) mode %d\n", command, code, display_mode);
}

void bytes(Direction d, std::span<const std::uint8_t> data) {
    static const char digits[] = "0123456789abcdef";
    for (std::size_t from = 0; from < data.size(); from += kBytesPerLine) {
        const auto row = data.subspan(from, std::min(kBytesPerLine, data.size() - from));
        char hex[kBytesPerLine * 3 + 1];
        char shown[kBytesPerLine + 1];
        std::size_t h = 0;
        for (std::size_t i = 0; i < kBytesPerLine; ++i) {
            if (i) hex[h++] = ' ';
            hex[h++] = i < row.size() ? digits[row[i] >> 4] : ' ';
            hex[h++] = i < row.size() ? digits[row[i] & 15] : ' ';
            if (i < row.size()) shown[i] = (row[i] >= 0x20 && row[i] < 0x7F) ? static_cast<char>(row[i]) : '.';
        }
        hex[h] = '\0';
        shown[row.size()] = '\0';
        line("%c  %s  |%s|\n", static_cast<char>(d), hex, shown);
    }
}

void state_change(const char* from, const char* to) { line("state %s -> %s\n", from, to); }

void send_stage_change(const char* from, const char* to) { line("stage %s -> %s\n", from, to); }

void arrival(const char* kind, std::int64_t expected_block) {
    line("block %s, expecting %ld\n", kind, static_cast<long>(expected_block));
}

void note(const char* what, std::int64_t value) { line("%s %ld\n", what, static_cast<long>(value)); }

void exchange_end(std::int32_t result, bool from_device, const char* result_name, const char* why) {
    if (from_device) {
        line("end status %d\n", static_cast<int>(result));
    } else if (result == 0) {
        line("end %d %s\n", static_cast<int>(result), result_name);
    } else {
        line("end %d %s (%s)\n", static_cast<int>(result), result_name, why);
    }
}

}  // namespace hostlink::trace
