#include "hostlink/win32/frame_platform_win32.h"

#include "hostlink/resources/resource_ids.h"
#include "hostlink/win32/dialog_look_win32.h"
#include "hostlink/win32/dialog_proc_win32.h"
#include "hostlink/win32/pc_files_win32.h"
#include "hostlink/win32/reader_win32.h"
#include "hostlink/win32/shared_state_win32.h"

namespace hostlink::win32 {

namespace {
// Per thread: a call that another thread of the process makes meanwhile
// (and that fails as busy) must not change the owner of this call's dialogs.
thread_local HWND t_offered_owner = nullptr;
thread_local HWND t_owner = nullptr;
}  // namespace

Win32FramePlatform::OfferedOwner::OfferedOwner(HWND owner) : previous_(t_offered_owner) { t_offered_owner = owner; }

Win32FramePlatform::OfferedOwner::~OfferedOwner() { t_offered_owner = previous_; }

bool Win32FramePlatform::claim_busy() {
    if (!win32::claim_busy()) return false;
    t_owner = t_offered_owner;
    return true;
}

void Win32FramePlatform::release_busy() { win32::release_busy(); }

bool Win32FramePlatform::shared_port_open() { return shared_port() != kNoHandle; }

wire::RequestBlock* Win32FramePlatform::obtain_block() {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(wire::RequestBlock));
    if (memory == nullptr) return nullptr;
    void* block = GlobalLock(memory);
    if (block == nullptr) {
        GlobalFree(memory);
        return nullptr;
    }
    return static_cast<wire::RequestBlock*>(block);
}

bool Win32FramePlatform::release_block(wire::RequestBlock* block) {
    HGLOBAL memory = GlobalHandle(block);
    if (memory == nullptr) return false;
    GlobalUnlock(memory);
    return GlobalFree(memory) == nullptr;
}

bool Win32FramePlatform::run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup, DisplayMode mode) {
    static const bool controls_registered = dialog::register_dialog_controls();
    (void)controls_registered;
    DialogContext context{block, setup, mode, link_, host_, port_};
    const INT_PTR ended = DialogBoxParamA(module_handle(), MAKEINTRESOURCEA(HL_DLG_PROGRESS), t_owner,
                                          &progress_dialog_proc, reinterpret_cast<LPARAM>(&context));
    // Every exchange ends with EndDialog(IDOK). Anything else means that the
    // dialog could not be created or ended from outside; no reader of this
    // call may outlive it either way. A dialog never created leaves the
    // result the frame preset.
    host_.after_dialog(ended == IDOK);
    return ended == IDOK;
}

std::unique_ptr<DownloadFile> Win32FramePlatform::create_download_file(const char* local_path) {
    return create_pc_download_file(local_path);
}

std::unique_ptr<UploadFile> Win32FramePlatform::open_upload_file(const char* local_path) {
    return open_pc_upload_file(local_path);
}

}  // namespace hostlink::win32
