/*
 * Turns a directory record of the library into the mount's own entry, with the raw date words kept
 * for version checks beside a time_t worked out from the decoded fields.
 */
#include "dir_entry.h"

#include <algorithm>
#include <cstring>

namespace hostlink::mount {

namespace {

constexpr int kMonths = 12;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 59;
constexpr int kTmBaseYear = 1900;

}  // namespace

std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - kTmBaseYear;
    tm.tm_mon = std::clamp(month, 1, kMonths) - 1;
    // A day past the month's end is left to mktime, which carries it over: 31 April becomes 1 May.
    tm.tm_mday = std::max(day, 1);
    tm.tm_hour = std::clamp(hour, 0, kLastHour);
    tm.tm_min = std::clamp(minute, 0, kLastMinute);
    tm.tm_sec = std::clamp(second, 0, kLastSecond);
    // A negative value lets mktime decide whether daylight saving time applied then.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool DirEntry::same_version(const DirEntry& other) const {
    return size == other.size && dos_date == other.dos_date && dos_time == other.dos_time;
}

DirEntry entry_of(const hl_entry& entry) {
    DirEntry out;
    // The length is bounded by the array, so a name without a NUL is not read past its end.
    out.name.assign(entry.name, strnlen(entry.name, sizeof entry.name));
    out.size = static_cast<std::uint32_t>(entry.size);
    out.attributes = entry.attributes;
    out.dos_date = entry.dos_date;
    out.dos_time = entry.dos_time;
    out.mtime = local_time_of(entry.year, entry.month, entry.day, entry.hour, entry.minute, entry.second);
    return out;
}

}  // namespace hostlink::mount
