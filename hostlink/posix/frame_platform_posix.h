// What the call frame needs of a POSIX system: the busy flag shared by every
// process of this user, the request block, the exchange loop in place of the
// modal dialog, and the PC files.
//
// Locks: one exchange at a time is a flock() on "busy.lock", and the port is
// held from negotiation to end by a flock() on "port<device path>.lock",
// both in lock_folder() ($XDG_RUNTIME_DIR/hostlink, else /tmp/hostlink-<uid>).
// The kernel drops a flock with its holder's last descriptor, so a process
// that dies holding either lock blocks nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hostlink/command/call_frame.h"
#include "hostlink/posix/exchange_loop_posix.h"
#include "hostlink/posix/file_lock_posix.h"
#include "hostlink/posix/serial_port_posix.h"

namespace hostlink::posix {

class PosixFramePlatform final : public FramePlatform {
public:
    PosixFramePlatform(ExchangeLoop& loop, SerialPort& port) : loop_(loop), port_(port) {}

    // At the start of every exported call: the port number it means
    // (whether "the port is open" depends on which device the caller means),
    // and that a cancel meant for an earlier call is to be forgotten once
    // this call holds the busy flag. A call refused as busy must not forget
    // the cancel of the exchange that is running.
    static void begin_call(std::int32_t port);

    bool claim_busy() override;
    void release_busy() override;
    bool shared_port_open() override;
    wire::RequestBlock* obtain_block() override;
    bool release_block(wire::RequestBlock* block) override;
    bool run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup) override;
    std::unique_ptr<DownloadFile> create_download_file(const char* local_path) override;
    std::unique_ptr<UploadFile> open_upload_file(const char* local_path) override;

private:
    ExchangeLoop& loop_;
    SerialPort& port_;
    // Threads of this process first, then the other processes.
    std::atomic<bool> busy_{false};
    FileLock busy_lock_;
};

}  // namespace hostlink::posix
