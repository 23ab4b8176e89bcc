// The English text of every result the library hands out, in one table: the
// err values of the 21 calls and the codes of the handle calls, a device's
// refusal included. hl_strerror and a link's last-error text both read it, so
// they cannot say one code in two ways.
#pragma once

#include <cstdint>

namespace hostlink {

// The handle calls' results; public_codes.h holds them to hostlink.h's
// HL_E_*. Where a number is also an err value of the 21 calls it means the
// same there.
enum HandleCode : std::int32_t {
    HandleOk = 0,
    HandleLinkFailed = -1,
    HandleBadEntry = -2,
    HandleCancelled = -3,
    HandleName = -4,
    HandleTimedOut = -5,
    HandleBusy = -6,
    HandleNotConnected = -7,
    HandleArgument = -8,
    HandlePort = -9,
    HandleVerify = -10,
    HandlePcSide = -16,
    // HandleDevice - s: the device refused with its status word s.
    HandleDevice = -65536,
};

// A device's status words: 1 to 65535.
inline constexpr std::int32_t kHighestDeviceStatus = 0xFFFF;

// A short text for either kind of value: an err value of the 21 calls (a
// positive one other than 2 and 3 is the device's status: "device status s")
// or a handle call's code (HandleDevice - s: "the device refused: status s").
// Never null; a device status's text stays valid until the next call on the
// same thread, every other text for ever.
const char* result_text(std::int32_t code);

}  // namespace hostlink
