/*
 * Supplies the default clock from steady_clock, so resetting the system time moves no timer.
 */
#include "hostlink/link/transport.h"

#include <chrono>

namespace hostlink {

std::int64_t Transport::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace hostlink
