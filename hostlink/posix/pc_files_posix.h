// The PC files of the transfers, as on Windows: a download is written beside
// its target and renamed over it only after success, dated with the device's
// DOS date and time (local time) and made read-only (no write bits) when the
// device says so; an upload announces its size, date, time and read-only
// attribute.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>

#include "hostlink/command/call_frame.h"
#include "hostlink/protocol/device_facts.h"
#include "hostlink/link/file_progress.h"

namespace hostlink::posix {

// DOS date and time (local time) to a time, and back. nullopt for a date or
// time no calendar has; times outside 1980..2107 give {0, 0}.
std::optional<std::time_t> time_of_dos(std::uint16_t dos_date, std::uint16_t dos_time);
struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
DosStamp dos_of_time(std::time_t t);

inline constexpr std::uint8_t kReadOnlyAttribute = attribute::ReadOnly;

// nullptr when the target cannot be replaced (a folder, a block device,
// read-only, not writable, a symbolic link to nothing) or the file beside it
// cannot be made. A FIFO or a character device is written straight into, as
// cp writes into one (see is_stream_target); a FIFO only while something
// reads it (otherwise refused at once, never waited on). A symbolic link is written through, as cp does: the file
// it points to is replaced. progress (may be null) hears of every byte
// written. failure_errno (may be null) gets the errno of a write, sync,
// close or rename that fails later, for the caller to say why.
std::unique_ptr<DownloadFile> create_pc_download_file(const char* local_path, FileProgress* progress,
                                                      int* failure_errno = nullptr);
// Whether a download into local_path goes straight into it (a FIFO, a
// character device such as /dev/null) rather than beside it first.
bool is_stream_target(const char* local_path);
// The whole of a small file written as a download is: beside the target,
// synced, then renamed over it, refused in the same cases. false with errno
// set (0 when no call failed: a target that is not a regular file) when the
// earlier file is left as it was.
bool write_pc_file(const char* local_path, std::span<const std::uint8_t> bytes);

// nullptr when the file cannot be opened or is not a regular file (a FIFO or
// a device is refused without waiting for a writer). The file is read up to
// the size its facts announced: one that ends early or goes on beyond it
// (changed while it is sent) reads as a failure.
std::unique_ptr<UploadFile> open_pc_upload_file(const char* local_path, FileProgress* progress);

// The calls that put a download on disk. A file system may report a failed
// write only here (NFS, quotas, delayed allocation); tests put failing ones
// in their place. nullptr members restore the system's.
struct DiskCalls {
    int (*fsync)(int fd) = nullptr;
    int (*close)(int fd) = nullptr;
};
void set_disk_calls(const DiskCalls& calls);

}  // namespace hostlink::posix
