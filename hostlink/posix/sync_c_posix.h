// Backup, restore and verify for C callers: the C++ runs of sync_posix.h
// behind the types of hostlink.h, given a device as a SyncDevice (the
// exports give them a link's).
//
// Results: 0 when everything was done (verify: nothing differs); above 0
// the run went through but that many items failed (verify: failed or
// differ), as reported; below 0 the run stopped early with that HL_E_* code
// (the link failed, a cancel, a damaged manifest, a backup folder that
// cannot be written ...), the summary's text saying why. Whatever happened,
// the manifest is true: the files it names are in place whole.
#pragma once

#include "hostlink/include/hostlink.h"
#include "hostlink/sync/sync_device.h"

namespace hostlink::posix {

// options, report and summary may be NULL. The device's CallResults carry
// the link's HL_E_* codes, which reach the caller unchanged.
int backup_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                 const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary);
// device_dir NULL: the folder the backup was taken from.
int restore_for_c(sync::SyncDevice& device, const char* local_dir, const char* device_dir,
                  const hl_sync_options* options, hl_sync_report_fn report, void* context, hl_sync_summary* summary);
// device NULL: the stored files only.
int verify_for_c(sync::SyncDevice* device, const char* local_dir, const hl_sync_options* options,
                 hl_sync_report_fn report, void* context, hl_sync_summary* summary);

}  // namespace hostlink::posix
