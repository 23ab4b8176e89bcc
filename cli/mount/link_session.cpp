#include "link_session.h"

namespace hostlink::mount {

bool LinkSession::link_dropped(const CallResult& result) {
    return !result.ok() && (result.err == kErrLinkFailed || result.err == kErrTimedOut);
}

CallResult LinkSession::negotiate_locked() {
    CallResult result = link_.negotiate();
    linked_ = result.ok();
    return result;
}

CallResult LinkSession::open() {
    std::lock_guard lock(mutex_);
    return negotiate_locked();
}

CallResult LinkSession::close() {
    std::lock_guard lock(mutex_);
    if (!linked_) return {};
    linked_ = false;
    return link_.end();
}

CallResult LinkSession::run(const std::function<CallResult(DeviceLink&)>& call) {
    std::lock_guard lock(mutex_);
    if (!linked_) {
        CallResult nego = negotiate_locked();
        if (!nego.ok()) return nego;
    }
    CallResult result = call(link_);
    if (!link_dropped(result)) return result;
    CallResult nego = negotiate_locked();
    if (!nego.ok()) return result;
    result = call(link_);
    if (link_dropped(result)) linked_ = false;
    return result;
}

bool LinkSession::busy() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    return !lock.owns_lock();
}

bool LinkSession::linked() {
    std::lock_guard lock(mutex_);
    return linked_;
}

}  // namespace hostlink::mount
