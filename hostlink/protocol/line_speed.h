// The line speeds the library knows, and how a caller's numbers map to the
// port and its speed. Shared by every platform's port.
#pragma once

#include <cstdint>

namespace hostlink {

// Baud rate of a caller's speed code; any code outside 3..10 runs at 9600.
std::uint32_t baud_for_speed_code(std::int32_t speed_code);

// The speed code of a baud rate, or -1 when the table has none.
std::int32_t speed_code_for_baud(std::uint32_t baud);

// The byte that sets the pulse adapter to a rate. Its codes go down by one
// for every doubling of the rate (0x14 9600, 0x13 19200, 0x12 38400); the
// slower rates continue that sequence, so an adapter that knows them is set
// right, and one that does not keeps its rate and the link fails visibly by
// time-out rather than silently.
std::uint8_t pulse_speed_byte(std::uint32_t baud);

// The port a caller's number names: only its low byte counts (256 is port 0,
// 257 is port 1).
inline std::uint8_t port_number_of(std::int32_t port) { return static_cast<std::uint8_t>(port & 0xFF); }

}  // namespace hostlink
