/*
 * Runs calls on one device path and keeps how the last of them ended, for a result code and a
 * text. The constructor wires loop, platform and frame over one port, one engine and one cancel
 * signal. When a call ends, its outcome, the port's open failure and the matching errno go into
 * one record under a lock; a refusal as busy is noted per thread instead. The code and the text
 * are then worked out from a copy of that record, without asking the port again.
 */
#include "hostlink/posix/device_link_posix.h"

#include <cstring>

#include "hostlink/command/step_texts.h"
#include "hostlink/include/hostlink.h"
#include "hostlink/protocol/line_speed.h"

namespace hostlink::posix {

namespace {

// A call refused because another ran on the same link is this thread's news,
// not the link's: it must not hide how the other call ended.
thread_local const DeviceLink* t_refused_on = nullptr;

// The 19200 of the handle API's default.
constexpr std::int32_t kDefaultSpeedCode = 4;

}  // namespace

// Claims the cancel signal first, since the link cannot be built without one; nullptr when none
// could be had.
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
    // A shared trace is opened by its owner; only a link with its own reads the environment.
    if (shared_trace == nullptr) trace_.open_from_environment();
}

DeviceLink::~DeviceLink() {
    port_.close_port();
    // Comes last: once released, the signal may be claimed by another link.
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
    // Done before the busy check, so a refused call drops its announcement too.
    LinkFramePlatform::announce_next_upload(std::nullopt);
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
    // Only these two causes take the port's failure; any other outcome records None, whatever the
    // port still reports.
    last_.open_failure = outcome.cause() == Cause::NoReader || outcome.cause() == Cause::PortBusy ? port_.open_failure()
                                                                                                  : OpenFailure::None;
    last_.sys_errno = last_.open_failure != OpenFailure::None ? port_.open_errno()
                      : outcome.cause() == Cause::PcSide      ? platform_.file_errno()
                                                              : 0;
}

// If thread B is refused while thread A's call runs, B reads LinkBusy here and A still reads its
// own outcome. B's note lasts until a call of B's, on whichever link, ends without being refused.
LastCall DeviceLink::last_call() const {
    if (t_refused_on == this) return LastCall{Outcome::ours(LinkBusy, Cause::CallBusy), OpenFailure::None, 0};
    std::lock_guard guard(last_lock_);
    return last_;
}

int result_code(const LastCall& last) {
    const Outcome& o = last.outcome;
    if (o.succeeded()) return HL_OK;
    // The device's own code stays recoverable: code n becomes HL_E_DEVICE - n.
    if (o.from_device()) return HL_E_DEVICE - o.public_code();
    switch (o.public_code()) {
        case LinkBusy: return HL_E_BUSY;
        case Cancelled: return HL_E_CANCELLED;
        case TimedOut: return HL_E_TIMED_OUT;
        case SystemError: return HL_E_PC;
        case BadDirectoryEntry: return HL_E_BAD_ENTRY;
        case ArgumentTooLong: return HL_E_NAME;
        default: break;
    }
    if (o.cause() == Cause::PcSide) return HL_E_PC;  // a download's file that could not be written
    switch (last.open_failure) {
        case OpenFailure::Busy: return HL_E_BUSY;
        case OpenFailure::NotSerialPort:
        case OpenFailure::Unopenable: return HL_E_PORT;
        case OpenFailure::None: break;
    }
    return HL_E_LINK;
}

std::string result_text(const std::string& path, const LastCall& last) {
    const Outcome& o = last.outcome;
    if (o.succeeded()) return {};
    if (o.from_device()) return hostlink::result_text(result_code(last));
    // Stays empty without an errno; with ENOENT the Unopenable text ends in ": No such file or
    // directory".
    const std::string system = last.sys_errno != 0 ? std::string(": ") + std::strerror(last.sys_errno) : "";
    switch (last.open_failure) {
        case OpenFailure::Busy: return "another program holds " + path;
        case OpenFailure::NotSerialPort: return path + " is not a serial port";
        case OpenFailure::Unopenable: return "cannot open " + path + system;
        case OpenFailure::None: break;
    }
    if (o.cause() == Cause::PcSide) return std::string(cause_text(o.cause())) + system;
    if (o.public_code() == ArgumentTooLong || o.public_code() == BadDirectoryEntry) {
        return hostlink::result_text(result_code(last));
    }
    const char* why = cause_text(o.cause());
    // A cause without a text of its own falls back to the text of the result code.
    return *why != '\0' ? why : hostlink::result_text(result_code(last));
}

}  // namespace hostlink::posix
