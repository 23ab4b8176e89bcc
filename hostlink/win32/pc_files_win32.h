// The PC files of transfers. A download is written into a new file beside
// its target and moved into place only after success, so that a failed
// download leaves an earlier file of that name as it was.
#pragma once

#include <memory>

#include "hostlink/command/call_frame.h"

namespace hostlink::win32 {

// nullptr when the target cannot be written: its folder does not exist, it
// names a folder, or an existing file of that name cannot be opened for
// writing (read-only, or open elsewhere).
std::unique_ptr<DownloadFile> create_pc_download_file(const char* local_path);

// nullptr when the file cannot be opened for reading.
std::unique_ptr<UploadFile> open_pc_upload_file(const char* local_path);

}  // namespace hostlink::win32
