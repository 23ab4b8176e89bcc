// How an exchange ended, and who ended it why. The public code alone mixes
// these up: LinkFailed stands for several causes, and a device's status word
// shares its values with our codes 2 and 3. The engine and the call frame
// keep them apart; the frame hands the caller only the code.
#pragma once

#include <cstdint>

#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/outcome_table.h"

namespace hostlink {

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
