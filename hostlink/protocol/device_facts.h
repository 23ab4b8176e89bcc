// The small facts of the device every layer needs, each said once: the line
// speeds and their codes, the name limits, the attribute bits and the DOS
// date and time words. Portable: no OS header, no clock. The public header,
// the command line's lists, the shell completions and the Python package
// are held to these by static_asserts and tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hostlink {

// ---- Line speeds -----------------------------------------------------------

// A speed code of the 21 calls, its baud rate, and the byte that sets the
// pulse adapter to that rate. The adapter's codes go down by one for every
// doubling of the rate (0x14 9600, 0x13 19200, 0x12 38400); the slower rates
// continue that sequence, so an adapter that knows them is set right, and one
// that does not keeps its rate and the link fails visibly by time-out rather
// than silently. Fastest first, as lists show them.
struct SpeedRow {
    std::int32_t code;
    std::uint32_t baud;
    std::uint8_t pulse_byte;
};
inline constexpr SpeedRow kSpeeds[] = {
    {3, 38400, 0x12}, {4, 19200, 0x13}, {5, 9600, 0x14}, {6, 4800, 0x15},
    {7, 2400, 0x16},  {8, 1200, 0x17},  {9, 600, 0x18},  {10, 300, 0x19},
};
// What a speed code outside the table runs at.
inline constexpr std::uint32_t kUnknownCodeBaud = 9600;
// The handle calls', the command line's and the Python package's speed when
// none is given.
inline constexpr std::uint32_t kDefaultBaud = 19200;

constexpr const SpeedRow* speed_row_for_code(std::int32_t code) {
    for (const SpeedRow& row : kSpeeds)
        if (row.code == code) return &row;
    return nullptr;
}
constexpr const SpeedRow* speed_row_for_baud(std::uint32_t baud) {
    for (const SpeedRow& row : kSpeeds)
        if (row.baud == baud) return &row;
    return nullptr;
}
constexpr bool knows_baud(std::uint32_t baud) {
    for (const SpeedRow& row : kSpeeds)
        if (row.baud == baud) return true;
    return false;
}
static_assert(knows_baud(kUnknownCodeBaud) && knows_baud(kDefaultBaud));

// ---- Name limits -----------------------------------------------------------

// The longest device name each command takes, in bytes without the NUL.
inline constexpr std::size_t kLongNameMax = 126;  // delete, list, remove and change folder, download
inline constexpr std::size_t kShortNameMax = 63;  // make folder, upload
inline constexpr std::size_t kPairNameMax = 62;   // copy and rename, each name
// A pair's length prefixes count the NUL: 63 for the longest name.
inline constexpr std::size_t kPairNameWithNul = kPairNameMax + 1;

// ---- Attribute bits --------------------------------------------------------

// The DOS bits of a directory entry's attribute byte.
namespace attribute {
inline constexpr std::uint8_t ReadOnly = 0x01;
inline constexpr std::uint8_t Hidden = 0x02;
inline constexpr std::uint8_t System = 0x04;
inline constexpr std::uint8_t Directory = 0x10;
inline constexpr std::uint8_t Archive = 0x20;
}  // namespace attribute

// ---- DOS date and time -----------------------------------------------------

// The years a DOS date word holds.
inline constexpr int kDosFirstYear = 1980;
inline constexpr int kDosLastYear = 2107;

// A DOS date and time taken apart (no calendar check: the device's values as
// they are; month 0 or second 62 stay so).
struct DosDateTime {
    int year = kDosFirstYear;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

constexpr DosDateTime split_dos_date_time(std::uint16_t dos_date, std::uint16_t dos_time) {
    return DosDateTime{kDosFirstYear + (dos_date >> 9), (dos_date >> 5) & 0x0F, dos_date & 0x1F, dos_time >> 11,
                       (dos_time >> 5) & 0x3F,          (dos_time & 0x1F) * 2};
}

// The two words of a moment; seconds go down to an even number. Fields out
// of their ranges give nothing.
struct DosWords {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
constexpr std::optional<DosWords> dos_words(const DosDateTime& t) {
    if (t.year < kDosFirstYear || t.year > kDosLastYear || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) {
        return std::nullopt;
    }
    return DosWords{static_cast<std::uint16_t>(((t.year - kDosFirstYear) << 9) | (t.month << 5) | t.day),
                    static_cast<std::uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2))};
}

// ---- Calendar --------------------------------------------------------------

// Whether a date is one the calendar has (no 30 February).
constexpr bool is_calendar_date(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                       std::chrono::day{static_cast<unsigned>(day)}}
        .ok();
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm). Any
// month and day count on, as the device's words may hold month 0 or 15.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The civil date of a count of days since 1970-01-01 (the same algorithm).
struct CivilDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
};
constexpr CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate d;
    d.day = doy - (153 * mp + 2) / 5 + 1;
    d.month = mp < 10 ? mp + 3 : mp - 9;
    d.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (d.month <= 2 ? 1 : 0));
    return d;
}
static_assert(days_from_civil(1970, 1, 1) == 0 && civil_from_days(days_from_civil(2024, 2, 29)).day == 29);

}  // namespace hostlink
