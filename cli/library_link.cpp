/*
 * Carries out the Link calls by passing each to the matching hl_* function on one link_. Most only
 * convert strings and arrays to pointers and return the library's result unchanged. list and
 * check_disk also reshape what comes back and turn a non-negative result into 0, and sync chooses
 * among three library calls that report their items through on_item.
 */
#include "cli/library_link.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace hostlink::cli {

namespace {

int on_item(void* context, const hl_sync_item* item) {
    // An empty report lets the run go on; otherwise its false becomes the 1 that asks the library
    // to stop.
    const auto& report = *static_cast<const SyncReport*>(context);
    return report && !report(*item) ? 1 : 0;
}

}  // namespace

int LibraryLink::connect() { return hl_connect(link_); }
int LibraryLink::disconnect() { return hl_disconnect(link_); }
bool LibraryLink::connected() { return hl_is_connected(link_) != 0; }
int LibraryLink::set_verify(int mode) { return hl_set_verify(link_, mode); }

int LibraryLink::list(const std::string& path, std::size_t capacity, Listing& listing) {
    // The cap keeps room * HL_DIR_ENTRY_SIZE within an int, however large a capacity is asked for.
    const int room = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX / HL_DIR_ENTRY_SIZE));
    listing.entries.assign(static_cast<std::size_t>(room), hl_entry{});
    const int total = hl_list(link_, path.c_str(), listing.entries.data(), room, &listing.dir_value);
    if (total < 0) {
        listing.entries.clear();
        return total;
    }
    listing.total = total;
    // With room for 10 and 25 on the device, entries holds 10 while total says 25; with 3 on the
    // device it shrinks to 3.
    listing.entries.resize(static_cast<std::size_t>(std::min(total, room)));
    return 0;
}

int LibraryLink::download(const std::string& d, const std::string& l) {
    return hl_download(link_, d.c_str(), l.c_str());
}
int LibraryLink::upload(const std::string& l, const std::string& d) { return hl_upload(link_, l.c_str(), d.c_str()); }
int LibraryLink::copy(const std::string& s, const std::string& t) { return hl_copy(link_, s.c_str(), t.c_str()); }
int LibraryLink::rename(const std::string& o, const std::string& n) { return hl_rename(link_, o.c_str(), n.c_str()); }
int LibraryLink::remove(const std::string& n) { return hl_remove(link_, n.c_str()); }
int LibraryLink::mkdir(const std::string& n) { return hl_mkdir(link_, n.c_str()); }
int LibraryLink::rmdir(const std::string& n) { return hl_rmdir(link_, n.c_str()); }
int LibraryLink::chdir(const std::string& n) { return hl_chdir(link_, n.c_str()); }

int LibraryLink::format(int type, const std::optional<FormatParams>& params) {
    return hl_format(link_, type, params ? params->data() : nullptr);
}

int LibraryLink::check_disk(int mode, ChkdskResult& result) {
    hl_check check{};
    const int kind = hl_check_disk(link_, mode, &check);
    if (kind < 0) return kind;
    // Kind 0 means counts and a higher kind means code and text. Both return 0, so the caller has
    // to look at counted.
    result.counted = kind == 0;
    result.counts = {check.counts[0], check.counts[1]};
    result.code = check.code;
    // strnlen stops at the array's end, should the text fill it without a NUL.
    result.text = std::string(check.text, strnlen(check.text, sizeof check.text));
    return 0;
}

int LibraryLink::get_clock(ClockBytes& c) { return hl_get_clock(link_, c.data()); }
int LibraryLink::set_clock(const ClockBytes& c) { return hl_set_clock(link_, c.data()); }
int LibraryLink::battery(int& value) { return hl_battery(link_, &value); }
int LibraryLink::version(VersionBytes& v) { return hl_device_version(link_, v.data()); }
int LibraryLink::reset() { return hl_reset(link_); }
int LibraryLink::read_sysfile(SystemFile& d) { return hl_read_sysfile(link_, d.data()); }
int LibraryLink::write_sysfile(const SystemFile& d) { return hl_write_sysfile(link_, d.data()); }

int LibraryLink::sync(const SyncRequest& r, const SyncReport& report, hl_sync_summary& summary) {
    const char* local = r.local_dir.c_str();
    const char* device = r.device_dir ? r.device_dir->c_str() : nullptr;
    // The library takes a plain void*; on_item puts the const back, so report is not changed
    // through it.
    void* context = const_cast<SyncReport*>(&report);
    switch (r.kind) {
        case SyncRequest::Kind::backup: return hl_backup(link_, local, device, &r.options, on_item, context, &summary);
        case SyncRequest::Kind::restore:
            return hl_restore(link_, local, device, &r.options, on_item, context, &summary);
        // Verify leaves the switch for the call below, which takes no device folder, so
        // r.device_dir has no effect on it.
        case SyncRequest::Kind::verify: break;
    }
    // Without a connected link (or none) only the stored files are checked.
    return hl_verify(link_, local, &r.options, on_item, context, &summary);
}

Failure LibraryLink::last_error() {
    const hl_error e = hl_last_error(link_);
    // The text is copied, so the Failure does not depend on the library's pointer; a null one
    // becomes "".
    return Failure{e.code, e.device_status, e.sys_errno, e.text ? e.text : ""};
}

}  // namespace hostlink::cli
