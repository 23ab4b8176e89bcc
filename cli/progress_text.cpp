#include "cli/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hostlink::cli {

namespace {

constexpr std::size_t kMinBarWidth = 10;
constexpr std::size_t kMaxBarWidth = 30;
// A label is not shortened below this to make room for a bar.
constexpr std::size_t kMinLabelWidth = 12;
// A rate from less than this much time says nothing yet.
constexpr double kMinRateSeconds = 0.5;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cut to at most width bytes, never inside a UTF-8 character (names are UTF-8).
std::string fit(std::string text, std::size_t width) {
    if (text.size() <= width) return text;
    while (width > 0 && utf8_continuation(text[width])) --width;
    text.resize(width);
    return text;
}

}  // namespace

std::string byte_count_text(long long bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1024.0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string duration_text(double seconds) {
    const long long s = seconds > 0 ? std::llround(seconds) : 0;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string transfer_line(const ProgressSnapshot& p, std::size_t width) {
    const long long total = std::max(p.total, 1LL);
    const long long done = std::clamp(p.done, 0LL, total);
    const double fraction = static_cast<double>(done) / static_cast<double>(total);

    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a chain of + on a literal.
    std::string tail(1, ' ');
    tail += std::to_string(static_cast<int>(fraction * 100));
    tail += "%  ";
    tail += byte_count_text(done);
    tail += " / ";
    tail += byte_count_text(p.total);
    if (p.elapsed_s >= kMinRateSeconds && done > 0) {
        const double rate = static_cast<double>(done) / p.elapsed_s;
        tail += "  " + byte_count_text(static_cast<long long>(rate)) + "/s";
        if (done < total) tail += "  " + duration_text(static_cast<double>(total - done) / rate) + " left";
    }

    // Room goes to the whole label and a bar first; on a narrow terminal the
    // label is shortened, and when even that leaves no bar, the bar goes.
    const std::size_t room = width > tail.size() ? width - tail.size() : 0;
    const std::size_t brackets = 3;  // " [" and "]"
    std::size_t bar = 0;
    std::size_t label_room = p.label.size();
    if (room >= p.label.size() + brackets + kMinBarWidth) {
        bar = std::min(room - p.label.size() - brackets, kMaxBarWidth);
    } else if (room >= kMinLabelWidth + brackets + kMinBarWidth) {
        bar = kMinBarWidth;
        label_room = room - brackets - bar;
    } else {
        return fit(p.label + tail, width);
    }
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
    const std::string bar_text = " [" + std::string(filled, '#') + std::string(bar - filled, '-') + "]";
    return fit(fit(p.label, label_room) + bar_text + tail, width);
}

std::string spinner_line(const ProgressSnapshot& p, unsigned frame, std::size_t width) {
    constexpr char kFrames[] = {'|', '/', '-', '\\'};
    std::string line = std::string(1, kFrames[frame % 4]) + " " + p.label + "  " + duration_text(p.elapsed_s);
    return fit(line, width);
}

}  // namespace hostlink::cli
