/*
 * Converts between the six clock bytes and text or a std::tm. Typed text and broken-down time both
 * end in checked(), so one set of limits holds for both. A failure comes back as nullopt, and its
 * reason goes through the why pointer if the caller gave one.
 */
#include "cli/clock_text.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "hostlink/protocol/device_facts.h"

namespace hostlink::cli {

namespace {

// The year is kept in one byte as an offset, so 2024 is 24 and 255 is the last.
constexpr int kClockBaseYear = 2000;
constexpr int kClockLastYear = kClockBaseYear + 255;

// Splits "A-B-C" into numbers; nullopt unless every part is 1..max_digits digits.
std::optional<std::vector<int>> numbers(std::string_view text, char sep, std::size_t max_digits) {
    std::vector<int> out;
    while (true) {
        const auto cut = text.find(sep);
        const auto part = text.substr(0, cut);
        int value = 0;
        // from_chars would take a minus sign: "13:-5" is no time of day.
        if (part.empty() || part.size() > max_digits || part.front() == '-') return std::nullopt;
        // from_chars stops at the first non-digit: "1x" gives 1 but leaves end short, which the
        // next line refuses.
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        out.push_back(value);
        if (cut == std::string_view::npos) return out;
        // After a trailing separator, as in "13:", the rest is empty and the next round refuses
        // it.
        text.remove_prefix(cut + 1);
    }
}

std::optional<ClockBytes> fail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return std::nullopt;
}

std::optional<ClockBytes> checked(int y, int mo, int d, int h, int mi, int s, std::string* why) {
    // Must precede the narrowing below: it keeps y - 2000 within 0..255.
    if (y < kClockBaseYear || y > kClockLastYear) return fail(why, "the device clock runs from 2000 to 2255");
    if (!is_calendar_date(y, mo, d)) return fail(why, "no such date");
    if (h > 23 || mi > 59 || s > 59) return fail(why, "no such time of day");
    return ClockBytes{static_cast<uint8_t>(y - kClockBaseYear),
                      static_cast<uint8_t>(mo),
                      static_cast<uint8_t>(d),
                      static_cast<uint8_t>(h),
                      static_cast<uint8_t>(mi),
                      static_cast<uint8_t>(s)};
}

}  // namespace

std::string format_clock(const ClockBytes& c) {
    // The longest text, with three digits in each field after the year, is 24 characters and the
    // terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", kClockBaseYear + c[0], c[1], c[2], c[3], c[4],
                  c[5]);
    return text;
}

std::optional<ClockBytes> parse_clock(std::string_view date, std::string_view time, std::string* why) {
    const auto ymd = numbers(date, '-', 4);
    if (!ymd || ymd->size() != 3) return fail(why, "the date must look like 2024-01-31");
    const auto hms = numbers(time, ':', 2);
    if (!hms || hms->size() < 2 || hms->size() > 3) return fail(why, "the time must look like 13:45 or 13:45:30");
    const int second = hms->size() == 3 ? (*hms)[2] : 0;
    return checked((*ymd)[0], (*ymd)[1], (*ymd)[2], (*hms)[0], (*hms)[1], second, why);
}

std::optional<ClockBytes> clock_from_tm(const std::tm& t) {
    // A leap second (tm_sec 60) is shown as the last second of its minute.
    const int second = t.tm_sec > 59 ? 59 : t.tm_sec;
    // std::tm counts years from 1900 and months from 0: 124 and 0 are January 2024.
    return checked(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, second, nullptr);
}

}  // namespace hostlink::cli
