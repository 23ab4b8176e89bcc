// The device clock: six bytes (year - 2000, month, day, hour, minute,
// second) shown and parsed as "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace hostlink::cli {

using ClockBytes = std::array<uint8_t, 6>;

std::string format_clock(const ClockBytes& clock);

// DATE is YYYY-MM-DD, TIME is HH:MM or HH:MM:SS. Years 2000..2255, a day
// that exists in its month, 00:00:00..23:59:59. nullopt with a reason
// otherwise.
std::optional<ClockBytes> parse_clock(std::string_view date, std::string_view time, std::string* why = nullptr);

// A broken-down local time (from localtime_r); nullopt outside 2000..2255.
std::optional<ClockBytes> clock_from_tm(const std::tm& local);

}  // namespace hostlink::cli
