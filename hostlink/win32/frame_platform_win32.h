// What the call frame needs of Windows: the busy flag, the request block in
// movable global memory, the modal progress dialog and the PC files.
#pragma once

#include <windows.h>

#include <memory>

#include "hostlink/command/call_frame.h"

namespace hostlink::win32 {

class ReaderHost;
class SerialPort;
class ThreadedLink;

class Win32FramePlatform final : public FramePlatform {
public:
    Win32FramePlatform(ReaderHost& host, ThreadedLink& link, SerialPort& port)
        : host_(host), link_(link), port_(port) {}

    // The owner window an export was called with, for the length of that
    // export. It becomes the owner of the dialogs only once the call holds
    // the busy flag: a call refused as busy (from a window procedure that the
    // running call's dialog reaches, say) changes nothing of the running one.
    class OfferedOwner {
    public:
        explicit OfferedOwner(HWND owner);
        ~OfferedOwner();
        OfferedOwner(const OfferedOwner&) = delete;
        OfferedOwner& operator=(const OfferedOwner&) = delete;

    private:
        HWND previous_;
    };

    bool claim_busy() override;
    void release_busy() override;
    bool shared_port_open() override;
    wire::RequestBlock* obtain_block() override;
    bool release_block(wire::RequestBlock* block) override;
    bool run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup, DisplayMode mode) override;
    std::unique_ptr<DownloadFile> create_download_file(const char* local_path) override;
    std::unique_ptr<UploadFile> open_upload_file(const char* local_path) override;

private:
    ReaderHost& host_;
    ThreadedLink& link_;
    SerialPort& port_;
};

}  // namespace hostlink::win32
