// Backup, restore and verify of a device folder, run through a SyncDevice
// against a backup folder of this computer. The rules are hostlink/sync's;
// this is where they touch files: the copies go through a scratch file and
// are put in place whole, dated with the device's date, hashed (SHA-256),
// and the manifest is rewritten atomically after each one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/sync/device_tree.h"
#include "hostlink/sync/sync_device.h"
#include "hostlink/sync/sync_report.h"

namespace hostlink::posix {

struct SyncOptions {
    bool dry_run = false;      // plan and report; transfer and change nothing on either side
    bool delete_gone = false;  // backup: delete here what the device no longer has; restore: delete on the device what
                               // the backup does not hold
    bool verbose = false;      // report unchanged files too
    bool content = false;      // verify: fetch every unchanged file and compare its SHA-256; backup: check every
                               // stored copy's SHA-256 too, not only its size and date (rsync's --checksum)
};

struct SyncHooks {
    // Hears every item worth reporting; false stops the run as a cancel does.
    std::function<bool(const sync::Item&)> report;
    // A steady clock in seconds, for the summary; default the system's.
    std::function<double()> seconds;
    // Now, seconds since 1970 (UTC), for the manifest's runs; default the system's.
    std::function<std::int64_t()> unix_time;
    // A device name as a local file name; default the library's conversion
    // (names::to_local: UTF-8, ':XX' for what cannot be a local name).
    sync::LocalNamer local_name;
};

// Copies the device folder into local_dir (made if missing; its parent must
// exist). A later run copies only what changed.
sync::Summary run_backup(sync::SyncDevice& device, const std::string& local_dir, std::string_view device_folder,
                         const SyncOptions& options, const SyncHooks& hooks = {});
// Puts the backup in local_dir back on the device, into device_folder or
// (nullopt) the folder it was taken from. Writes nothing in local_dir.
sync::Summary run_restore(sync::SyncDevice& device, const std::string& local_dir,
                          const std::optional<std::string>& device_folder, const SyncOptions& options,
                          const SyncHooks& hooks = {});
// Checks every stored file against the manifest and, with a device, the
// manifest against the device's listing (with options.content, against the
// device's bytes too). Writes nothing in local_dir.
sync::Summary run_verify(sync::SyncDevice* device, const std::string& local_dir, const SyncOptions& options,
                         const SyncHooks& hooks = {});

}  // namespace hostlink::posix
