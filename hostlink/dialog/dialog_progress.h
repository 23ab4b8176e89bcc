// What the progress dialog makes of a running exchange: the engine reports
// ticks and bytes done, the dialog decides when its Cancel button and window
// become usable and how far its bar has come. Portable, for the Win32 dialog
// and the tests that stand in for it.
#pragma once

#include <cstdint>

#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/link_policy.h"

namespace hostlink::dialog {

// The bar's position once `done` of `total` bytes are through: one step per
// whole 3 %, never back, at most DisplayMode::kBarSteps. Nothing to move
// counts as all of it.
std::int32_t bar_position_for(std::int64_t done, std::int64_t total, std::int32_t position);

class DialogProgress {
public:
    // A new exchange, shown in `mode` under `policy`: the bar empty.
    void begin(DisplayMode mode, const LinkPolicy& policy);
    // Whether a tick the engine took enables Cancel, then the window, while
    // it is still disabled: every tick where the policy offers Cancel from
    // the first one on, else a tick that found a wait armed.
    bool enables_on_tick(bool waiting, bool window_enabled) const;
    // The bar's steps owed now that `done` of `total` bytes are through;
    // none where the mode shows no bar.
    std::int32_t bar_steps_for(std::int64_t done, std::int64_t total);

private:
    bool shows_bar_ = false;
    bool cancel_from_first_tick_ = false;
    std::int32_t bar_position_ = 0;
};

}  // namespace hostlink::dialog
