// dialog_look_win32.cpp - applies the decisions of dialog_texts to the window.
#include "hostlink/win32/dialog_look_win32.h"

#include <commctrl.h>

#include <span>
#include <string>

#include "hostlink/dialog/dialog_texts.h"

namespace hostlink::dialog {
namespace {

HWND control(HWND dlg, int id) { return GetDlgItem(dlg, id); }

// Instance 0: the control loads the clip from the module that created it,
// which is this library (the dialog comes from its resources).
void open_clip(HWND dlg, std::uint16_t clip) {
    SendMessageA(control(dlg, HL_CTL_ANIMATION), ACM_OPENA, 0, reinterpret_cast<LPARAM>(MAKEINTRESOURCEA(clip)));
}

void play_clip(HWND dlg, std::uint16_t first_frame) {
    SendMessageA(control(dlg, HL_CTL_ANIMATION), ACM_PLAY, static_cast<WPARAM>(kPlayForever),
                 MAKELPARAM(first_frame, kLastFrame));
}

void set_text(HWND dlg, int id, std::string_view text) {
    const std::string z(text);  // SetDlgItemTextA wants it NUL-terminated
    SetDlgItemTextA(dlg, id, z.c_str());
}

}  // namespace

bool register_dialog_controls() {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_ANIMATE_CLASS | ICC_PROGRESS_CLASS;
    return InitCommonControlsEx(&icc) != FALSE;
}

void show_dialog(HWND dlg, int display_mode) {
    if (show_style(display_mode) == ShowStyle::no_activate) {
        ShowWindow(dlg, SW_SHOWNOACTIVATE);
        return;
    }
    if (!dialog_enabled(dlg)) EnableWindow(dlg, TRUE);
    ShowWindow(dlg, SW_SHOWMINNOACTIVE);
}

HWND set_up_mode(HWND dlg, int display_mode, std::uint8_t command) {
    const ModeSetup setup = mode_setup(display_mode, command);
    if (!setup.applies) return nullptr;
    HWND bar = control(dlg, HL_CTL_PROGRESS_BAR);
    if (setup.hide_upper_text) ShowWindow(control(dlg, HL_CTL_UPPER_TEXT), SW_HIDE);
    if (setup.reset_progress_bar) {
        SendMessageA(bar, PBM_SETPOS, 0, 0);
        SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(kProgressMin, kProgressMax));
        SendMessageA(bar, PBM_SETSTEP, kProgressStep, 0);
    }
    if (setup.hide_progress_bar) ShowWindow(bar, SW_HIDE);
    if (setup.clip != 0) open_clip(dlg, setup.clip);
    if (setup.play_clip) play_clip(dlg, 0);
    return setup.keeps_progress_bar ? bar : nullptr;
}

void show_command_texts(HWND dlg, int display_mode, const std::uint8_t* request_block) {
    if (request_block == nullptr) return;
    const CommandTexts shown =
        command_texts(display_mode, std::span(request_block, kRequestBodyBytes), directory_clip_counter());
    if (shown.upper) set_text(dlg, HL_CTL_UPPER_TEXT, *shown.upper);
    if (shown.lower) set_text(dlg, HL_CTL_LOWER_TEXT, *shown.lower);
    if (shown.open_clip) open_clip(dlg, *shown.open_clip);
    if (shown.play_from) play_clip(dlg, *shown.play_from);
    if (shown.enable_cancel_and_dialog && !dialog_enabled(dlg)) enable_cancel_and_dialog(dlg);
}

void show_cancel_texts(HWND dlg, int display_mode) {
    const CancelTexts shown = cancel_texts(display_mode);
    if (shown.upper) set_text(dlg, HL_CTL_UPPER_TEXT, *shown.upper);
    if (shown.lower) set_text(dlg, HL_CTL_LOWER_TEXT, *shown.lower);
}

void close_clip(HWND dlg, int display_mode) {
    if (!closes_clip_on_destroy(display_mode)) return;
    SendMessageA(control(dlg, HL_CTL_ANIMATION), ACM_OPENA, 0, 0);
}

bool dialog_enabled(HWND dlg) { return IsWindowEnabled(dlg) != FALSE; }

void enable_cancel_and_dialog(HWND dlg) {
    EnableWindow(control(dlg, HL_CTL_CANCEL), TRUE);
    EnableWindow(dlg, TRUE);
}

// Called by the reader thread as it carries out a step's effects, while the
// dialog thread may be waiting to feed the engine or to carry out its own
// step (ThreadedLink): a sent message would deadlock.
void progress_step(HWND bar) {
    if (bar != nullptr) PostMessageA(bar, PBM_STEPIT, 0, 0);
}

}  // namespace hostlink::dialog
