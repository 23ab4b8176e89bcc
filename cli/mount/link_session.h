// One negotiated link for the whole mount: every call runs alone (the library and the line take
// one exchange at a time), and a link the device has dropped is negotiated again.
#pragma once

#include <functional>
#include <mutex>

#include "device_link.h"

namespace hostlink::mount {

class LinkSession {
public:
    explicit LinkSession(DeviceLink& link) : link_(link) {}

    // The first negotiation; the mount starts only when it succeeds.
    CallResult open();
    // Ends the link when it is up.
    CallResult close();
    // Runs one call. When it fails because the link is gone (-1, -5), the link is negotiated
    // again and the call repeated once. A link that could not be negotiated again is tried again
    // on the next call.
    CallResult run(const std::function<CallResult(DeviceLink&)>& call);
    // True while a call holds the link (a listing can then be served from the cache instead).
    bool busy();
    bool linked();
    DeviceLink& link() { return link_; }

private:
    static bool link_dropped(const CallResult& result);
    CallResult negotiate_locked();

    DeviceLink& link_;
    std::mutex mutex_;
    bool linked_ = false;
};

}  // namespace hostlink::mount
