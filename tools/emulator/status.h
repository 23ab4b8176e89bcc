// Status codes the emulated device puts into bytes 4-5 of its responses.
// They avoid 2 and 3, which the PC library uses for its own results, so a
// caller can tell a device refusal from a local one.
#pragma once

#include <cstdint>

namespace hl::emu::status {

inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kNotFound = 4;         // no such file or directory (also a missing parent)
inline constexpr uint16_t kExists = 5;           // the target name is taken
inline constexpr uint16_t kBadName = 6;          // name refused: empty, too long, bad byte, "." or "..", drive, root
inline constexpr uint16_t kWrongKind = 7;        // a directory where a file is needed, or the reverse
inline constexpr uint16_t kNotEmpty = 8;         // rmdir of a directory that still holds entries
inline constexpr uint16_t kBadRequest = 9;       // payload malformed, bad subcode, bad clock, no listing to continue
inline constexpr uint16_t kUnknownCommand = 10;  // command code the device does not know
inline constexpr uint16_t kIoError = 11;         // the flash (host folder) failed

}  // namespace hl::emu::status
