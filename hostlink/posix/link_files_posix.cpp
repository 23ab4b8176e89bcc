// The PC files of a link's transfers on a POSIX file system (a WebAssembly
// build's in-memory one too): this layer's download and upload files and
// transfer-check scratch files behind the portable declarations.
#include "hostlink/link/link_system.h"
#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/posix/transfer_check_posix.h"

namespace hostlink {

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

}  // namespace hostlink
