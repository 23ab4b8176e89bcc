#include "hostlink/posix/frame_platform_posix.h"

#include <new>

#include "hostlink/posix/cancel_signal_posix.h"
#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/protocol/line_speed.h"

namespace hostlink::posix {

namespace {
thread_local std::int32_t t_call_port = 0;
// Until the first claim of the busy flag in this thread's current call (the
// negotiation may claim it twice: a version exchange, then the hello).
thread_local bool t_call_unclaimed = false;
}  // namespace

void PosixFramePlatform::begin_call(std::int32_t port) {
    t_call_port = port;
    t_call_unclaimed = true;
}

bool PosixFramePlatform::claim_busy() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return false;
    // Without a usable lock folder only this process is kept in order; the
    // device's own claim (TIOCEXCL, flock) still keeps others off the line.
    const std::optional<std::string> folder = lock_folder();
    if (folder && !busy_lock_.try_lock(*folder + "/busy.lock")) {
        busy_.store(false);
        return false;
    }
    if (t_call_unclaimed) {
        t_call_unclaimed = false;
        clear_cancel();
    }
    return true;
}

void PosixFramePlatform::release_busy() {
    busy_lock_.unlock();
    busy_.store(false);
}

bool PosixFramePlatform::shared_port_open() {
    return port_.is_open() || SerialPort::held_by_another_process(port_number_of(t_call_port));
}

wire::RequestBlock* PosixFramePlatform::obtain_block() { return new (std::nothrow) wire::RequestBlock{}; }

bool PosixFramePlatform::release_block(wire::RequestBlock* block) {
    delete block;
    return true;
}

bool PosixFramePlatform::run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup) {
    loop_.run(block, setup);
    return true;
}

std::unique_ptr<DownloadFile> PosixFramePlatform::create_download_file(const char* local_path) {
    return create_pc_download_file(local_path, &loop_);
}

std::unique_ptr<UploadFile> PosixFramePlatform::open_upload_file(const char* local_path) {
    return open_pc_upload_file(local_path, &loop_);
}

}  // namespace hostlink::posix
