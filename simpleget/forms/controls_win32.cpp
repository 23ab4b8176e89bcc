#include "forms/controls_win32.h"

#include <commctrl.h>

#include "forms/form_win32.h"

namespace simpleget::forms {

TControl::TControl(TForm& form, int left, int top, int width, int height, int tab_order)
    : form_(form), left_(left), top_(top), width_(width), height_(height), tab_order_(tab_order) {
    form_.add_control(this);
}

void TControl::create_window(HWND parent, HFONT font, int id) {
    font_ = font;
    // Siblings overlap (the end button lies over the memo): clip them.
    DWORD s = style() | WS_CHILD | WS_CLIPSIBLINGS | (visible_ ? WS_VISIBLE : 0);
    hwnd_ = CreateWindowExA(ex_style(), window_class(), initial_text().c_str(), s, left_, top_, width_, height_, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)), nullptr);
    if (hwnd_ == nullptr) return;
    SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    after_create();
}

void TControl::set_visible(bool visible) {
    visible_ = visible;
    if (hwnd_ != nullptr) ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}

void TControl::set_left(int left) {
    left_ = left;
    if (hwnd_ != nullptr) SetWindowPos(hwnd_, nullptr, left_, top_, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TControl::set_focus() {
    if (hwnd_ != nullptr) SetFocus(hwnd_);
}

// --- TMemo -----------------------------------------------------------------

namespace {

// Escape means nothing to the log. A multi-line edit that has been asked for
// its dialog codes answers it by posting WM_CLOSE to its parent, which would
// end the program whichever message loop delivered the key (the library's
// modal loop during a run included).
LRESULT CALLBACK memo_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    if ((msg == WM_KEYDOWN || msg == WM_CHAR) && wparam == VK_ESCAPE) return 0;
    return DefSubclassProc(hwnd, msg, wparam, lparam);
}

}  // namespace

TMemo::TMemo(TForm& form, int tab_order) : TControl(form, 0, 0, 0, 0, tab_order) { client_aligned_ = true; }

DWORD TMemo::style() const { return ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_LEFT; }

void TMemo::after_create() {
    SetWindowSubclass(hwnd_, memo_proc, 0, 0);
    // The log only grows, and a run with many retries outgrows the default limit.
    SendMessageA(hwnd_, EM_SETLIMITTEXT, 0, 0);
    if (!pending_.empty()) SetWindowTextA(hwnd_, pending_.c_str());
    pending_.clear();
}

void TMemo::add_line(std::string_view line) {
    std::string text = lines_++ > 0 ? "\r\n" : "";
    text.append(line);
    if (hwnd_ == nullptr) {
        pending_ += text;
        return;
    }
    // Append at the end; the caret follows, which scrolls the newest line into view.
    LRESULT length = SendMessageA(hwnd_, WM_GETTEXTLENGTH, 0, 0);
    SendMessageA(hwnd_, EM_SETSEL, static_cast<WPARAM>(length), length);
    SendMessageA(hwnd_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageA(hwnd_, EM_SCROLLCARET, 0, 0);
}

// --- TButton ---------------------------------------------------------------

TButton::TButton(TForm& form, const char* caption, int left, int top, int width, int height, int tab_order)
    : TControl(form, left, top, width, height, tab_order), caption_(caption) {}

void TButton::set_default() {
    default_ = true;
    form_.set_default_button(this);
}

void TButton::set_cancel() { form_.set_cancel_button(this); }

DWORD TButton::style() const { return WS_TABSTOP | (default_ ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON); }

void TButton::after_create() {
    if (hint_.empty()) return;
    HWND parent = GetParent(hwnd_);
    HWND tip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, parent, nullptr,
                               reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)), nullptr);
    if (tip == nullptr) return;
    SendMessageA(tip, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    TOOLINFOA tool{};
    // The size every version of the common controls accepts.
    tool.cbSize = TTTOOLINFOA_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = parent;
    tool.uId = reinterpret_cast<UINT_PTR>(hwnd_);
    tool.lpszText = hint_.data();
    SendMessageA(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

void TButton::click() {
    if (modal_result_ != 0) form_.set_modal_result(modal_result_);
    if (on_click) on_click();
}

// --- TLabel ----------------------------------------------------------------

TLabel::TLabel(TForm& form, int left, int top, int tab_order) : TControl(form, left, top, 0, 0, tab_order) {}

void TLabel::set_caption(std::string_view text) {
    caption_ = std::string(text);
    if (hwnd_ == nullptr) return;
    SetWindowTextA(hwnd_, caption_.c_str());
    fit_text();
}

void TLabel::fit_text() {
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    RECT r{0, 0, 0, 0};
    DrawTextA(dc, caption_.c_str(), -1, &r, DT_CALCRECT | DT_LEFT | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    width_ = r.right - r.left;
    height_ = r.bottom - r.top;
    SetWindowPos(hwnd_, nullptr, 0, 0, width_, height_, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace simpleget::forms
