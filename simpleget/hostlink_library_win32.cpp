/*
 * Passes the calls of the link interface on to the native library with the owner window added,
 * each under a guard that keeps the log window disabled until the call returns.
 */
#include "hostlink_library_win32.h"

#include "hostlink.h"

namespace simpleget {

namespace {

class DisabledWhileCalling {
public:
    explicit DisabledWhileCalling(HWND window) : window_(window) { EnableWindow(window_, FALSE); }
    // Enables the window whatever its state was before, so two guards on one window must not nest:
    // the inner one would enable it too early.
    ~DisabledWhileCalling() { EnableWindow(window_, TRUE); }
    DisabledWhileCalling(const DisabledWhileCalling&) = delete;
    DisabledWhileCalling& operator=(const DisabledWhileCalling&) = delete;

private:
    HWND window_;
};

}  // namespace

int HostlinkLibrary::nego(int port, int display_mode, int speed_code, int* err) {
    DisabledWhileCalling guard(log_window_);
    return u_nego(owner_, port, display_mode, speed_code, err);
}

int HostlinkLibrary::download(int port, int display_mode, int speed_code, const char* device_name,
                              const char* local_path, int* err) {
    DisabledWhileCalling guard(log_window_);
    return u_download(owner_, port, display_mode, speed_code, device_name, local_path, err);
}

int HostlinkLibrary::end(int port, int display_mode, int speed_code, int* err) {
    DisabledWhileCalling guard(log_window_);
    return u_end(owner_, port, display_mode, speed_code, err);
}

}  // namespace simpleget
