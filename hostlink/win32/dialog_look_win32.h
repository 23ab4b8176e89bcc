// dialog_look_win32.h - carries out the progress dialog's look on the real
// window: showing, mode set-up, texts, clip, Cancel, progress steps.
//
// Called by the dialog procedure on the dialog thread (progress_step also
// from the reader thread: it posts, never sends). Texts are set with
// SetDlgItemTextA only, as Shift-JIS bytes.
#pragma once

#include <windows.h>

#include <cstdint>

namespace hostlink::dialog {

// Registers the window classes of the animation and progress controls that
// template 101 uses. Call once before the first dialog is created (the DLL
// must link comctl32). Returns false if registration failed.
bool register_dialog_controls();

// WM_INITDIALOG, first step: negative modes show the window without
// activation and leave it disabled; the others enable it (if disabled) and
// show it minimised without activation.
void show_dialog(HWND dlg, int display_mode);

// WM_INITDIALOG, mode set-up (modes -1 and -2; nothing otherwise). Returns
// the progress bar's handle for stepping, or nullptr when the mode has none.
// In mode -1 the bar is reset to position 0, range 0..33, step 1; the caller
// resets its own bar position to 0.
HWND set_up_mode(HWND dlg, int display_mode, std::uint8_t command);

// WM_INITDIALOG, last look step: the command's texts, its clip and, for the
// negotiation, the Cancel button. request_block is the request block from
// byte 0 (at least 260 bytes are read).
void show_command_texts(HWND dlg, int display_mode, const std::uint8_t* request_block);

// WM_COMMAND with IDCANCEL, before the cancel itself is handled.
void show_cancel_texts(HWND dlg, int display_mode);

// WM_DESTROY: closes the clip where one was opened.
void close_clip(HWND dlg, int display_mode);

// Whether the dialog window is enabled (it is created disabled).
bool dialog_enabled(HWND dlg);

// Enables the Cancel button and then the dialog window.
void enable_cancel_and_dialog(HWND dlg);

// Moves the progress bar on by one step; a null handle does nothing.
void progress_step(HWND bar);

}  // namespace hostlink::dialog
