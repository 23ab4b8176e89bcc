/*
 * Runs device calls one at a time under a mutex, connecting first when the link is down and trying
 * a call once more after a lost link. Each successful connect raises generation_, which tells one
 * link from the next. A stop request takes no lock, as a signal handler may have interrupted its
 * holder.
 */
#include "link_session.h"

namespace hostlink::mount {

static_assert(std::atomic<bool>::is_always_lock_free, "request_stop runs in signal handlers");

LinkSession::LinkSession(DeviceLink& link, Logger log, Clock clock)
    : link_(link), log_(std::move(log)), clock_(std::move(clock)) {}

bool LinkSession::may_have_dropped(const CallResult& result) {
    return result.code == HL_E_LINK || result.code == HL_E_TIMED_OUT;
}

CallResult LinkSession::ending() const {
    CallResult result;
    result.code = HL_E_CANCELLED;
    result.text = "the mount is ending";
    result.said = true;
    return result;
}

CallResult LinkSession::open() {
    std::lock_guard lock(mutex_);
    CallResult result = link_.connect(0);
    if (result.ok()) ++generation_;
    return result;
}

CallResult LinkSession::close() {
    std::lock_guard lock(mutex_);
    if (!link_.connected()) return {};
    return link_.disconnect();
}

CallResult LinkSession::reconnect_locked() {
    // During the pause the stored failure is returned again without trying the port, marked as
    // already logged.
    if (pause_until_ && clock_() < *pause_until_) {
        CallResult result = last_failure_;
        result.said = true;
        return result;
    }
    pause_until_.reset();
    CallResult result = link_.connect(kReconnectHelloSeconds);
    if (result.ok()) {
        ++generation_;
        if (outage_said_) log_("the link to the device is back");
        outage_said_ = false;
        return result;
    }
    // Only a time-out starts the pause; after other failures the next operation tries at once.
    if (result.code == HL_E_TIMED_OUT) pause_until_ = clock_() + kReconnectPause;
    // Said once for the whole outage, not by every operation that meets it.
    if (!outage_said_) log_("cannot reach the device: " + result.text);
    outage_said_ = true;
    result.said = true;
    last_failure_ = result;
    return result;
}

CallResult LinkSession::run(const Call& call) {
    std::lock_guard lock(mutex_);
    if (stopping()) return ending();
    if (!link_.connected()) {
        if (CallResult result = reconnect_locked(); !result.ok()) return result;
    }
    CallResult result = call(link_);
    if (!may_have_dropped(result) || stopping()) return result;
    // The device may have forgotten the link (it restarted, or timed us out): start afresh. A lost
    // line has closed the port already.
    if (link_.connected()) link_.disconnect();
    if (!reconnect_locked().ok()) return result;
    log_("the link to the device was made again after: " + result.text);
    result = call(link_);
    // The first try may have been carried out before the link dropped, so a repeated remove can
    // fail because the name is already gone.
    result.repeated = true;
    return result;
}

void LinkSession::request_stop() {
    // Set before the cancel, so that run() finds it when the call returns and does not reconnect.
    stop_.store(true);
    link_.cancel();
}

}  // namespace hostlink::mount
