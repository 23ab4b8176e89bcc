// What the call frame needs for one link: the link's busy flag, the request
// block, the exchange loop in place of the modal dialog, and the PC files
// (link_system.h).
//
// Locks: one exchange at a time per link is an atomic flag; the device is
// held from negotiation to end by the transport itself (on POSIX a flock() on
// a lock file named after the device, TIOCEXCL and a flock() on its
// descriptor; see serial_port_posix.h), which the system drops with its
// holder, so a process that dies holding a device blocks nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "hostlink/command/call_frame.h"
#include "hostlink/link/call_cancel.h"
#include "hostlink/link/exchange_loop.h"
#include "hostlink/link/transport.h"

namespace hostlink {

class LinkFramePlatform final : public FramePlatform {
public:
    LinkFramePlatform(ExchangeLoop& loop, Transport& port, CallCancel& cancel, LinkEngine& engine,
                      const std::atomic<std::int32_t>& idle_seconds)
        : loop_(loop), port_(port), cancel_(cancel), engine_(engine), idle_seconds_(idle_seconds) {}

    // At the start of every call on the link, on the caller's thread: a
    // cancel meant for an earlier call is forgotten once this call holds the
    // busy flag. A call refused as busy must not forget the cancel of the
    // call that is running; a negotiation that claims the flag twice (a
    // version exchange, then the hello) must not forget one made between.
    // The engine's options are set then too, with the link's time-outs;
    // a handle call's negotiation also recovers a device left linked.
    static void begin_call(bool handle_call);

    bool claim_busy() override;
    void release_busy() override;
    bool shared_port_open() override { return port_.is_open(); }
    wire::RequestBlock* obtain_block() override;
    bool release_block(wire::RequestBlock* block) override;
    bool run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup, DisplayMode mode) override;
    std::unique_ptr<DownloadFile> create_download_file(const char* local_path) override;
    std::unique_ptr<UploadFile> open_upload_file(const char* local_path) override;

    // errno of the last PC file that could not be made or opened.
    int file_errno() const { return file_errno_; }

private:
    ExchangeLoop& loop_;
    Transport& port_;
    CallCancel& cancel_;
    LinkEngine& engine_;
    const std::atomic<std::int32_t>& idle_seconds_;
    std::atomic<bool> busy_{false};
    int file_errno_ = 0;
};

}  // namespace hostlink
