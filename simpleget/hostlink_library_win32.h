// The link library's three exports behind the download run's interface.
#ifndef SIMPLEGET_HOSTLINK_LIBRARY_WIN32_H
#define SIMPLEGET_HOSTLINK_LIBRARY_WIN32_H

#include <windows.h>

#include "core/download.h"

namespace simpleget {

class HostlinkLibrary : public LinkLibrary {
public:
    // owner: the window that owns the library's progress dialog.
    // log_window: kept disabled while a call runs, so that the log cannot be
    // closed (and the program ended) in the middle of an exchange.
    HostlinkLibrary(HWND owner, HWND log_window) : owner_(owner), log_window_(log_window) {}

    int nego(int port, int display_mode, int speed_code, int* err) override;
    int download(int port, int display_mode, int speed_code, const char* device_name, const char* local_path,
                 int* err) override;
    int end(int port, int display_mode, int speed_code, int* err) override;

private:
    HWND owner_;
    HWND log_window_;
};

}  // namespace simpleget

#endif
