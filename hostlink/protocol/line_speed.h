// The line speeds the library knows, and how a caller's numbers map to the
// port and its speed. Shared by every platform's port.
#pragma once

#include <cstdint>

namespace hostlink {

// Baud rate of a caller's speed code; any code outside 3..10 runs at 9600.
std::uint32_t baud_for_speed_code(std::int32_t speed_code);

// The speed code of a baud rate, or -1 when the table has none.
std::int32_t speed_code_for_baud(std::uint32_t baud);

// The byte that sets the pulse adapter to a rate (device_facts.h's table).
std::uint8_t pulse_speed_byte(std::uint32_t baud);

// The port a caller's number names: only its low byte counts (256 is port 0,
// 257 is port 1).
inline std::uint8_t port_number_of(std::int32_t port) { return static_cast<std::uint8_t>(port & 0xFF); }

}  // namespace hostlink
