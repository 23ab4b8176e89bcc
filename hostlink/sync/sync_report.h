// What a run tells its caller: one item per action (the itemised lines, as
// rsync -i prints them) and a summary at the end.
#pragma once

#include <cstdint>
#include <string>

#include "hostlink/sync/sync_device.h"
#include "hostlink/sync/sync_plan.h"

namespace hostlink::sync {

enum class Operation { Backup, Restore, Verify };

enum class ItemState {
    Done,     // it happened (verify: it was found)
    Planned,  // a dry run: it would happen
    Failed,   // it was tried and did not work: failure says why
};

struct Item {
    ItemKind kind = ItemKind::Unchanged;
    ItemState state = ItemState::Done;
    bool folder = false;
    std::string device_name;  // the whole device path (device bytes)
    std::string local_path;   // relative to the backup folder (UTF-8)
    std::uint64_t size = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint8_t attributes = 0;
    CallResult failure;  // Failed: why
};

// "new       LOGS/LOG01.TXT", "folder    LOGS/", and for a failure
// "new       LOGS/LOG01.TXT: device status 4".
std::string item_line(const Item& item);
// "new", "changed", ...
const char* kind_word(ItemKind kind);

enum class RunEnd {
    Completed,     // every action was tried (some may have failed)
    LinkFailed,    // the link was lost or went silent
    Cancelled,     // a cancel, or the caller asked to stop
    LocalFailed,   // the backup folder or its manifest could not be written
    BadManifest,   // the manifest is damaged (why says how)
    NoBackup,      // restore or verify of a folder without a manifest
    WrongFolder,   // the backup folder holds a backup of another device folder
    DeviceFolder,  // the device folder could not be listed or made
};

struct Summary {
    RunEnd end = RunEnd::Completed;
    CallResult why;                 // what ended the run, unless it completed
    std::uint64_t files = 0;        // copied (verify: checked)
    std::uint64_t bytes = 0;        // of the files copied (verify with content: fetched)
    double seconds = 0;             // the whole run
    std::uint64_t failed = 0;       // items that failed
    std::uint64_t differences = 0;  // verify: what it found

    bool ok() const { return end == RunEnd::Completed && failed == 0 && differences == 0; }
};

// "3 files, 41230 bytes in 12.5 s", "12 files checked, 2 differ", with
// ", 1 failed" and "; stopped: the link failed" where they apply.
std::string summary_line(Operation operation, const Summary& summary);

}  // namespace hostlink::sync
