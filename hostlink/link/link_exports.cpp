// The calls of hostlink.h that every platform exports the same way: the
// handle calls on a link (hl_link.h), whatever its transport, and the texts.
// A platform adds its own beside them: a link on a device path (hl_new), the
// 21 calls, backups.
#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/dir_entry.h"
#include "hostlink/command/public_codes.h"
#include "hostlink/command/result_texts.h"
#include "hostlink/command/step_texts.h"
#include "hostlink/include/hostlink.h"
#include "hostlink/link/caller_transport.h"
#include "hostlink/link/hl_entry.h"
#include "hostlink/link/hl_link.h"
#include "hostlink/link/link_system.h"
#include "hostlink/protocol/line_speed.h"

// Runs the calls made on a link handle and turns their results into the codes and texts handed to
// the caller. Frame commands go through on_link, which checks the handle and the connection, runs
// the command on the device link and takes the code from the link's last call. Calls stopped by
// refused() leave their code in the handle, and hl_last_error looks there before it looks at the
// last call. Transfers are run by the device link itself, with their result read from the same
// last call. A handle starts in hl_new_with_transport, is connected by hl_connect and ends in
// hl_free, which disconnects first.
const char* hl_link::error_text(const hostlink::LastCall& last) const {
    // A call refused because another ran is only the refused thread's news
    // (DeviceLink::last_call): its text is static, and the link's stays.
    if (last.outcome.cause() == hostlink::Cause::CallBusy) return hostlink::cause_text(hostlink::Cause::CallBusy);
    std::string text = hostlink::result_text(device->path(), last);
    // The text is built before the lock is taken, so the lock covers just the comparison and the
    // replacement of the stored string.
    std::lock_guard guard(error_lock_);
    // Only a new text replaces it: asking again leaves the one handed out.
    if (text != error_text_) error_text_ = std::move(text);
    return error_text_.c_str();
}

namespace hostlink {
namespace {

// Runs one handle call: nothing is sent unless the link is connected (or the
// call is the one that connects).
enum class Needs { Connection, Nothing };

// A call that ends before anything is sent, and why.
int refused(hl_link* handle, int code) {
    // A null handle has nowhere to keep the code, so its caller learns it from the return value
    // alone.
    if (handle != nullptr) handle->refused.store(code);
    return code;
}

// What the command returns is not passed on: the result is the code of the link's last call. A
// caller that also needs the command's own value stores it in a captured variable, as hl_list does
// with total and hl_check_disk with kind.
template <class Command>
int on_link(hl_link* handle, Needs needs, Command command) {
    if (handle == nullptr || !handle->device) return HL_E_ARGUMENT;
    DeviceLink& link = *handle->device;
    if (needs == Needs::Connection && !link.port_open()) return refused(handle, HL_E_NOT_CONNECTED);
    // Cleared before the command runs. An older refusal left here would hide this call's result,
    // because hl_last_error gives a non-zero refusal precedence.
    handle->refused.store(0);
    link.run_handle_call(command);
    return result_code(link.last_call());
}

// The two overloads pass the caller's arrays to the frame without a copy; the const one keeps the
// input of the set and write calls read-only.
std::uint8_t* bytes(unsigned char* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const unsigned char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace
}  // namespace hostlink

using hostlink::DeviceLink;
using hostlink::Needs;
using hostlink::on_link;
using hostlink::refused;

extern "C" {

HL_API const char* hl_library_version(void) { return HL_VERSION_STRING; }

HL_API const char* hl_strerror(int err) { return hostlink::result_text(err); }

// The outcome comes from a static member of CallFrame, not from a link, so there is no handle to
// pass or check.
HL_API hl_outcome hl_last_outcome(void) {
    const hostlink::Outcome& o = hostlink::CallFrame::last_outcome();
    return hl_outcome{o.public_code(), o.from_device() ? 1 : 0, hostlink::cause_text(o.cause())};
}

// Ownership moves inwards step by step: the transport goes into the device link, the device link
// into the handle. Each step that fails returns null, and what was built before it is freed by its
// unique_ptr. This holds for the last allocation too: if it gives null, the constructor's argument
// is never made and device still owns the link.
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
    // The result is dropped: the handle is deleted whatever the end command came to, and a link
    // that was never connected passes straight through.
    hl_disconnect(link);
    delete link;
}

HL_API const char* hl_path(const hl_link* link) { return link ? link->device->path().c_str() : ""; }

HL_API int hl_set_speed(hl_link* link, int baud) {
    // A baud of 0 or less never reaches the cast, where -1 would turn into 4294967295. It gets the
    // code -1 instead, so it ends in the same refusal as a lookup that gives a negative code.
    const std::int32_t code = baud > 0 ? hostlink::speed_code_for_baud(static_cast<std::uint32_t>(baud)) : -1;
    if (link == nullptr || code < 0) return HL_E_ARGUMENT;
    link->device->set_speed_code(code);
    return HL_OK;
}

HL_API int hl_set_timeouts(hl_link* link, int call_seconds, int idle_seconds) {
    // Both values are checked before either is set, so a refused call changes neither. Zero is
    // accepted.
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
        // An unknown mode leaves the setting as it was.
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
    // An open port counts as connected, so no second negotiation is sent. A null link falls
    // through to on_link, which refuses it.
    if (link != nullptr && link->device->port_open()) return HL_OK;
    return on_link(link, Needs::Nothing,
                   [](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.nego(a, nullptr); });
}

HL_API int hl_disconnect(hl_link* link) {
    if (link == nullptr) return HL_E_ARGUMENT;
    // Disconnecting a closed link is a success, so the call can be repeated, and hl_free need not
    // ask first.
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
    // This does not go through on_link, so the handle's refused code stays as it was.
    if (link != nullptr) link->device->cancel();
}

HL_API hl_error hl_last_error(const hl_link* link) {
    if (link == nullptr) return hl_error{HL_E_ARGUMENT, 0, 0, "no link"};
    // A refused call sent nothing, so the device status and the system error are 0 and the last
    // call that ran is not consulted.
    if (const int code = link->refused.load(); code != 0) return hl_error{code, 0, 0, hostlink::result_text(code)};
    const hostlink::LastCall last = link->device->last_call();
    const int code = hostlink::result_code(last);
    // The status is filled in only when the device itself gave the outcome; otherwise a code from
    // this side could be taken for the device's answer.
    const int status = last.outcome.from_device() ? last.outcome.public_code() : 0;
    return hl_error{code, status, last.sys_errno, link->error_text(last)};
}

HL_API int hl_list(hl_link* link, const char* path, hl_entry* entries, int capacity, int* dir_value) {
    // A null array is accepted with a capacity of 0: the command then runs with no room for
    // entries and the total is still returned.
    if (capacity < 0 || (entries == nullptr && capacity > 0)) return refused(link, HL_E_ARGUMENT);
    const std::size_t room = static_cast<std::size_t>(capacity) * hostlink::kDirEntryBytes;
    // Dividing back finds a product that wrapped where size_t is narrow. The second limit is
    // needed because the frame takes the room as an int.
    if (room / hostlink::kDirEntryBytes != static_cast<std::size_t>(capacity) || room > INT32_MAX)
        return refused(link, HL_E_ARGUMENT);
    std::vector<std::uint8_t> raw(room);
    int total = 0;
    const int r = on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        total = f.dir(a, path, raw.data(), static_cast<int>(room), dir_value, nullptr);
        return total;
    });
    // On failure the caller's entries have not been touched, since they are decoded only below
    // this point.
    if (r != HL_OK) return r;
    // The total may be above the capacity: with room for 3 and a total of 5, three entries are
    // filled and 5 is returned. The minimum also keeps the loop inside raw, which holds exactly
    // capacity entries.
    const int filled = std::min(total, capacity);
    for (int i = 0; i < filled; ++i) {
        const auto at =
            std::span<const std::uint8_t>(raw).subspan(static_cast<std::size_t>(i) * hostlink::kDirEntryBytes);
        entries[i] = hostlink::handed_out_entry(hostlink::decode_dir_entry(at.first<hostlink::kDirEntryBytes>()));
    }
    return total;
}

HL_API int hl_download(hl_link* link, const char* device_name, const char* local_path) {
    if (link == nullptr || !link->device) return HL_E_ARGUMENT;
    if (!link->device->port_open()) return HL_E_NOT_CONNECTED;
    link->device->download(device_name, local_path);
    // The code is taken from the last call, as in on_link, so transfers and frame commands report
    // in the same way.
    return hostlink::result_code(link->device->last_call());
}

HL_API int hl_upload(hl_link* link, const char* local_path, const char* device_name) {
    if (link == nullptr || !link->device) return HL_E_ARGUMENT;
    if (!link->device->port_open()) return HL_E_NOT_CONNECTED;
    link->device->upload(local_path, device_name);
    return hostlink::result_code(link->device->last_call());
}

HL_API int hl_copy(hl_link* link, const char* source, const char* target) {
    // The captures are references to this call's parameters, so the command has to run before
    // on_link returns and must not be kept for later.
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
        // Without parameters the type alone selects the standard format command.
        if (params == nullptr) return f.stdform(a, type, nullptr);
        // Four ints are read from params, so the array must hold at least that many; the type goes
        // last.
        return f.format(a, params[0], params[1], params[2], params[3], type, nullptr);
    });
}

// The result is cleared before the connection is checked, so a call refused as not connected
// leaves zeros there and not the values of an earlier check.
HL_API int hl_check_disk(hl_link* link, int mode, hl_check* result) {
    if (result == nullptr) return refused(link, HL_E_ARGUMENT);
    *result = hl_check{};
    int kind = 0;
    const int r = on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        kind = f.chkdsk(a, mode, &result->code, result->text, result->counts, nullptr);
        return kind;
    });
    // On success the caller gets the frame's own return value, on failure the result code.
    return r == HL_OK ? kind : r;
}

// The 6 in the parameter does not bind the compiler: the array arrives as a plain pointer. That is
// why null is checked, and why the caller must see to the size, here as in the version and sysfile
// calls.
HL_API int hl_get_clock(hl_link* link, unsigned char clock[6]) {
    if (clock == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gtime(a, hostlink::bytes(clock), nullptr);
    });
}

HL_API int hl_set_clock(hl_link* link, const unsigned char clock[6]) {
    if (clock == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.stime(a, hostlink::bytes(clock), nullptr);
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
        return f.ver(a, hostlink::bytes(version), nullptr);
    });
}

// A second name for hl_device_version, with the same refusals and result codes.
HL_API int hl_version(hl_link* link, unsigned char version[8]) { return hl_device_version(link, version); }

HL_API int hl_reset(hl_link* link) {
    return on_link(link, Needs::Connection,
                   [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) { return f.reset(a, nullptr); });
}

HL_API int hl_read_sysfile(hl_link* link, unsigned char data[512]) {
    if (data == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.gsysfile(a, hostlink::bytes(data), nullptr);
    });
}

HL_API int hl_write_sysfile(hl_link* link, const unsigned char data[512]) {
    // Refused before on_link, so a missing buffer is reported even when the link is not connected.
    if (data == nullptr) return refused(link, HL_E_ARGUMENT);
    return on_link(link, Needs::Connection, [&](hostlink::CallFrame& f, const hostlink::CallArgs& a) {
        return f.ssysfile(a, hostlink::bytes(data), nullptr);
    });
}

}  // extern "C"
