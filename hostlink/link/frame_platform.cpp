#include "hostlink/link/frame_platform.h"

#include <cerrno>
#include <new>
#include <utility>

#include "hostlink/link/link_system.h"

namespace hostlink {

namespace {
// Until the first claim of the busy flag in this thread's current call.
thread_local bool t_call_unclaimed = false;
thread_local bool t_handle_call = false;
}  // namespace

void LinkFramePlatform::begin_call(bool handle_call) {
    t_call_unclaimed = true;
    t_handle_call = handle_call;
}

bool LinkFramePlatform::claim_busy() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    if (t_call_unclaimed) {
        t_call_unclaimed = false;
        cancel_.forget_earlier();
        // The line's errors of this call, whatever number of exchanges it runs.
        engine_.clear_line_errors();
        // Beyond the 21 calls' rules, on every call of this library: a silent
        // device bounded as the caller asked, a cancel honoured within
        // seconds also in the middle of a transfer, and no wait kept alive
        // by bytes that make no frame - nobody may press a Cancel button
        // here. The 21 calls negotiate as on Windows.
        LinkOptions options;
        options.silence_limit_seconds = idle_seconds_.load();
        options.prompt_cancel = true;
        options.bounded_waits = true;
        options.recover_held_link = t_handle_call;
        engine_.options() = options;
    }
    return true;
}

void LinkFramePlatform::release_busy() { busy_.store(false); }

wire::RequestBlock* LinkFramePlatform::obtain_block() { return new (std::nothrow) wire::RequestBlock{}; }

bool LinkFramePlatform::release_block(wire::RequestBlock* block) {
    delete block;
    return true;
}

// No dialog: the mode has done its part, in the policy.
bool LinkFramePlatform::run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup, DisplayMode) {
    loop_.run(block, setup);
    return true;
}

std::unique_ptr<DownloadFile> LinkFramePlatform::create_download_file(const char* local_path) {
    errno = 0;
    auto file = pc::create_download_file(local_path, &loop_, &file_errno_);
    file_errno_ = file ? 0 : errno;
    return file;
}

std::unique_ptr<UploadFile> LinkFramePlatform::open_upload_file(const char* local_path) {
    errno = 0;
    std::unique_ptr<UploadFile> file = pc::open_upload_file(local_path, &loop_);
    file_errno_ = file ? 0 : errno;
    return file;
}

}  // namespace hostlink
