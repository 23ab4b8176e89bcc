// The exported functions of libhostlink: the 21 calls (their bodies are every
// platform's: hostlink/command/export_bodies.h), the six that stand in for
// the dialog, and the handle calls. Every call runs on a DeviceLink: the 21
// calls find it by their port number, the handle calls hold it.
#include "hostlink/include/hostlink.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/command/dir_entry.h"
#include "hostlink/command/public_codes.h"
#include "hostlink/command/step_texts.h"
#include "hostlink/link/caller_transport.h"
#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/link/device_link.h"
#include "hostlink/posix/hl_entry_posix.h"
#include "hostlink/posix/port_link_posix.h"
#include "hostlink/posix/trace_file_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/sync_c_posix.h"
#include "hostlink/posix/sync_link_posix.h"
#include "hostlink/protocol/line_speed.h"

// What an hl_link is: the caller holds it, the library keeps the device.
struct hl_link {
    explicit hl_link(std::unique_ptr<hostlink::DeviceLink> d) : device(std::move(d)) {}

    std::unique_ptr<hostlink::DeviceLink> device;

    // hl_last_error's text, kept by the link so that it stays valid until
    // the next call on this link, whatever other links do.
    const char* error_text(const hostlink::LastCall& last) const;

    // The code of a call refused before it reached the device (not
    // connected, an argument refused): hl_last_error names it in place of
    // the last call that ran. 0 once a call runs.
    std::atomic<int> refused{0};

private:
    mutable std::mutex error_lock_;
    mutable std::string error_text_;
};

const char* hl_link::error_text(const hostlink::LastCall& last) const {
    // A call refused because another ran is only the refused thread's news
    // (DeviceLink::last_call): its text is static, and the link's stays.
    if (last.outcome.cause() == hostlink::Cause::CallBusy) return hostlink::cause_text(hostlink::Cause::CallBusy);
    std::string text = hostlink::result_text(device->path(), last);
    std::lock_guard guard(error_lock_);
    // Only a new text replaces it: asking again leaves the one handed out.
    if (text != error_text_) error_text_ = std::move(text);
    return error_text_.c_str();
}

namespace hostlink::posix {
namespace {

// ------------------------------------------------------- the 21 calls' links

// The links of the 21 calls, one per port number, from the first call on
// that port to the one after which its port is closed (the end command, a
// failed negotiation, a lost line). Each call holds its link, so a link
// leaves the table while a call still runs on it only when that call ends.
class PortLinks {
public:
    std::shared_ptr<DeviceLink> link_for(std::uint8_t port) {
        std::lock_guard guard(lock_);
        std::shared_ptr<DeviceLink>& slot = links_[port];
        // A number without a device (port 0; on macOS, beyond the ports
        // there are) gets a path that does not open.
        if (!slot) slot = make_port_link(port_path(port).value_or(""), &trace_);
        return slot;
    }

    // After a call that ran on the link (not one refused as busy): a link
    // whose port is closed has nothing left to keep.
    void let_go_if_closed(std::uint8_t port, const std::shared_ptr<DeviceLink>& link) {
        std::lock_guard guard(lock_);
        if (links_[port] == link && !link->port_open()) links_[port].reset();
    }

    TraceFile& trace() { return trace_; }

    void set_progress_callback(ProgressCallback callback, void* context) {
        std::lock_guard guard(lock_);
        callback_ = callback;
        callback_context_ = context;
    }
    void apply_progress_callback(DeviceLink& link) {
        std::lock_guard guard(lock_);
        link.set_progress_callback(callback_, callback_context_);
    }

private:
    std::mutex lock_;
    std::array<std::shared_ptr<DeviceLink>, kHighestPortNumber + 1> links_;
    // One trace for the 21 calls: HOSTLINK_TRACE, or hl_set_trace_file's.
    TraceFile trace_;
    ProgressCallback callback_ = nullptr;
    void* callback_context_ = nullptr;
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded. The kernel closes the ports and drops the locks
// when the process ends.
PortLinks& port_links() {
    static PortLinks* const links = [] {
        auto* made = new PortLinks;
        made->trace().open_from_environment();
        return made;
    }();
    return *links;
}

__attribute__((constructor)) void trace_from_environment() { port_links(); }

// Runs one handle call: nothing is sent unless the link is connected (or the
// call is the one that connects).
enum class Needs { Connection, Nothing };

// A call that ends before anything is sent, and why.
int refused(hl_link* handle, int code) {
    if (handle != nullptr) handle->refused.store(code);
    return code;
}

template <class Command>
int on_link(hl_link* handle, Needs needs, Command command) {
    if (handle == nullptr || !handle->device) return HL_E_ARGUMENT;
    DeviceLink& link = *handle->device;
    if (needs == Needs::Connection && !link.port_open()) return refused(handle, HL_E_NOT_CONNECTED);
    handle->refused.store(0);
    link.run_handle_call(command);
    return result_code(link.last_call());
}

std::uint8_t* bytes(unsigned char* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const unsigned char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace
}  // namespace hostlink::posix

namespace {

// The owner window is Windows' business: ignored here. A port this process
// has not negotiated gets a link that has its port closed: the negotiation
// and the end command open it, every other call fails with LinkFailed
// without touching any device.
template <class Command>
int call(HL_OWNER, int port, int display_mode, int speed_code, int* err, Command command) {
    using namespace hostlink::posix;
    const std::uint8_t number = hostlink::port_number_of(port);
    PortLinks& links = port_links();
    const std::shared_ptr<hostlink::DeviceLink> link = links.link_for(number);
    if (!link) {
        // More links at once than cancel signals: no frame to run the call.
        if (err != nullptr) *err = HL_LINK_FAILED;
        return -1;
    }
    const hostlink::CallArgs args{port, display_mode, speed_code};
    links.apply_progress_callback(*link);
    const int r = link->run(args, command);
    if (hostlink::CallFrame::last_outcome().cause() != hostlink::Cause::CallBusy) links.let_go_if_closed(number, link);
    return r;
}

}  // namespace

#include "hostlink/command/export_bodies.h"

using hostlink::DeviceLink;
using hostlink::posix::Needs;
using hostlink::posix::on_link;
using hostlink::posix::refused;

extern "C" {

HL_API int hl_set_port_path(int port, const char* path) { return hostlink::posix::set_port_path(port, path) ? 0 : -1; }

HL_API void hl_set_progress_callback(hl_progress_fn callback, void* context) {
    hostlink::posix::port_links().set_progress_callback(callback, context);
}

HL_API void hl_cancel(void) { hostlink::posix::CancelSignal::raise_all(); }

HL_API int hl_set_trace_file(const char* path) { return hostlink::posix::port_links().trace().open(path) ? 0 : -1; }

HL_API const char* hl_library_version(void) { return HL_VERSION_STRING; }

HL_API const char* hl_strerror(int err) { return hostlink::result_text(err); }

HL_API hl_outcome hl_last_outcome(void) {
    const hostlink::Outcome& o = hostlink::CallFrame::last_outcome();
    return hl_outcome{o.public_code(), o.from_device() ? 1 : 0, hostlink::cause_text(o.cause())};
}

// ------------------------------------------------------------------- handles

HL_API hl_link* hl_new(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    auto device = hostlink::posix::make_port_link(path);
    if (!device) return nullptr;
    return new (std::nothrow) hl_link(std::move(device));
}

HL_API hl_link* hl_new_with_transport(const hl_transport* ops, void* ctx, const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    const std::optional<hl_transport> checked = hostlink::CallerTransport::checked_ops(ops);
    if (!checked) return nullptr;
    auto transport =
        std::unique_ptr<hostlink::CallerTransport>(new (std::nothrow) hostlink::CallerTransport(*checked, ctx, name));
    if (!transport) return nullptr;
    auto device = DeviceLink::make(std::move(transport), hostlink::claim_link_cancel());
    if (!device) return nullptr;
    return new (std::nothrow) hl_link(std::move(device));
}

HL_API void hl_free(hl_link* link) {
    if (link == nullptr) return;
    hl_disconnect(link);
    delete link;
}

HL_API const char* hl_path(const hl_link* link) { return link ? link->device->path().c_str() : ""; }

HL_API int hl_set_speed(hl_link* link, int baud) {
    const std::int32_t code = baud > 0 ? hostlink::speed_code_for_baud(static_cast<std::uint32_t>(baud)) : -1;
    if (link == nullptr || code < 0) return HL_E_ARGUMENT;
    link->device->set_speed_code(code);
    return HL_OK;
}

HL_API int hl_set_timeouts(hl_link* link, int call_seconds, int idle_seconds) {
    if (link == nullptr || call_seconds < 0 || idle_seconds < 0) return HL_E_ARGUMENT;
    link->device->set_timeouts(call_seconds, idle_seconds);
    return HL_OK;
}

HL_API int hl_set_verify(hl_link* link, int mode) {
    using hostlink::VerifyMode;
    if (link == nullptr) return HL_E_ARGUMENT;
    switch (mode) {
        case HL_VERIFY_OFF: link->device->set_verify(VerifyMode::Off); return HL_OK;
        case HL_VERIFY_ALWAYS: link->device->set_verify(VerifyMode::Always); return HL_OK;
        case HL_VERIFY_AFTER_LINE_ERRORS: link->device->set_verify(VerifyMode::AfterLineErrors); return HL_OK;
        default: return HL_E_ARGUMENT;
    }
}

HL_API int hl_last_line_errors(const hl_link* link) {
    if (link == nullptr) return HL_E_ARGUMENT;
    return link->device->last_call().line_errors;
}

HL_API void hl_set_progress(hl_link* link, hl_progress_fn callback, void* context) {
    if (link != nullptr) link->device->set_progress_callback(callback, context);
}

HL_API int hl_set_trace(hl_link* link, const char* path) {
    if (link == nullptr) return HL_E_ARGUMENT;
    if (!link->device->set_trace_file(path)) return HL_E_PC;
    return HL_OK;
}

HL_API int hl_connect(hl_link* link) {
    if (link != nullptr && link->device->port_open()) return HL_OK;
    return on_link(link, Needs::Nothing,
                   [](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.nego(a, nullptr); });
}

HL_API int hl_disconnect(hl_link* link) {
    if (link == nullptr) return HL_E_ARGUMENT;
    if (!link->device->port_open()) return HL_OK;
    const int r = on_link(link, Needs::Connection,
                          [](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.end(a, nullptr); });
    // The end command closes the port whatever the device answered; only a
    // call running meanwhile keeps it.
    if (r != HL_E_BUSY) link->device->close_port();
    return r;
}

HL_API int hl_is_connected(const hl_link* link) { return link != nullptr && link->device->port_open() ? 1 : 0; }

HL_API void hl_cancel_call(hl_link* link) {
    if (link != nullptr) link->device->cancel();
}

HL_API hl_error hl_last_error(const hl_link* link) {
    if (link == nullptr) return hl_error{HL_E_ARGUMENT, 0, 0, "no link"};
    if (const int code = link->refused.load(); code != 0) return hl_error{code, 0, 0, hostlink::result_text(code)};
    const hostlink::LastCall last = link->device->last_call();
    const int code = hostlink::result_code(last);
    const int status = last.outcome.from_device() ? last.outcome.public_code() : 0;
    return hl_error{code, status, last.sys_errno, link->error_text(last)};
}

HL_API int hl_list(hl_link* link, const char* path, hl_entry* entries, int capacity, int* dir_value) {
    if (capacity < 0 || (entries == nullptr && capacity > 0)) return refused(link, HL_E_ARGUMENT);
    const std::size_t room = static_cast<std::size_t>(capacity) * hostlink::kDirEntryBytes;
    if (room / hostlink::kDirEntryBytes != static_cast<std::size_t>(capacity) || room > INT32_MAX)
        return refused(link, HL_E_ARGUMENT);
    std::vector<std::uint8_t> raw(room);
    int total = 0;
    const int r = on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        total = f.dir(a, path, raw.data(), static_cast<int>(room), dir_value, nullptr);
        return total;
    });
    if (r != HL_OK) return r;
    const int filled = std::min(total, capacity);
    for (int i = 0; i < filled; ++i) {
        const auto at =
            std::span<const std::uint8_t>(raw).subspan(static_cast<std::size_t>(i) * hostlink::kDirEntryBytes);
        entries[i] =
            hostlink::posix::handed_out_entry(hostlink::decode_dir_entry(at.first<hostlink::kDirEntryBytes>()));
    }
    return total;
}

HL_API int hl_download(hl_link* link, const char* device_name, const char* local_path) {
    if (link == nullptr || !link->device) return HL_E_ARGUMENT;
    if (!link->device->port_open()) return HL_E_NOT_CONNECTED;
    link->device->download(device_name, local_path);
    return hostlink::result_code(link->device->last_call());
}

HL_API int hl_upload(hl_link* link, const char* local_path, const char* device_name) {
    if (link == nullptr || !link->device) return HL_E_ARGUMENT;
    if (!link->device->port_open()) return HL_E_NOT_CONNECTED;
    link->device->upload(local_path, device_name);
    return hostlink::result_code(link->device->last_call());
}

HL_API int hl_copy(hl_link* link, const char* source, const char* target) {
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.copy(a, source, target, nullptr);
    });
}

HL_API int hl_rename(hl_link* link, const char* old_name, const char* new_name) {
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ren(a, old_name, new_name, nullptr);
    });
}

HL_API int hl_remove(hl_link* link, const char* name) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.del(a, name, nullptr); });
}

HL_API int hl_mkdir(hl_link* link, const char* name) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.mkdir(a, name, nullptr); });
}

HL_API int hl_rmdir(hl_link* link, const char* name) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.rmdir(a, name, nullptr); });
}

HL_API int hl_chdir(hl_link* link, const char* name) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.chdir(a, name, nullptr); });
}

HL_API int hl_format(hl_link* link, int type, const int* params) {
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        if (params == nullptr) return f.stdform(a, type, nullptr);
        return f.format(a, params[0], params[1], params[2], params[3], type, nullptr);
    });
}

HL_API int hl_check_disk(hl_link* link, int mode, hl_check* result) {
    if (result == nullptr) return refused(link, HL_E_ARGUMENT);
    *result = hl_check{};
    int kind = 0;
    const int r = on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        kind = f.chkdsk(a, mode, &result->code, result->text, result->counts, nullptr);
        return kind;
    });
    return r == HL_OK ? kind : r;
}

HL_API int hl_get_clock(hl_link* link, unsigned char clock[6]) {
    if (clock == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gtime(a, hostlink::posix::bytes(clock), nullptr);
    });
}

HL_API int hl_set_clock(hl_link* link, const unsigned char clock[6]) {
    if (clock == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.stime(a, hostlink::posix::bytes(clock), nullptr);
    });
}

HL_API int hl_battery(hl_link* link, int* value) {
    if (value == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.gpower(a, value, nullptr); });
}

HL_API int hl_device_version(hl_link* link, unsigned char version[8]) {
    if (version == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ver(a, hostlink::posix::bytes(version), nullptr);
    });
}

HL_API int hl_version(hl_link* link, unsigned char version[8]) { return hl_device_version(link, version); }

HL_API int hl_reset(hl_link* link) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.reset(a, nullptr); });
}

HL_API int hl_read_sysfile(hl_link* link, unsigned char data[512]) {
    if (data == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gsysfile(a, hostlink::posix::bytes(data), nullptr);
    });
}

HL_API int hl_write_sysfile(hl_link* link, const unsigned char data[512]) {
    if (data == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ssysfile(a, hostlink::posix::bytes(data), nullptr);
    });
}

// ------------------------------------------------------ backup and restore

HL_API int hl_backup(hl_link* link, const char* local_dir, const char* device_dir, const hl_sync_options* options,
                     hl_sync_report_fn report, void* context, hl_sync_summary* summary) {
    if (link == nullptr) return HL_E_ARGUMENT;
    link->refused.store(0);
    hostlink::posix::LinkSyncDevice device(*link->device);
    return hostlink::posix::backup_for_c(device, local_dir, device_dir, options, report, context, summary);
}

HL_API int hl_restore(hl_link* link, const char* local_dir, const char* device_dir, const hl_sync_options* options,
                      hl_sync_report_fn report, void* context, hl_sync_summary* summary) {
    if (link == nullptr) return HL_E_ARGUMENT;
    link->refused.store(0);
    hostlink::posix::LinkSyncDevice device(*link->device);
    return hostlink::posix::restore_for_c(device, local_dir, device_dir, options, report, context, summary);
}

HL_API int hl_verify(hl_link* link, const char* local_dir, const hl_sync_options* options, hl_sync_report_fn report,
                     void* context, hl_sync_summary* summary) {
    if (link == nullptr || !link->device->port_open()) {
        return hostlink::posix::verify_for_c(nullptr, local_dir, options, report, context, summary);
    }
    link->refused.store(0);
    hostlink::posix::LinkSyncDevice device(*link->device, hostlink::posix::LinkSyncDevice::Transfers::Plain);
    return hostlink::posix::verify_for_c(&device, local_dir, options, report, context, summary);
}

}  // extern "C"
