#include "hostlink/win32/dialog_proc_win32.h"

#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/wire.h"
#include "hostlink/win32/dialog_look_win32.h"
#include "hostlink/win32/runtime_win32.h"

namespace hostlink::win32 {

namespace {

void init_dialog(HWND dialog, wire::RequestBlock& request) {
    Runtime& rt = runtime();
    const int mode = rt.engine.display_mode();
    dialog::show_dialog(dialog, mode);
    rt.host.attach_dialog(dialog, nullptr);
    rt.set_port_settings(request.port(), request.speed_code());
    HWND bar = dialog::set_up_mode(dialog, mode, request.command);
    rt.host.attach_dialog(dialog, bar);
    if (DisplayMode{mode}.shows_bar()) rt.engine.transfer().bar_position = 0;
    dialog::show_command_texts(dialog, mode, request.bytes());
    // Closes the dialog itself when the exchange cannot start.
    rt.engine.start(request);
}

void end_dialog(HWND dialog) {
    KillTimer(dialog, static_cast<UINT_PTR>(TimerId::Tick));
    KillTimer(dialog, static_cast<UINT_PTR>(TimerId::Overall));
    EndDialog(dialog, IDOK);
}

}  // namespace

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_INITDIALOG:
            init_dialog(dialog, *reinterpret_cast<wire::RequestBlock*>(lparam));
            // No focus is set: the dialog must not take it from the caller.
            return FALSE;

        case WM_TIMER:
            if (wparam == static_cast<WPARAM>(TimerId::Tick) || wparam == static_cast<WPARAM>(TimerId::Overall)) {
                runtime().engine.on_tick(static_cast<TimerId>(wparam));
                return TRUE;
            }
            return FALSE;

        case WM_COMMAND:
            if (LOWORD(wparam) == IDCANCEL) {
                // Escape and the close box arrive here too, also while the
                // button is disabled (a minimised dialog): they cancel alike.
                Runtime& rt = runtime();
                dialog::show_cancel_texts(dialog, rt.engine.display_mode());
                rt.engine.on_cancel();
                return TRUE;
            }
            return FALSE;

        case kStopTimerMessage:
            KillTimer(dialog, static_cast<UINT_PTR>(wparam));
            return TRUE;

        case kEndDialogMessage:
            end_dialog(dialog);
            return TRUE;

        case WM_DESTROY: {
            Runtime& rt = runtime();
            dialog::close_clip(dialog, rt.engine.display_mode());
            rt.host.detach_dialog(dialog);
            return FALSE;
        }

        default:
            return FALSE;
    }
}

}  // namespace hostlink::win32
