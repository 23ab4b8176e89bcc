/*
 * Translates between speed codes, baud rates and pulse adapter bytes by searching one constant
 * table, each lookup with its own answer for a value that has no row.
 */
#include "hostlink/protocol/line_speed.h"

#include <array>

namespace hostlink {

namespace {
struct SpeedRow {
    std::int32_t code;
    std::uint32_t baud;
    std::uint8_t pulse_byte;
};
constexpr std::array<SpeedRow, 8> kSpeeds{{
    {3, 38400, 0x12},
    {4, 19200, 0x13},
    {5, 9600, 0x14},
    {6, 4800, 0x15},
    {7, 2400, 0x16},
    {8, 1200, 0x17},
    {9, 600, 0x18},
    {10, 300, 0x19},
}};
constexpr std::uint32_t kDefaultBaud = 9600;
constexpr std::uint8_t kDefaultPulseByte = 0x14;
}  // namespace

std::uint32_t baud_for_speed_code(std::int32_t speed_code) {
    for (const SpeedRow& row : kSpeeds)
        if (row.code == speed_code) return row.baud;
    return kDefaultBaud;
}

std::int32_t speed_code_for_baud(std::uint32_t baud) {
    for (const SpeedRow& row : kSpeeds)
        if (row.baud == baud) return row.code;
    // No default speed here: -1 cannot be mistaken for a code, as the table's run from 3 to 10.
    return -1;
}

std::uint8_t pulse_speed_byte(std::uint32_t baud) {
    // Only an exact rate matches: 14400 gets 0x14, the same byte as 9600.
    for (const SpeedRow& row : kSpeeds)
        if (row.baud == baud) return row.pulse_byte;
    return kDefaultPulseByte;
}

}  // namespace hostlink
