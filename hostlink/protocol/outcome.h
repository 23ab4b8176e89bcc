// How an exchange ended, and who ended it why. The public code alone mixes
// these up: LinkFailed stands for several causes, and a device's status word
// shares its values with our codes 2 and 3. The engine and the call frame
// keep them apart; the frame hands the caller only the code.
#pragma once

#include <cstdint>

#include "hostlink/protocol/link_types.h"

namespace hostlink {

enum class Cause : std::uint8_t {
    Success,
    DeviceStatus,      // the device answered with its own status word
    DeviceCancelled,   // the device sent CAN
    RetriesExhausted,  // our retries, or the device's refusals, ran out
    IncompleteAnswer,  // a success without its data, or another command's answer
    BrokenTransfer,    // a block lost, a file that ends early or runs long
    PcSide,            // the PC's file or disk
    UserCancelled,
    TimedOut,
    PortBusy,          // another process holds the port
    CallBusy,          // another call is running
    ArgumentRefused,   // refused before anything was sent
    NoReader,          // the port could not be opened or read
    EndedFromOutside,  // whoever ran the exchange stopped running it
    NotStarted,        // the call failed before any exchange
    LineLost,          // the port hung up: the adapter was pulled or the device went away
    ReadsDisagree,     // a checked download: no two fetches of the device's file in a row agreed
    CopyDiffers,       // a checked upload: the device's copy kept differing from the file sent
    DeviceRestarted,   // the device said hello where a frame should begin
};
// A few words for the trace's end line.
constexpr const char* cause_name(Cause c) {
    switch (c) {
        case Cause::Success: return "success";
        case Cause::DeviceStatus: return "device status";
        case Cause::DeviceCancelled: return "device sent CAN";
        case Cause::RetriesExhausted: return "retries ran out";
        case Cause::IncompleteAnswer: return "answer incomplete";
        case Cause::BrokenTransfer: return "transfer broken";
        case Cause::PcSide: return "PC file or disk";
        case Cause::UserCancelled: return "cancelled";
        case Cause::TimedOut: return "timed out";
        case Cause::PortBusy: return "port busy";
        case Cause::CallBusy: return "another call runs";
        case Cause::ArgumentRefused: return "argument refused";
        case Cause::NoReader: return "port not open";
        case Cause::EndedFromOutside: return "ended from outside";
        case Cause::NotStarted: return "not started";
        case Cause::LineLost: return "line lost";
        case Cause::ReadsDisagree: return "fetches disagree";
        case Cause::CopyDiffers: return "device copy differs";
        case Cause::DeviceRestarted: return "device restarted";
    }
    return "?";
}

class Outcome {
public:
    constexpr Outcome() = default;

    // A response's status word: 0 is the device's success.
    static constexpr Outcome device(std::uint16_t status) {
        return Outcome{status, status == 0 ? Cause::Success : Cause::DeviceStatus};
    }
    static constexpr Outcome ours(ResultCode code, Cause why) { return Outcome{code, why}; }

    constexpr std::int32_t public_code() const { return code_; }
    constexpr Cause cause() const { return cause_; }
    constexpr bool from_device() const { return cause_ == Cause::DeviceStatus; }
    constexpr bool succeeded() const { return code_ == ResultOk; }

private:
    constexpr Outcome(std::int32_t code, Cause cause) : code_(code), cause_(cause) {}

    std::int32_t code_ = ResultOk;
    Cause cause_ = Cause::Success;
};

}  // namespace hostlink
