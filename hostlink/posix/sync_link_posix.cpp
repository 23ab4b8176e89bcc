/*
 * Carries a run's list, transfer, folder and delete requests to the link and translates how each
 * ended into a CallResult. Everything goes through ran, which checks the port, performs one link
 * call and then reads the outcome from link_.last_call(). The status chosen by status_of decides
 * whether the run reports one failed item and goes on, or stops. Nothing else may use the link
 * between the call and that reading, or the outcome would belong to another call.
 */
#include "hostlink/posix/sync_link_posix.h"

#include <algorithm>
#include <string>

#include "hostlink/command/dir_entry.h"
#include "hostlink/command/result_texts.h"
#include "hostlink/include/hostlink.h"

namespace hostlink::posix {

namespace {

// The first listing of a folder asks room for this many entries; a folder
// that has more is asked again with room for all.
constexpr int kFirstListingEntries = 64;

// Refused and PcFailed concern one item, while Cancelled and LinkFailed are about the run. A code
// not named here falls to LinkFailed, so an unknown failure stops the run instead of being
// repeated for each file.
sync::CallStatus status_of(int code) {
    if (code == HL_OK) return sync::CallStatus::Ok;
    // A file whose transfer could not be checked fails; the link is fine
    // and the run goes on.
    if (code == HL_E_VERIFY) return sync::CallStatus::PcFailed;
    if (HL_IS_DEVICE_STATUS(code) || code == HL_E_NAME || code == HL_E_BAD_ENTRY) return sync::CallStatus::Refused;
    if (code == HL_E_PC) return sync::CallStatus::PcFailed;
    if (code == HL_E_CANCELLED) return sync::CallStatus::Cancelled;
    return sync::CallStatus::LinkFailed;
}

}  // namespace

template <class Command>
sync::CallResult LinkSyncDevice::call(Command command) {
    // What the command returns is not used here; ran takes the outcome from the link's record of
    // its last call.
    return ran([&] { link_.run_handle_call(command); });
}

template <class Run>
sync::CallResult LinkSyncDevice::ran(Run run) {
    // Checked before running, so that a closed port gives HL_E_NOT_CONNECTED and not the outcome
    // left by some earlier call.
    if (!link_.port_open()) {
        return sync::CallResult{sync::CallStatus::LinkFailed, HL_E_NOT_CONNECTED, 0, 0,
                                hostlink::result_text(HL_E_NOT_CONNECTED)};
    }
    run();
    const LastCall last = link_.last_call();
    const int code = result_code(last);
    sync::CallResult r;
    r.status = status_of(code);
    if (r.ok()) return r;
    r.code = code;
    // Zero unless the device itself answered with the failure.
    r.device_status = last.outcome.from_device() ? last.outcome.public_code() : 0;
    r.sys_errno = last.sys_errno;
    r.text = result_text(link_.path(), last);
    return r;
}

sync::CallResult LinkSyncDevice::list(std::string_view folder, std::vector<sync::DeviceEntry>& entries) {
    const std::string path(folder);
    std::vector<std::uint8_t> raw;
    int total = 0;
    int room = kFirstListingEntries;
    for (;;) {
        raw.assign(static_cast<std::size_t>(room) * kDirEntryBytes, 0);
        sync::CallResult r = call([&](CallFrame& f, const CallArgs& a) {
            total = f.dir(a, path.c_str(), raw.data(), static_cast<int>(raw.size()), nullptr, nullptr);
            return total;
        });
        if (!r.ok()) return r;
        // `total` is the number of entries the folder has, even when fewer fitted. With 200
        // entries the first pass has room for 64, the second for 200; if the folder has grown
        // meanwhile, it goes round again.
        if (total <= room) break;
        room = total;
    }
    // Cleared only after success, so a failed listing leaves the caller's entries alone.
    entries.clear();
    for (int i = 0; i < total; ++i) {
        const auto at = std::span<const std::uint8_t>(raw).subspan(static_cast<std::size_t>(i) * kDirEntryBytes);
        const DirEntry e = decode_dir_entry(at.first<kDirEntryBytes>());
        entries.push_back(sync::DeviceEntry{e.name, e.size, e.dos_date, e.dos_time, e.attributes});
    }
    return {};
}

sync::CallResult LinkSyncDevice::download(std::string_view device_name, const std::string& local_path) {
    const std::string name(device_name);
    // Plain calls the frame's download directly; otherwise link_.download is used, which applies
    // the checks set on the link.
    if (transfers_ == Transfers::Plain) {
        return call(
            [&](CallFrame& f, const CallArgs& a) { return f.download(a, name.c_str(), local_path.c_str(), nullptr); });
    }
    return ran([&] { link_.download(name.c_str(), local_path.c_str()); });
}

sync::CallResult LinkSyncDevice::upload(const std::string& local_path, std::string_view device_name,
                                        const sync::UploadStamp& stamp) {
    const std::string name(device_name);
    // The recorded date, time and attributes go along with the upload itself, not in a later call.
    const AnnouncedStamp announced{stamp.dos_date, stamp.dos_time, stamp.attributes};
    return ran([&] { link_.upload(local_path.c_str(), name.c_str(), announced); });
}

sync::CallResult LinkSyncDevice::make_folder(std::string_view name) {
    const std::string n(name);
    return call([&](CallFrame& f, const CallArgs& a) { return f.mkdir(a, n.c_str(), nullptr); });
}

sync::CallResult LinkSyncDevice::remove_file(std::string_view name) {
    const std::string n(name);
    return call([&](CallFrame& f, const CallArgs& a) { return f.del(a, n.c_str(), nullptr); });
}

sync::CallResult LinkSyncDevice::remove_folder(std::string_view name) {
    const std::string n(name);
    return call([&](CallFrame& f, const CallArgs& a) { return f.rmdir(a, n.c_str(), nullptr); });
}

}  // namespace hostlink::posix
