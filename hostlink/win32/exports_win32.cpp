// The 21 exported functions: their bodies are every platform's
// (hostlink/command/export_bodies.h); this file gives them this process's
// call frame and the owner window of its dialogs.
#include "hostlink/include/hostlink.h"

#include "hostlink/command/public_codes.h"
#include "hostlink/win32/runtime_win32.h"

namespace hostlink::win32 {

Runtime& runtime() {
    // Made on the first call, not in DllMain: opening the trace file there
    // would run under the loader lock. A user reproducing a problem sets
    // HOSTLINK_TRACE before starting the program.
    static Runtime* const instance = [] {
        auto* rt = new Runtime;
        rt->trace.open_from_environment();
        return rt;
    }();
    return *instance;
}

}  // namespace hostlink::win32

namespace {

template <class Command>
int call(HWND owner, int port, int display_mode, int speed_code, int* /*err*/, Command command) {
    hostlink::win32::Runtime& rt = hostlink::win32::runtime();
    const hostlink::win32::Win32FramePlatform::OfferedOwner offered(owner);
    const hostlink::CallArgs args{port, display_mode, speed_code};
    return command(rt.frame, args);
}

}  // namespace

#include "hostlink/command/export_bodies.h"
