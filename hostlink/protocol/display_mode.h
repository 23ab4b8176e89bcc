// The third argument of every export: how the progress dialog looks and what
// bounds the exchange. Above 0 the dialog is minimised and the exchange may
// last that many seconds; 0 minimised without limit; -1 progress bar and
// file name; -2 status texts. Other negative values show an empty dialog.
#pragma once

#include <cstdint>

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

    // One second is too short for any command but u_end: it gets two.
    constexpr DisplayMode for_command(std::uint8_t code) const {
        return DisplayMode{value_ == 1 && code != command::End ? 2 : value_};
    }

    constexpr std::int32_t value() const { return value_; }
    constexpr bool shows_bar() const { return value_ == kProgressBar; }
    // The two modes with texts, a clip and a Cancel button the user can
    // press half a second after the request.
    constexpr bool shows_texts() const { return value_ == kProgressBar || value_ == kText; }
    constexpr bool has_usable_cancel() const { return shows_texts(); }
    constexpr bool has_overall_timeout() const { return value_ > 0; }
    constexpr std::int32_t overall_timeout_seconds() const { return has_overall_timeout() ? value_ : 0; }
    // Nobody can press Cancel and nothing else bounds the waits.
    constexpr bool unattended() const { return !has_usable_cancel() && !has_overall_timeout(); }
    // The modes below 0 show the dialog without taking the focus.
    constexpr bool shown_without_focus() const { return value_ < 0; }

    friend constexpr bool operator==(DisplayMode, DisplayMode) = default;

private:
    std::int32_t value_ = 0;
};

}  // namespace hostlink
