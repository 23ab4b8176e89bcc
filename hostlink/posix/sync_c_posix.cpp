/*
 * Runs backup, restore and verify for C callers: options come in as a plain struct, items go out
 * through a C callback, and the result is one int plus an optional summary struct. Each entry
 * point checks the backup folder, converts options and callback to their C++ forms, performs the
 * run and passes its Summary to hand_out. A run that completed returns how many items failed or
 * differed; one that ended early returns its error code instead. Nothing is kept between calls.
 */
#include "hostlink/posix/sync_c_posix.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "hostlink/posix/sync_posix.h"

namespace hostlink::posix {

namespace {

using sync::CallResult;
using sync::CallStatus;
using sync::RunEnd;

int kind_code(sync::ItemKind kind) {
    switch (kind) {
        case sync::ItemKind::Folder: return HL_SYNC_FOLDER;
        case sync::ItemKind::New: return HL_SYNC_NEW;
        case sync::ItemKind::Changed: return HL_SYNC_CHANGED;
        case sync::ItemKind::Deleted: return HL_SYNC_DELETED;
        case sync::ItemKind::Kept: return HL_SYNC_KEPT;
        case sync::ItemKind::Unchanged: return HL_SYNC_UNCHANGED;
        case sync::ItemKind::Gone: return HL_SYNC_GONE;
        case sync::ItemKind::Missing: return HL_SYNC_MISSING;
        case sync::ItemKind::Damaged: return HL_SYNC_DAMAGED;
        case sync::ItemKind::Differs: return HL_SYNC_DIFFERS;
        case sync::ItemKind::Repaired: return HL_SYNC_REPAIRED;
        case sync::ItemKind::Renamed: return HL_SYNC_RENAMED;
        case sync::ItemKind::Replaced: return HL_SYNC_REPLACED;
    }
    // Reached only by a value that no case names; a kind added to the enum needs its own case, or
    // C callers receive 0.
    return 0;
}

int state_code(sync::ItemState state) {
    switch (state) {
        case sync::ItemState::Done: return HL_SYNC_DONE;
        case sync::ItemState::Planned: return HL_SYNC_PLANNED;
        case sync::ItemState::Failed: return HL_SYNC_FAILED;
    }
    return HL_SYNC_DONE;
}

// The code of a failure: the link's own where it gave one.
int failure_code(const CallResult& r) {
    // A non-zero code wins over the status: a Cancelled result with code 5 returns 5, and one with
    // code 0 returns HL_E_CANCELLED.
    if (r.code != 0) return r.code;
    switch (r.status) {
        case CallStatus::Ok: return 0;
        case CallStatus::LinkFailed: return HL_E_LINK;
        case CallStatus::Cancelled: return HL_E_CANCELLED;
        case CallStatus::Refused:
        case CallStatus::PcFailed: return HL_E_PC;
    }
    return HL_E_PC;
}

// 0 for Completed says only that the run reached its end; items may still have failed, and
// hand_out counts those.
int end_code(const sync::Summary& s) {
    switch (s.end) {
        case RunEnd::Completed: return 0;
        case RunEnd::NoBackup:
        case RunEnd::WrongFolder: return HL_E_ARGUMENT;
        case RunEnd::DeviceFolder: return s.why.code != 0 ? s.why.code : HL_E_ARGUMENT;
        default: return failure_code(s.why);
    }
}

// A null pointer leaves the defaults of SyncOptions; in a given struct, every non-zero flag counts
// as set.
SyncOptions options_of(const hl_sync_options* o) {
    SyncOptions options;
    if (!o) return options;
    options.dry_run = o->dry_run != 0;
    options.delete_gone = o->delete_gone != 0;
    options.verbose = o->verbose != 0;
    options.content = o->content != 0;
    return options;
}

// The lambda copies the function pointer and the context pointer, so whatever context points to
// must outlive the run.
SyncHooks hooks_of(hl_sync_report_fn report, void* context) {
    SyncHooks hooks;
    if (!report) return hooks;
    hooks.report = [report, context](const sync::Item& i) {
        // Held in a local because item.line points into it. All strings of the item are borrowed,
        // so a callback that keeps one must copy it before returning.
        const std::string line = sync::item_line(i);
        hl_sync_item item{};
        item.kind = kind_code(i.kind);
        item.state = state_code(i.state);
        item.is_folder = i.folder ? 1 : 0;
        item.device_name = i.device_name.c_str();
        item.local_path = i.local_path.c_str();
        item.size = i.size;
        item.dos_date = i.dos_date;
        item.dos_time = i.dos_time;
        item.attributes = i.attributes;
        item.code = i.state == sync::ItemState::Failed ? failure_code(i.failure) : 0;
        item.device_status = i.failure.device_status;
        item.sys_errno = i.failure.sys_errno;
        item.text = i.failure.text.c_str();
        item.line = line.c_str();
        // The callback's 0 becomes true for the run, any other value false.
        return report(context, &item) == 0;
    };
    return hooks;
}

// Taking the array by reference makes sizeof the whole buffer, so longer text is cut to
// HL_SYNC_TEXT_SIZE - 1 bytes and still terminated. The "%s" keeps percent signs in the text
// literal.
void copy_text(char (&to)[HL_SYNC_TEXT_SIZE], const std::string& from) {
    std::snprintf(to, sizeof to, "%s", from.c_str());
}

int hand_out(sync::Operation operation, const sync::Summary& s, hl_sync_summary* summary) {
    const int code = end_code(s);
    if (summary) {
        *summary = hl_sync_summary{};
        summary->files = s.files;
        summary->bytes = s.bytes;
        summary->seconds = s.seconds;
        summary->failed = s.failed;
        summary->differences = s.differences;
        summary->code = code;
        copy_text(summary->text, s.end == RunEnd::Completed ? std::string() : s.why.text);
        copy_text(summary->line, sync::summary_line(operation, s));
    }
    if (code != 0) return code;
    // Failed 2 and differences 3 return 5. The sum is capped at the largest int, so a huge count
    // cannot wrap into a negative result.
    const std::uint64_t count = s.failed + s.differences;
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    return static_cast<int>(count > kMost ? kMost : count);
}

// Fills the summary as a finished run would, with zero counts and an empty line, so callers can
// read it after a refusal too.
int refuse_argument(const char* why, hl_sync_summary* summary) {
    if (summary) {
        *summary = hl_sync_summary{};
        summary->code = HL_E_ARGUMENT;
        std::snprintf(summary->text, sizeof summary->text, "%s", why);
    }
    return HL_E_ARGUMENT;
}

}  // namespace

int backup_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                 const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary) {
    if (!local_dir || !*local_dir) return refuse_argument("no backup folder", summary);
    // No folder named: the whole device.
    const char* folder = device_dir ? device_dir : "\\";
    return hand_out(sync::Operation::Backup,
                    run_backup(device, local_dir, folder, options_of(options), hooks_of(report, context)), summary);
}

int restore_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                  const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary) {
    if (!local_dir || !*local_dir) return refuse_argument("no backup folder", summary);
    // Unlike in a backup, null does not become the root: it stays distinct from a named folder,
    // and run_restore decides. An empty string still counts as named.
    const std::optional<std::string> folder = device_dir ? std::optional<std::string>(device_dir) : std::nullopt;
    return hand_out(sync::Operation::Restore,
                    run_restore(device, local_dir, folder, options_of(options), hooks_of(report, context)), summary);
}

// The device is a pointer here and is handed on unchecked, so a null one reaches run_verify.
int verify_for_c(sync::SyncDevice* device, const char* local_dir, const hl_sync_options* options,
                 hl_sync_report_fn report, void* context, hl_sync_summary* summary) {
    if (!local_dir || !*local_dir) return refuse_argument("no backup folder", summary);
    return hand_out(sync::Operation::Verify,
                    run_verify(device, local_dir, options_of(options), hooks_of(report, context)), summary);
}

}  // namespace hostlink::posix
