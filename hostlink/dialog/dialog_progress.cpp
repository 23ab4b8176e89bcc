#include "hostlink/dialog/dialog_progress.h"

#include <algorithm>

namespace hostlink::dialog {

std::int32_t bar_position_for(std::int64_t done, std::int64_t total, std::int32_t position) {
    double percent = 100.0;
    if (total > 0) percent = std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(total));
    while ((position + 1) * 3 <= percent && position != DisplayMode::kBarSteps) ++position;
    return position;
}

void DialogProgress::begin(DisplayMode mode, const LinkPolicy& policy) {
    shows_bar_ = mode.shows_bar();
    cancel_from_first_tick_ = policy.cancel_from_first_tick;
    bar_position_ = 0;
}

bool DialogProgress::enables_on_tick(bool waiting, bool window_enabled) const {
    return (cancel_from_first_tick_ || waiting) && !window_enabled;
}

std::int32_t DialogProgress::bar_steps_for(std::int64_t done, std::int64_t total) {
    if (!shows_bar_) return 0;
    const std::int32_t position = bar_position_for(done, total, bar_position_);
    const std::int32_t steps = position - bar_position_;
    bar_position_ = position;
    return steps;
}

}  // namespace hostlink::dialog
