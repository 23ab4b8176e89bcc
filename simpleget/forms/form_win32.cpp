/*
 * Turns the layout a derived form supplies into a top-level window with child controls, and routes
 * the window's messages back to the form object. create() must run before the showing and painting
 * methods, since they work on hwnd_; window_proc fills that handle in while the window is being
 * created and then passes messages to handle_message. show_modal() runs a message loop of its own
 * that ends once modal_result_ is no longer mrNone, so close() ends a modal form just by setting
 * that value.
 */
#include "forms/form_win32.h"

#include <algorithm>

#include "forms/application_win32.h"
#include "forms/controls_win32.h"

namespace simpleget::forms {

namespace {

constexpr int kFirstControlId = 1000;

struct WindowStyle {
    DWORD style;
    DWORD ex_style;
};

WindowStyle window_style(bool dialog) {
    // A fixed dialog frame with a caption but no system menu, hence no
    // title-bar buttons at all.
    if (dialog) return {WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN, WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE};
    return {WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, WS_EX_WINDOWEDGE};
}

}  // namespace

TForm::~TForm() {
    if (hwnd_ == nullptr) return;
    // The derived form and its controls are gone already: let the window die
    // without reaching them.
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
    app_.unregister_window(hwnd_);
    DestroyWindow(hwnd_);
}

void TForm::register_class(const Layout& layout) const {
    WNDCLASSEXA existing{};
    existing.cbSize = sizeof(existing);
    // A class name can be registered once per module; a second form with the same name reuses the
    // first registration.
    if (GetClassInfoExA(app_.instance(), layout.class_name, &existing)) return;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &TForm::window_proc;
    wc.hInstance = app_.instance();
    wc.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = layout.class_name;
    RegisterClassExA(&wc);
}

void TForm::create(HWND owner) {
    const Layout l = layout();
    register_class(l);
    screen_center_ = l.screen_center;
    const WindowStyle ws = window_style(l.border == Border::Dialog);
    int width = l.width;
    int height = l.height;
    // CreateWindowExA wants the outer size, so a client size grows by the frame and caption here.
    // With a frame 3 pixels wide, a 300-pixel client gives r.left = -3 and r.right = 303, hence a
    // width of 306.
    if (l.client_size) {
        RECT r{0, 0, l.width, l.height};
        AdjustWindowRectEx(&r, ws.style, FALSE, ws.ex_style);
        width = r.right - r.left;
        height = r.bottom - r.top;
    }
    CreateWindowExA(ws.ex_style, l.class_name, l.caption, ws.style, l.left, l.top, width, height, owner, nullptr,
                    app_.instance(), this);
    // window_proc has set hwnd_ by the time the call returns; it is still null if creation failed
    // before WM_NCCREATE.
    if (hwnd_ == nullptr) return;
    app_.register_window(hwnd_, this);

    // Tab order is z-order: the first in tab order on top. A button that
    // lies over the memo is thereby drawn above it.
    std::vector<TControl*> ordered = controls_;
    // Sorting a copy leaves controls_ in construction order, and the stable sort keeps that order
    // among equal tab orders.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const TControl* a, const TControl* b) { return a->tab_order() < b->tab_order(); });
    // Each control goes directly below the previous one. Tab orders 2, 0, 1 are created as 0, 1, 2
    // with ids 1000, 1001, 1002, and the first ends on top.
    HWND previous = HWND_TOP;
    int id = kFirstControlId;
    for (TControl* c : ordered) {
        c->create_window(hwnd_, app_.font(), id++);
        SetWindowPos(c->handle(), previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        previous = c->handle();
    }
    // The controls had no windows until now, so client-aligned ones get their size here, before
    // on_create() can use them.
    align_controls();
    on_create();
}

LRESULT CALLBACK TForm::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        auto* form = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
        form->hwnd_ = hwnd;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // Some messages arrive before WM_NCCREATE, and the destructor clears the pointer before
    // destroying the window; both cases get the default handling.
    if (form == nullptr) return DefWindowProcA(hwnd, msg, wparam, lparam);
    return form->handle_message(msg, wparam, lparam);
}

TControl* TForm::control_of(HWND hwnd) const {
    for (TControl* c : controls_) {
        // A control without a window has a null handle too, so a null hwnd, as GetFocus() may
        // return, must not match.
        if (c->handle() == hwnd && hwnd != nullptr) return c;
    }
    return nullptr;
}

LRESULT TForm::handle_message(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED) {
                if (auto* button = dynamic_cast<TButton*>(control_of(reinterpret_cast<HWND>(lparam)))) {
                    button->click();
                    return 0;
                }
            }
            break;
        case WM_SIZE: align_controls(); return 0;
        // Default handling would destroy the window; close() keeps it for another show().
        case WM_CLOSE: close(); return 0;
        // Losing activation records which child had the focus, and regaining it puts the focus
        // back there, or on the first tab stop if that child is now hidden or disabled.
        case WM_ACTIVATE:
            if (LOWORD(wparam) == WA_INACTIVE) {
                HWND focus = GetFocus();
                if (focus != nullptr && IsChild(hwnd_, focus)) saved_focus_ = focus;
            } else if (saved_focus_ != nullptr && IsWindowVisible(saved_focus_) && IsWindowEnabled(saved_focus_)) {
                SetFocus(saved_focus_);
            } else {
                focus_first();
            }
            return 0;
        case WM_NEXTDLGCTL:
            // Sent by the system's dialog-key handling for Tab and Shift+Tab.
            if (LOWORD(lparam) != 0)
                SetFocus(reinterpret_cast<HWND>(wparam));
            else if (HWND next = GetNextDlgTabItem(hwnd_, GetFocus(), wparam != 0))
                SetFocus(next);
            return 0;
        // Read-only and disabled edit controls ask for their colours with this message as well.
        // The brush returned belongs to the system and must not be deleted.
        case WM_CTLCOLORSTATIC:
            if (TControl* c = control_of(reinterpret_cast<HWND>(lparam)); c != nullptr && c->window_background()) {
                auto dc = reinterpret_cast<HDC>(wparam);
                SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
                SetBkColor(dc, GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            break;
        default: break;
    }
    return DefWindowProcA(hwnd_, msg, wparam, lparam);
}

void TForm::align_controls() {
    RECT client;
    if (!GetClientRect(hwnd_, &client)) return;
    for (TControl* c : controls_) {
        if (c->client_aligned() && c->handle() != nullptr)
            MoveWindow(c->handle(), 0, 0, client.right, client.bottom, TRUE);
    }
}

void TForm::focus_first() {
    if (HWND first = GetNextDlgTabItem(hwnd_, nullptr, FALSE)) SetFocus(first);
}

void TForm::show() {
    if (screen_center_) {
        RECT r;
        GetWindowRect(hwnd_, &r);
        int width = r.right - r.left;
        int height = r.bottom - r.top;
        SetWindowPos(hwnd_, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                     (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
}

void TForm::hide() { ShowWindow(hwnd_, SW_HIDE); }

bool TForm::visible() const { return IsWindowVisible(hwnd_) != FALSE; }

void TForm::close() {
    // Only the result is set: show_modal() then leaves its loop and hides the form, and on_close()
    // does not run.
    if (modal_) {
        modal_result_ = mrCancel;
        return;
    }
    on_close();
    hide();
}

void TForm::repaint() {
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

void TForm::set_caption(const char* caption) { SetWindowTextA(hwnd_, caption); }

namespace {

struct DisableOthers {
    HWND keep;
    std::vector<HWND> disabled;
};

BOOL CALLBACK disable_window(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<DisableOthers*>(param);
    // Windows that were already disabled stay off the list, so a nested modal form does not enable
    // what an outer one disabled.
    if (hwnd != state->keep && IsWindowVisible(hwnd) && IsWindowEnabled(hwnd)) {
        EnableWindow(hwnd, FALSE);
        state->disabled.push_back(hwnd);
    }
    return TRUE;
}

}  // namespace

int TForm::show_modal() {
    HWND previous_active = GetActiveWindow();
    DisableOthers others{hwnd_, {}};
    EnumThreadWindows(GetCurrentThreadId(), &disable_window, reinterpret_cast<LPARAM>(&others));

    modal_ = true;
    // Cleared before the loop, since a result left from the last showing would end it at once.
    modal_result_ = mrNone;
    show();
    MSG msg;
    while (modal_result_ == mrNone) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        // GetMessageA gives 0 for WM_QUIT and -1 on an error; both cancel the form, but only
        // WM_QUIT is posted again.
        if (got <= 0) {
            // The application is ending: pass the request on to the outer loop.
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            modal_result_ = mrCancel;
            break;
        }
        if (!app_.pre_translate(msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    modal_ = false;

    // Enable the others before hiding, so that activation returns to them.
    for (HWND h : others.disabled) {
        if (IsWindow(h)) EnableWindow(h, TRUE);
    }
    hide();
    if (previous_active != nullptr && IsWindow(previous_active)) SetActiveWindow(previous_active);
    return modal_result_;
}

bool TForm::dialog_key(MSG& msg) {
    if (msg.message == WM_KEYDOWN && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE)) {
        TButton* target = nullptr;
        if (msg.wParam == VK_RETURN) {
            target = dynamic_cast<TButton*>(control_of(GetFocus()));
            if (target == nullptr) target = default_button_;
        } else {
            target = cancel_button_;
        }
        // A missing, hidden or disabled target leaves the key to the system's dialog handling
        // below.
        if (target != nullptr && target->visible() && IsWindowEnabled(target->handle())) {
            target->click();
            return true;
        }
    }
    return IsDialogMessageA(hwnd_, &msg) != FALSE;
}

}  // namespace simpleget::forms
