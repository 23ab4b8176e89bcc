// How an export's display mode becomes the policy its exchange runs under.
#include <gtest/gtest.h>

#include <climits>

#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/link_limits.h"

namespace hostlink {
namespace {

// Display modes and command codes are put through policy_for, and each row is checked field by
// field. A positive mode is an overall limit in seconds, with a floor of 2 for some commands; 0
// and unknown negative modes bound the hello and the answer separately; the two dialog modes set
// no time bound but allow a cancel from the first tick.
TEST(PolicyFor, EachDisplayModeGivesItsBoundsAndCancel) {
    constexpr std::int32_t kHello = limits::kUnattendedHelloWaitSeconds;
    constexpr std::int32_t kAnswer = limits::kUnattendedResponseWaitSeconds;
    struct Case {
        std::int32_t mode;
        std::uint8_t code;
        std::int32_t overall, hello, answer;
        bool cancel;
    };
    // Mode 1 becomes 2 for Reset and Negotiate but stays 1 for End, so the command counts as well
    // as the mode.
    const Case cases[] = {
        {1, command::Reset, 2, 0, 0, false},  // one second is too short
        {1, command::Negotiate, 2, 0, 0, false},
        {1, command::End, 1, 0, 0, false},  // but enough for the end command
        {2, command::Reset, 2, 0, 0, false},
        {30, command::Download, 30, 0, 0, false},
        {0, command::Negotiate, 0, kHello, kAnswer, false},
        {0, command::Format, 0, kHello, kAnswer, false},
        {DisplayMode::kProgressBar, command::Download, 0, 0, 0, true},
        {DisplayMode::kText, command::Negotiate, 0, 0, 0, true},
        {-3, command::Reset, 0, kHello, kAnswer, false},  // an empty dialog: as 0
        {INT32_MIN, command::Upload, 0, kHello, kAnswer, false},
    };
    for (const Case& c : cases) {
        const LinkPolicy p = policy_for(DisplayMode{c.mode}, c.code);
        EXPECT_EQ(p.overall_seconds, c.overall) << "mode " << c.mode << " command " << int{c.code};
        EXPECT_EQ(p.hello_wait_seconds, c.hello) << "mode " << c.mode << " command " << int{c.code};
        EXPECT_EQ(p.response_wait_seconds, c.answer) << "mode " << c.mode << " command " << int{c.code};
        EXPECT_EQ(p.cancel_from_first_tick, c.cancel) << "mode " << c.mode << " command " << int{c.code};
        // The retry limits are the same in every row: neither mode nor command changes them.
        EXPECT_EQ(p.retries.request_attempts, limits::kRequestAttempts) << "mode " << c.mode;
        EXPECT_EQ(p.retries.retries, limits::kRetryLimit) << "mode " << c.mode;
        EXPECT_EQ(p.retries.send_refusals, limits::kSendRefusals) << "mode " << c.mode;
    }
}

}  // namespace
}  // namespace hostlink
