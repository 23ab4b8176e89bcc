#include "hostlink/link/device_link.h"

#include <cerrno>
#include <cstring>

#include "hostlink/command/step_texts.h"
#include "hostlink/include/hostlink.h"
#include "hostlink/protocol/line_speed.h"

namespace hostlink {

namespace {

// A call refused because another ran on the same link is this thread's news,
// not the link's: it must not hide how the other call ended.
thread_local const DeviceLink* t_refused_on = nullptr;

// The 19200 of the handle API's default.
constexpr std::int32_t kDefaultSpeedCode = 4;

// A checked download gives up when this many fetches brought no two in a
// row that agree; a checked upload when this many sends left the device's
// copy differing.
constexpr int kMostFetches = 4;
constexpr int kMostUploads = 3;

constexpr Outcome kPcFile = Outcome::ours(SystemError, Cause::PcSide);
constexpr Outcome kReadsDisagree = Outcome::ours(LinkFailed, Cause::ReadsDisagree);
constexpr Outcome kCopyDiffers = Outcome::ours(LinkFailed, Cause::CopyDiffers);

}  // namespace

std::unique_ptr<DeviceLink> DeviceLink::make(std::unique_ptr<Transport> transport, CallCancel* cancel,
                                             TraceSink* shared_trace) {
    if (cancel == nullptr) return nullptr;
    return std::unique_ptr<DeviceLink>(new DeviceLink(std::move(transport), *cancel, shared_trace));
}

DeviceLink::DeviceLink(std::unique_ptr<Transport> port, CallCancel& cancel, TraceSink* shared_trace)
    : cancel_(&cancel),
      speed_code_(kDefaultSpeedCode),
      port_(std::move(port)),
      trace_(make_link_trace_file()),
      loop_(*port_, engine_, shared_trace ? *shared_trace : *trace_, cancel),
      platform_(loop_, *port_, cancel, engine_, idle_seconds_),
      frame_(platform_, engine_) {
    engine_.trace().set_tag(port_->name());
    if (shared_trace == nullptr) trace_->open_from_environment();
}

DeviceLink::~DeviceLink() {
    port_->close_port();
    cancel_->release();
}

void DeviceLink::set_timeouts(std::int32_t call_seconds, std::int32_t idle_seconds) {
    call_seconds_.store(call_seconds);
    idle_seconds_.store(idle_seconds);
}

bool DeviceLink::set_trace_file(const char* path) { return trace_->open(path); }

CallArgs DeviceLink::handle_args() const {
    // A positive time-out is the call's limit in all; without one the waits
    // that have no time-out of their own are bounded.
    return CallArgs{1, 0, speed_code_.load(), bounded_policy(call_seconds_.load())};
}

void DeviceLink::begin_call(bool handle_call) { LinkFramePlatform::begin_call(handle_call); }

void DeviceLink::end_call(std::optional<OwnEnd> own) {
    const Outcome outcome = own ? own->outcome : CallFrame::last_outcome();
    if (outcome.cause() == Cause::CallBusy) {
        t_refused_on = this;
        return;
    }
    t_refused_on = nullptr;
    // A lost line leaves nothing to talk to: the next negotiation opens the
    // device afresh (the adapter may be back under the same name). A device
    // that restarted holds no link any more: the next one negotiates again.
    if (outcome.cause() == Cause::LineLost || outcome.cause() == Cause::DeviceRestarted) port_->close_port();
    std::lock_guard guard(last_lock_);
    last_.outcome = outcome;
    last_.open_failure = outcome.cause() == Cause::NoReader || outcome.cause() == Cause::PortBusy
                             ? port_->open_failure()
                             : OpenFailure::None;
    last_.sys_errno = own                                       ? own->sys_errno
                      : last_.open_failure != OpenFailure::None ? port_->open_errno()
                      : outcome.cause() == Cause::PcSide        ? platform_.file_errno()
                                                                : 0;
    last_.line_errors = engine_.line_errors();
}

void DeviceLink::download(const char* device_name, const char* local_path) {
    begin_call(true);
    end_call(checked_download(handle_args(), device_name, local_path));
}

void DeviceLink::upload(const char* local_path, const char* device_name, std::optional<AnnouncedStamp> stamp) {
    begin_call(true);
    end_call(checked_upload(handle_args(), local_path, device_name, stamp));
}

bool DeviceLink::fetch(const CallArgs& a, const char* device_name, const std::string& local_path, bool verifying) {
    loop_.set_verifying(verifying);
    frame_.download(a, device_name, local_path.c_str(), nullptr);
    loop_.set_verifying(false);
    return CallFrame::last_outcome().succeeded();
}

// Fetches into scratch files beside the target until two fetches in a row
// agree (or, after line errors only, until the first is clean), then puts
// the agreed bytes in place as a plain download would, dated and with the
// device's attributes. The target is taken first, so one that cannot be
// replaced is refused before anything is sent, and kept as it was on any
// failure. nullopt: the last exchange's outcome is the call's.
std::optional<DeviceLink::OwnEnd> DeviceLink::checked_download(const CallArgs& a, const char* device_name,
                                                               const char* local_path) {
    const VerifyMode mode = verify_.load();
    if (mode == VerifyMode::Off || local_path == nullptr) {
        frame_.download(a, device_name, local_path, nullptr);
        return std::nullopt;
    }
    int target_errno = 0;
    errno = 0;
    const std::unique_ptr<DownloadFile> target = pc::create_download_file(local_path, nullptr, &target_errno);
    if (!target) return OwnEnd{kPcFile, errno};
    // Nothing can be made beside /dev/null or a FIFO: the scratch files go to the temporary folder.
    const std::string folder = pc::is_stream_target(local_path) ? std::string() : pc::folder_of(local_path);

    std::unique_ptr<pc::ScratchFile> earlier = pc::make_scratch_file(folder);
    if (!earlier) return OwnEnd{kPcFile, errno};
    if (!fetch(a, device_name, earlier->path(), false)) return std::nullopt;
    int fetches = 1;
    bool agreed = mode == VerifyMode::AfterLineErrors && engine_.line_errors() == 0;
    while (!agreed) {
        if (fetches == kMostFetches) return OwnEnd{kReadsDisagree, 0};
        std::unique_ptr<pc::ScratchFile> later = pc::make_scratch_file(folder);
        if (!later) return OwnEnd{kPcFile, errno};
        if (!fetch(a, device_name, later->path(), true)) return std::nullopt;
        ++fetches;
        const std::optional<bool> same = pc::same_bytes(earlier->path(), later->path());
        if (!same) return OwnEnd{kPcFile, errno};
        agreed = *same;
        earlier = std::move(later);
    }

    const TransferState& t = engine_.transfer();
    if (!pc::copy_bytes(earlier->path(), *target)) return OwnEnd{kPcFile, target_errno != 0 ? target_errno : errno};
    target->set_times(t.file.dos_date, t.file.dos_time);
    if (!target->commit(t.file.attributes)) return OwnEnd{kPcFile, target_errno};
    return std::nullopt;
}

// Sends the file, then reads the device's copy back into a scratch file
// and compares; a difference sends it again, with the date and attributes
// the first send announced. nullopt: the last exchange's outcome is the
// call's.
std::optional<DeviceLink::OwnEnd> DeviceLink::checked_upload(const CallArgs& a, const char* local_path,
                                                             const char* device_name,
                                                             std::optional<AnnouncedStamp> stamp) {
    const VerifyMode mode = verify_.load();
    for (int uploads = 1;; ++uploads) {
        frame_.upload(a, local_path, device_name, nullptr, stamp);
        if (!CallFrame::last_outcome().succeeded() || mode == VerifyMode::Off) return std::nullopt;
        // A send after a difference is read back whatever its line did.
        if (uploads == 1 && mode == VerifyMode::AfterLineErrors && engine_.line_errors() == 0) return std::nullopt;
        const std::unique_ptr<pc::ScratchFile> copy = pc::make_scratch_file("");
        if (!copy) return OwnEnd{kPcFile, errno};
        if (!fetch(a, device_name, copy->path(), true)) return std::nullopt;
        const std::optional<bool> same = pc::same_bytes(local_path, copy->path());
        if (!same) return OwnEnd{kPcFile, errno};
        if (*same) return std::nullopt;
        if (uploads == kMostUploads) return OwnEnd{kCopyDiffers, 0};
    }
}

LastCall DeviceLink::last_call() const {
    if (t_refused_on == this) return LastCall{Outcome::ours(LinkBusy, Cause::CallBusy), OpenFailure::None, 0};
    std::lock_guard guard(last_lock_);
    return last_;
}

int result_code(const LastCall& last) {
    const Outcome& o = last.outcome;
    if (o.succeeded()) return HL_OK;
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
    // A download's file that could not be written, a check that failed: the cause decides.
    if (const CauseRow* why = cause_row(o.cause()); why != nullptr && why->handle != HandleOk) return why->handle;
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
    return *why != '\0' ? why : hostlink::result_text(result_code(last));
}

}  // namespace hostlink
