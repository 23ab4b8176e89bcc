// What a link needs of the system it runs on, beside its transport: the PC
// files of its transfers, its trace file and its cancel. Declared once here,
// defined once per platform (posix/link_system_posix.cpp), as a port library
// keeps one header and one file per system.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hostlink/command/call_frame.h"
#include "hostlink/link/call_cancel.h"
#include "hostlink/link/file_progress.h"
#include "hostlink/protocol/link_host.h"

namespace hostlink {

// The file a link's wire trace is appended to.
class LinkTraceFile : public TraceSink {
public:
    // nullptr or "" turns the trace off; false (and off) if the file cannot be opened.
    virtual bool open(const char* path) = 0;
    // HOSTLINK_TRACE names the file; unset or empty: off.
    virtual void open_from_environment() = 0;
};

// A cancel for a new link, nullptr when none is left; the link gives it back
// with release().
CallCancel* claim_link_cancel();
std::unique_ptr<LinkTraceFile> make_link_trace_file();

namespace pc {

// A download written beside local_path and put in place when complete;
// failure_errno (may be null) gets the errno of a write, sync, close or
// rename that fails later. nullptr with errno set when it cannot be made.
std::unique_ptr<DownloadFile> create_download_file(const char* local_path, FileProgress* progress, int* failure_errno);
// nullptr with errno set when it cannot be opened or is not a regular file.
std::unique_ptr<UploadFile> open_upload_file(const char* local_path, FileProgress* progress);
// Whether a download into local_path goes straight into it (a FIFO, a
// character device) rather than beside it first.
bool is_stream_target(const char* local_path);
// The folder a path names its file in ("." for a bare name).
std::string folder_of(const std::string& path);

// An empty file made under a name nobody else has, removed when it goes.
class ScratchFile {
public:
    virtual ~ScratchFile() = default;
    virtual const std::string& path() const = 0;
};
// In `folder` ("" for the system's folder of temporary files); nullptr with
// errno set when none could be made.
std::unique_ptr<ScratchFile> make_scratch_file(const std::string& folder);
// Whether two files hold the same bytes; nullopt with errno set when one
// cannot be read.
std::optional<bool> same_bytes(const std::string& a, const std::string& b);
// Writes the whole of the file at `from` into `to`; false when reading or
// writing fails.
bool copy_bytes(const std::string& from, DownloadSink& to);

}  // namespace pc
}  // namespace hostlink
