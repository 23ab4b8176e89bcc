// Feeds the wire trace arbitrary bytes each way and arbitrary numbers, and
// reads back what it wrote: every event is whole lines, each under the
// trace's line length and stamped with the time since the exchange began;
// the hex of the byte lines gives back exactly the bytes traced, 16 a line,
// and the text column shows each printable byte as itself and any other as
// a dot. The trace's lines go to a text that each input starts empty.
//
// Input: a program of operations, one byte each, then its operands.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "hostlink/protocol/wire_trace.h"

using namespace hostlink;
using hostlink::fuzz::ByteReader;
using hostlink::fuzz::require;

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr std::size_t kLongestLine = 255;  // the trace's line buffer, less its NUL
constexpr std::size_t kLongestRun = 600;   // more than a response or a block in one read

std::int64_t g_now_ms = 0;
std::int64_t fake_clock() { return g_now_ms; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        require(end != std::string::npos);  // every line is whole
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// What one event must have written: a line, or a run of bytes' lines.
struct Expected {
    enum class Kind { Bytes, End, Other };
    Kind kind = Kind::Other;
    std::int64_t elapsed_ms = 0;
    std::string bytes;         // Bytes: the bytes traced
    char direction = 0;        // Bytes
    std::int32_t result = 0;   // End
    bool from_device = false;  // End

    std::size_t line_count() const {
        return kind == Kind::Bytes ? (bytes.size() + kBytesPerLine - 1) / kBytesPerLine : 1;
    }
};

Expected event(Expected::Kind kind, std::int64_t elapsed_ms) {
    Expected e;
    e.kind = kind;
    e.elapsed_ms = elapsed_ms;
    return e;
}

// "<time> " heading every line: the time since the exchange began, at least six wide.
std::string_view after_time(std::string_view line, std::int64_t elapsed_ms) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%6" PRId64 " ", elapsed_ms);
    require(line.substr(0, static_cast<std::size_t>(n)) == std::string_view(stamp, static_cast<std::size_t>(n)));
    return line.substr(static_cast<std::size_t>(n));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    require(false);
    return 0;
}

// "D  hh hh ...  |text|": the hex column always 16 places wide.
void check_byte_line(std::string_view body, char direction, std::string_view row) {
    constexpr std::size_t kHexWidth = kBytesPerLine * 3 - 1;
    require(body.size() == 3 + kHexWidth + 3 + row.size() + 1);
    require(body[0] == direction && body.substr(1, 2) == "  ");
    const std::string_view hex = body.substr(3, kHexWidth);
    for (std::size_t i = 0; i < kBytesPerLine; ++i) {
        if (i) require(hex[3 * i - 1] == ' ');
        const std::string_view pair = hex.substr(3 * i, 2);
        if (i >= row.size()) {
            require(pair == "  ");
            continue;
        }
        require(hex_value(pair[0]) * 16 + hex_value(pair[1]) == static_cast<unsigned char>(row[i]));
    }
    const std::string_view text = body.substr(3 + kHexWidth);
    require(text.substr(0, 3) == "  |" && text.back() == '|');
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto b = static_cast<unsigned char>(row[i]);
        require(text[3 + i] == (b >= 0x20 && b < 0x7F ? row[i] : '.'));
    }
}

// "end status N", or "end N name..." for one of our own codes: N is the number given.
void check_end_line(std::string_view body, const Expected& e) {
    const std::string_view head = e.from_device ? "end status " : "end ";
    require(body.substr(0, head.size()) == head);
    const std::string number = std::to_string(e.result);
    require(body.substr(head.size(), number.size()) == number);
    const std::string_view rest = body.substr(head.size() + number.size());
    require(e.from_device ? rest.empty() : rest.substr(0, 1) == " ");
}

void check(const std::vector<Expected>& events, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const Expected& e : events) {
        const std::size_t count = e.line_count();
        require(at + count <= lines.size());
        for (std::size_t i = 0; i < count; ++i, ++at) {
            require(lines[at].size() < kLongestLine);
            const std::string_view body = after_time(lines[at], e.elapsed_ms);
            if (e.kind == Expected::Kind::Bytes)
                check_byte_line(body, e.direction, std::string_view(e.bytes).substr(i * kBytesPerLine, kBytesPerLine));
            else if (e.kind == Expected::Kind::End)
                check_end_line(body, e);
        }
    }
    require(at == lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string traced;
    WireTrace trace;
    trace.set_enabled(true);
    trace.set_clock(fake_clock);
    trace.set_output(&traced);
    ByteReader in(data, size);
    // Each input is an exchange of its own: its time base starts with it.
    g_now_ms = 0;
    std::int64_t start_ms = 0;
    trace.exchange_start("u_dir", 3, 0);
    std::vector<Expected> events = {event(Expected::Kind::Other, 0)};
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        // Time only moves forward; far enough to need more than six digits.
        g_now_ms += static_cast<std::int64_t>(in.u32()) << (op >> 4 & 7);
        switch (op % 6) {
            case 0:
                start_ms = g_now_ms;
                trace.exchange_start("u_download", 8, static_cast<std::int32_t>(in.u32()));
                events.push_back(event(Expected::Kind::Other, 0));
                break;
            case 1:
            case 2: {
                const auto direction = op % 6 == 1 ? WireTrace::Direction::ToDevice : WireTrace::Direction::FromDevice;
                Expected e = event(Expected::Kind::Bytes, g_now_ms - start_ms);
                e.bytes = in.take(in.u16() % kLongestRun);
                e.direction = static_cast<char>(direction);
                trace.bytes(direction, {reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()});
                events.push_back(std::move(e));
                break;
            }
            case 3: {
                Expected e = event(Expected::Kind::End, g_now_ms - start_ms);
                e.result = static_cast<std::int32_t>(in.u32());
                e.from_device = in.byte() & 1;
                trace.exchange_end(e.result, e.from_device, "LinkFailed", "the device cancelled");
                events.push_back(e);
                break;
            }
            case 4:
                trace.note("retry", static_cast<std::int64_t>(in.u32()) - (std::int64_t{1} << 31));
                events.push_back(event(Expected::Kind::Other, g_now_ms - start_ms));
                break;
            case 5:
                trace.arrival("repeated", static_cast<std::int64_t>(in.u32()) << 24);
                events.push_back(event(Expected::Kind::Other, g_now_ms - start_ms));
                break;
        }
    }
    check(events, lines_of(traced));
    return 0;
}
