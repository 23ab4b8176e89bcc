// Command codes as the device reads them from byte 0 of a request (and echoes
// in its response). The emulator is the other end of the line and links
// nothing of the PC library, so that a wrong code on one side shows up as a
// disagreement instead of being shared by both: it keeps its own names.
#pragma once

#include <cstdint>

namespace hl::emu::command {

inline constexpr uint8_t kEnd = 0;
inline constexpr uint8_t kCopy = 1;
inline constexpr uint8_t kDelete = 2;
inline constexpr uint8_t kList = 3;
inline constexpr uint8_t kFormat = 4;
inline constexpr uint8_t kRename = 5;
inline constexpr uint8_t kReset = 6;
inline constexpr uint8_t kVersion = 7;
inline constexpr uint8_t kDownload = 8;
inline constexpr uint8_t kUpload = 9;
inline constexpr uint8_t kMakeDir = 10;
inline constexpr uint8_t kRemoveDir = 11;
inline constexpr uint8_t kChangeDir = 12;
inline constexpr uint8_t kGetClock = 13;
inline constexpr uint8_t kSetClock = 14;
inline constexpr uint8_t kBattery = 15;
inline constexpr uint8_t kGetSysfile = 16;
inline constexpr uint8_t kSetSysfile = 17;
inline constexpr uint8_t kCheckDisk = 18;
// The PC's adapter speed switch starts with this byte; it never travels as
// a request, so a request that starts with it is a new session.
inline constexpr uint8_t kSpeedSwitch = 20;

}  // namespace hl::emu::command
