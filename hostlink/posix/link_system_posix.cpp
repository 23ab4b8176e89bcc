// A link's system on POSIX: the cancel pipe, the trace file and the PC files
// of this layer behind the portable declarations.
#include "hostlink/link/link_system.h"

#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/posix/port_link_posix.h"
#include "hostlink/posix/serial_port_posix.h"
#include "hostlink/posix/trace_file_posix.h"
#include "hostlink/posix/transfer_check_posix.h"

namespace hostlink {

CallCancel* claim_link_cancel() { return posix::CancelSignal::claim(); }

std::unique_ptr<LinkTraceFile> make_link_trace_file() { return std::make_unique<posix::TraceFile>(); }

namespace pc {

namespace {
class PosixScratchFile final : public ScratchFile {
public:
    explicit PosixScratchFile(posix::ScratchFile file) : file_(std::move(file)) {}
    const std::string& path() const override { return file_.path(); }

private:
    posix::ScratchFile file_;
};
}  // namespace

std::unique_ptr<DownloadFile> create_download_file(const char* local_path, FileProgress* progress, int* failure_errno) {
    return posix::create_pc_download_file(local_path, progress, failure_errno);
}

std::unique_ptr<UploadFile> open_upload_file(const char* local_path, FileProgress* progress) {
    return posix::open_pc_upload_file(local_path, progress);
}

bool is_stream_target(const char* local_path) { return posix::is_stream_target(local_path); }

std::string folder_of(const std::string& path) { return posix::folder_of(path); }

std::unique_ptr<ScratchFile> make_scratch_file(const std::string& folder) {
    posix::ScratchFile file(folder);
    if (!file.made()) return nullptr;
    return std::make_unique<PosixScratchFile>(std::move(file));
}

std::optional<bool> same_bytes(const std::string& a, const std::string& b) { return posix::same_bytes(a, b); }

bool copy_bytes(const std::string& from, DownloadSink& to) { return posix::copy_bytes(from, to); }

}  // namespace pc

namespace posix {

std::unique_ptr<DeviceLink> make_port_link(std::string path, TraceSink* shared_trace) {
    CancelSignal* cancel = CancelSignal::claim();
    if (cancel == nullptr) return nullptr;
    auto port = std::make_unique<SerialPort>(std::move(path), cancel);
    return DeviceLink::make(std::move(port), cancel, shared_trace);
}

}  // namespace posix
}  // namespace hostlink
