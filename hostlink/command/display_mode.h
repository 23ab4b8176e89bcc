// The third argument of every export: how the progress dialog looks and what
// bounds the exchange. Above 0 the dialog is minimised and the exchange may
// last that many seconds; 0 minimised without limit; -1 progress bar and
// file name; -2 status texts. Other negative values show an empty dialog.
// The engine never sees it: policy_for turns it into the exchange's policy.
#pragma once

#include <cstdint>

#include "hostlink/protocol/link_policy.h"
#include "hostlink/protocol/link_types.h"

namespace hostlink {

class DisplayMode {
public:
    static constexpr std::int32_t kProgressBar = -1;
    static constexpr std::int32_t kText = -2;
    // Steps of the bar from empty to full, one per 3 % of a transfer.
    static constexpr std::int32_t kBarSteps = 33;

    constexpr DisplayMode() = default;
    constexpr explicit DisplayMode(std::int32_t value) : value_(value) {}

    constexpr std::int32_t value() const { return value_; }
    constexpr bool shows_bar() const { return value_ == kProgressBar; }
    // The two modes with texts, a clip and a Cancel button the user can
    // press half a second after the request.
    constexpr bool shows_texts() const { return value_ == kProgressBar || value_ == kText; }
    constexpr bool has_usable_cancel() const { return shows_texts(); }
    constexpr bool has_overall_timeout() const { return value_ > 0; }
    // The modes below 0 show the dialog without taking the focus.
    constexpr bool shown_without_focus() const { return value_ < 0; }

    friend constexpr bool operator==(DisplayMode, DisplayMode) = default;

private:
    std::int32_t value_ = 0;
};

// The policy of an export's exchange: a positive mode bounds it in all (one
// second is too short for any command but u_end: it gets two); the modes with
// a usable Cancel have no bound but the user; the rest - 0 and the empty
// dialogs below -2 - get the bounds of an exchange nobody watches.
constexpr LinkPolicy policy_for(DisplayMode mode, std::uint8_t command_code) {
    if (mode.has_usable_cancel()) {
        LinkPolicy p;
        p.cancel_from_first_tick = true;
        return p;
    }
    if (mode.value() == 1 && command_code != command::End) return bounded_policy(2);
    return bounded_policy(mode.has_overall_timeout() ? mode.value() : 0);
}

}  // namespace hostlink
