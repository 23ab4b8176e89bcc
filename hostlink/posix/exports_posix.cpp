// The exported functions of libhostlink that are this system's own: the 21
// calls (their bodies are every platform's: hostlink/command/export_bodies.h),
// the four that stand in for the dialog, hl_new on a device path, and
// backups. The handle calls are every platform's (hostlink/link/
// link_exports.cpp). Every call runs on a DeviceLink: the 21 calls find it by
// their port number, the handle calls hold it.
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
#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/link/device_link.h"
#include "hostlink/link/hl_link.h"
#include "hostlink/posix/port_link_posix.h"
#include "hostlink/posix/trace_file_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/sync_c_posix.h"
#include "hostlink/posix/sync_link_posix.h"
#include "hostlink/protocol/line_speed.h"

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

extern "C" {

HL_API int hl_set_port_path(int port, const char* path) { return hostlink::posix::set_port_path(port, path) ? 0 : -1; }

HL_API void hl_set_progress_callback(hl_progress_fn callback, void* context) {
    hostlink::posix::port_links().set_progress_callback(callback, context);
}

HL_API void hl_cancel(void) { hostlink::posix::CancelSignal::raise_all(); }

HL_API int hl_set_trace_file(const char* path) { return hostlink::posix::port_links().trace().open(path) ? 0 : -1; }

// ------------------------------------------------------------------- handles

HL_API hl_link* hl_new(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    auto device = hostlink::posix::make_port_link(path);
    if (!device) return nullptr;
    return new (std::nothrow) hl_link(std::move(device));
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
