#include "hostlink/posix/frame_platform_posix.h"

#include <cerrno>
#include <new>

#include "hostlink/posix/pc_files_posix.h"

namespace hostlink::posix {

namespace {
// Until the first claim of the busy flag in this thread's current call.
thread_local bool t_call_unclaimed = false;
}  // namespace

void LinkFramePlatform::begin_call() { t_call_unclaimed = true; }

bool LinkFramePlatform::claim_busy() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    if (t_call_unclaimed) {
        t_call_unclaimed = false;
        cancel_.forget_earlier();
        // Beyond the dialog's rules, on every call of this library: a silent
        // device bounded as the caller asked, and a cancel honoured within
        // seconds also in the middle of a transfer.
        engine_.options() = LinkOptions{idle_seconds_.load(), true};
    }
    return true;
}

void LinkFramePlatform::release_busy() { busy_.store(false); }

wire::RequestBlock* LinkFramePlatform::obtain_block() { return new (std::nothrow) wire::RequestBlock{}; }

bool LinkFramePlatform::release_block(wire::RequestBlock* block) {
    delete block;
    return true;
}

bool LinkFramePlatform::run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup) {
    loop_.run(block, setup);
    return true;
}

std::unique_ptr<DownloadFile> LinkFramePlatform::create_download_file(const char* local_path) {
    errno = 0;
    auto file = create_pc_download_file(local_path, &loop_);
    file_errno_ = file ? 0 : errno;
    return file;
}

std::unique_ptr<UploadFile> LinkFramePlatform::open_upload_file(const char* local_path) {
    errno = 0;
    auto file = open_pc_upload_file(local_path, &loop_);
    file_errno_ = file ? 0 : errno;
    return file;
}

}  // namespace hostlink::posix
