#include "hostlink/win32/dialog_proc_win32.h"

#include "hostlink/protocol/link_types.h"
#include "hostlink/win32/dialog_look_win32.h"
#include "hostlink/win32/link_threads_win32.h"
#include "hostlink/win32/port_win32.h"
#include "hostlink/win32/reader_win32.h"

namespace hostlink::win32 {

namespace {

// The call's context, from WM_INITDIALOG on; null for the messages before it.
DialogContext* context_of(HWND dialog) {
    return reinterpret_cast<DialogContext*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

void init_dialog(HWND dialog, DialogContext& c) {
    SetWindowLongPtrA(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(&c));
    LinkEngine& engine = c.link.engine();  // no reader runs yet
    const int mode = c.mode.value();
    dialog::show_dialog(dialog, mode);
    c.host.attach_dialog(dialog, nullptr);
    // Every exchange starts from the block's port number and speed code; no
    // reader of an earlier exchange may run on.
    c.port.set_port_settings(c.request.port(), c.request.speed_code());
    c.host.clear_running();
    HWND bar = dialog::set_up_mode(dialog, mode, c.request.command);
    c.host.attach_dialog(dialog, bar);
    c.host.show_progress_as(c.mode, engine.policy());
    dialog::show_command_texts(dialog, mode, c.request.bytes());
    // Closes the dialog itself when the exchange cannot start.
    c.link.start(c.request, c.setup, c.host.port_owned());
}

void end_dialog(HWND dialog) {
    KillTimer(dialog, kTickTimer);
    KillTimer(dialog, kDeadlineTimer);
    EndDialog(dialog, IDOK);
}

}  // namespace

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    DialogContext* const c = context_of(dialog);
    if (c == nullptr && message != WM_INITDIALOG) return FALSE;
    switch (message) {
        case WM_INITDIALOG:
            init_dialog(dialog, *reinterpret_cast<DialogContext*>(lparam));
            // No focus is set: the dialog must not take it from the caller.
            return FALSE;

        case WM_TIMER:
            if (wparam == kTickTimer || wparam == kDeadlineTimer) {
                c->link.timer(wparam == kTickTimer ? LinkTimer::Tick : LinkTimer::Deadline);
                return TRUE;
            }
            return FALSE;

        case WM_COMMAND:
            if (LOWORD(wparam) == IDCANCEL) {
                // Escape and the close box arrive here too, also while the
                // button is disabled (a minimised dialog): they cancel alike.
                dialog::show_cancel_texts(dialog, c->mode.value());
                c->link.cancel();
                return TRUE;
            }
            return FALSE;

        case kStopTimerMessage: KillTimer(dialog, static_cast<UINT_PTR>(wparam)); return TRUE;

        case kEndDialogMessage: end_dialog(dialog); return TRUE;

        case WM_DESTROY:
            dialog::close_clip(dialog, c->mode.value());
            c->host.detach_dialog(dialog);
            return FALSE;

        default: return FALSE;
    }
}

}  // namespace hostlink::win32
