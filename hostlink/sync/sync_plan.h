// The rules of a backup, a restore and a check against the device: from
// what the device lists, what the manifest says and what the backup folder
// holds, the actions to take, in order. Nothing here touches a file or the
// device.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hostlink/sync/device_tree.h"
#include "hostlink/sync/manifest.h"

namespace hostlink::sync {

enum class ItemKind {
    Folder,     // a folder made (backup: here; restore: on the device)
    New,        // a file copied that the other side did not have (verify: on the device, not in the backup)
    Changed,    // a file copied again: its size or date differed (verify: changed on the device)
    Deleted,    // removed: no longer on the side copied from (only when asked to delete)
    Kept,       // gone from the device, kept in the backup
    Unchanged,  // nothing to do; reported only when verbose
    Gone,       // verify: in the backup, no longer on the device
    Missing,    // verify: a file of the manifest is not in the backup folder
    Damaged,    // verify: a stored file's SHA-256 differs from the manifest's
    Differs,    // verify with content: same size and date on the device, other bytes
    Repaired,   // backup: the device's file is as the manifest says, its copy here was missing or other: copied again
    Renamed,    // backup: renamed here as on the device (a case-only rename there)
    Replaced,   // backup: a file here that is a folder on the device now, or the reverse, set aside under a dated name
};

struct Action {
    Action() = default;
    Action(ItemKind k, Record r, bool quiet = false) : kind(k), record(std::move(r)), verbose_only(quiet) {}

    ItemKind kind = ItemKind::Unchanged;
    Record record;              // what the manifest is to say of it afterwards (backup), or what to send (restore)
    bool verbose_only = false;  // nothing happened that the user need hear of
    Record previous;            // Renamed: the record as the manifest had it
};

// The device's dates have a resolution of 2 seconds: dates closer than that
// are the same (rsync's --modify-window=2).
inline constexpr std::int64_t kDateWindowSeconds = 2;

// A DOS date and time as seconds on one scale (both are the device's local time).
std::int64_t dos_seconds(std::uint16_t dos_date, std::uint16_t dos_time);
// Whether two files differ by the backup's rule: size, or date by more than the window.
bool differs(const Record& a, const Record& b);

// stored: the local paths of the manifest's records whose copies are in
// place and whole (a folder as a folder; a file as a file the record
// describes). delete_gone: delete what is gone from the device instead of
// keeping it, and what the device has turned from a file into a folder or
// the reverse instead of setting it aside. Records are matched to the
// device's files by the device's rule for names (case ignored).
std::vector<Action> plan_backup(const DeviceTree& device, const Manifest& manifest, const std::set<std::string>& stored,
                                bool delete_gone);
// What to send so that the device holds what the last backup saw (kept
// files are not sent). delete_extra: remove from the device what the backup
// does not hold (kept files it does).
std::vector<Action> plan_restore(const Manifest& manifest, const DeviceTree& device, bool delete_extra);
// What changed on the device since the backup, from its listing alone.
std::vector<Action> plan_device_check(const Manifest& manifest, const DeviceTree& device);

}  // namespace hostlink::sync
