// One device on one serial port: what an hl_link is. Each link has its own
// port, engine, exchange loop, call frame, cancel, progress callback, trace
// and last error, so links never see each other's state and several devices
// run at once, one call at a time on each.
//
// The 21 calls reach a link through a port number (exports_posix.cpp); the
// handle calls hold one directly. Written against the transport seam and the
// link's system (link_system.h), so that every platform has the same links.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/link/call_cancel.h"
#include "hostlink/link/exchange_loop.h"
#include "hostlink/link/frame_platform.h"
#include "hostlink/link/link_system.h"
#include "hostlink/link/transport.h"
#include "hostlink/protocol/link_engine.h"

namespace hostlink {

// How the last call on a link ended, beyond its code.
struct LastCall {
    Outcome outcome;
    OpenFailure open_failure = OpenFailure::None;  // when the port did not open
    int sys_errno = 0;                             // of the port or the PC file that failed
    std::int32_t line_errors = 0;                  // the engine's count over the whole call
};

// When a transfer is checked above its blocks' 8-bit sum, which lets some
// noise through (the HL_VERIFY_* values).
enum class VerifyMode : std::int32_t { Off = 0, Always = 1, AfterLineErrors = 2 };

// The handle API's code of a call's end (HL_E_*, a device status as
// HL_E_DEVICE - s) and one line of English for it.
int result_code(const LastCall& last);
std::string result_text(const std::string& path, const LastCall& last);

class DeviceLink {
public:
    // A link over the transport, with the cancel it wakes for (the link
    // gives it back); nullptr when cancel is (no cancel was left).
    // shared_trace: a trace file several links write to (the 21 calls'),
    // in place of the link's own.
    static std::unique_ptr<DeviceLink> make(std::unique_ptr<Transport> transport, CallCancel* cancel,
                                            TraceSink* shared_trace = nullptr);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    const std::string& path() const { return port_->name(); }

    // ---- settings, for the calls that follow
    // Seconds one call may last in all (0: no limit) and seconds the device
    // may stay silent (0: the protocol's own limits).
    void set_timeouts(std::int32_t call_seconds, std::int32_t idle_seconds);
    void set_speed_code(std::int32_t code) { speed_code_.store(code); }
    void set_verify(VerifyMode mode) { verify_.store(mode); }
    void set_progress_callback(ProgressCallback callback, void* context) {
        loop_.set_progress_callback(callback, context);
    }
    // Trace lines of this link go to path (nullptr: off), each headed by
    // the device's path. False when the file cannot be opened.
    bool set_trace_file(const char* path);

    // ---- calls
    // The arguments of a handle call: the link's speed and time-outs.
    CallArgs handle_args() const;
    // Runs one call of the frame on this link: command(frame, args).
    template <class Command>
    int run(const CallArgs& args, Command command) {
        begin_call(false);
        const int r = command(frame_, args);
        end_call();
        return r;
    }
    // A download or an upload as one call of this link, checked as
    // set_verify says; every front end's transfers come here.
    void download(const char* device_name, const char* local_path);
    // `stamp`: announced in place of the file's own date and attributes,
    // by every send of the call.
    void upload(const char* local_path, const char* device_name, std::optional<AnnouncedStamp> stamp = std::nullopt);
    // A call of the handle API: the link's arguments, and a negotiation
    // that reaches a device left linked.
    template <class Command>
    int run_handle_call(Command command) {
        begin_call(true);
        const int r = command(frame_, handle_args());
        end_call();
        return r;
    }
    bool port_open() const { return port_->is_open(); }
    // Lets the device go without a word to it; for after an end command
    // that was not answered. Not while a call runs.
    void close_port() { port_->close_port(); }

    // Async-signal-safe, from any thread (as far as the transport's wake is).
    void cancel() {
        cancel_->raise();
        port_->wake();
    }
    std::uint64_t cancel_requests() const { return cancel_->requests(); }
    // Of the last call that ran to its end on this link (a call refused
    // because another ran is kept apart: it does not overwrite the other's).
    LastCall last_call() const;

private:
    DeviceLink(std::unique_ptr<Transport> port, CallCancel& cancel, TraceSink* shared_trace);
    // How a call ended when it is not how its last exchange ended.
    struct OwnEnd {
        Outcome outcome;
        int sys_errno = 0;
    };
    void begin_call(bool handle_call);
    void end_call(std::optional<OwnEnd> own = std::nullopt);
    std::optional<OwnEnd> checked_download(const CallArgs& a, const char* device_name, const char* local_path);
    std::optional<OwnEnd> checked_upload(const CallArgs& a, const char* local_path, const char* device_name,
                                         std::optional<AnnouncedStamp> stamp);
    // One fetch of a device file into local_path; true when it succeeded.
    bool fetch(const CallArgs& a, const char* device_name, const std::string& local_path, bool verifying);

    CallCancel* cancel_;
    std::atomic<std::int32_t> speed_code_;
    std::atomic<std::int32_t> call_seconds_{0};
    std::atomic<std::int32_t> idle_seconds_{0};
    std::atomic<VerifyMode> verify_{VerifyMode::Off};
    const std::unique_ptr<Transport> port_;
    LinkEngine engine_{handle_response};
    const std::unique_ptr<LinkTraceFile> trace_;
    ExchangeLoop loop_;
    LinkFramePlatform platform_;
    CallFrame frame_;

    mutable std::mutex last_lock_;
    LastCall last_;
};

}  // namespace hostlink
