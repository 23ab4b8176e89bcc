#include "hostlink/posix/device_link_posix.h"

#include "hostlink/protocol/line_speed.h"

namespace hostlink::posix {

namespace {

// A call refused because another ran on the same link is this thread's news,
// not the link's: it must not hide how the other call ended.
thread_local const DeviceLink* t_refused_on = nullptr;

// The 19200 of the handle API's default.
constexpr std::int32_t kDefaultSpeedCode = 4;

}  // namespace

std::unique_ptr<DeviceLink> DeviceLink::make(std::string path, TraceFile* shared_trace) {
    CancelSignal* cancel = CancelSignal::claim();
    if (cancel == nullptr) return nullptr;
    return std::unique_ptr<DeviceLink>(new DeviceLink(std::move(path), *cancel, shared_trace));
}

DeviceLink::DeviceLink(std::string path, CancelSignal& cancel, TraceFile* shared_trace)
    : cancel_(&cancel),
      speed_code_(kDefaultSpeedCode),
      port_(std::move(path)),
      loop_(port_, engine_, shared_trace ? *shared_trace : trace_, cancel),
      platform_(loop_, port_, cancel, engine_, idle_seconds_),
      frame_(platform_, engine_) {
    engine_.trace().set_tag(port_.path());
    if (shared_trace == nullptr) trace_.open_from_environment();
}

DeviceLink::~DeviceLink() {
    port_.close_port();
    cancel_->release();
}

void DeviceLink::set_timeouts(std::int32_t call_seconds, std::int32_t idle_seconds) {
    call_seconds_.store(call_seconds);
    idle_seconds_.store(idle_seconds);
}

bool DeviceLink::set_trace_file(const char* path) { return trace_.open(path); }

CallArgs DeviceLink::handle_args() const {
    // Display mode 0 bounds the waits that have no time-out of their own;
    // a positive one is the call's limit in all.
    return CallArgs{1, call_seconds_.load(), speed_code_.load()};
}

void DeviceLink::begin_call() { LinkFramePlatform::begin_call(); }

void DeviceLink::end_call() {
    const Outcome& outcome = CallFrame::last_outcome();
    if (outcome.cause() == Cause::CallBusy) {
        t_refused_on = this;
        return;
    }
    t_refused_on = nullptr;
    // A lost line leaves nothing to talk to: the next negotiation opens the
    // device afresh (the adapter may be back under the same name).
    if (outcome.cause() == Cause::LineLost) port_.close_port();
    std::lock_guard guard(last_lock_);
    last_.outcome = outcome;
    last_.open_failure = outcome.cause() == Cause::NoReader || outcome.cause() == Cause::PortBusy ? port_.open_failure()
                                                                                                  : OpenFailure::None;
    last_.sys_errno = last_.open_failure != OpenFailure::None ? port_.open_errno()
                      : outcome.cause() == Cause::PcSide      ? platform_.file_errno()
                                                              : 0;
}

LastCall DeviceLink::last_call() const {
    if (t_refused_on == this) return LastCall{Outcome::ours(LinkBusy, Cause::CallBusy), OpenFailure::None, 0};
    std::lock_guard guard(last_lock_);
    return last_;
}

}  // namespace hostlink::posix
