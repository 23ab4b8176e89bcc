// The signals that stop the command line: each cancels the call that runs,
// so that the link is ended and no half-written file is left behind.
#pragma once

#include <signal.h>

#include <array>

namespace hostlink::cli {

inline constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace hostlink::cli
