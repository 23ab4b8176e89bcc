/*
 * Owns the forms and the font, and offers keyboard messages to the form they belong to before
 * normal dispatch. Ending takes both a flag and a posted quit message: the flag stops run() even
 * before it begins, and the message wakes a loop waiting in GetMessageA.
 */
#include "forms/application_win32.h"

#include <commctrl.h>

#include <algorithm>

#include "core/texts.h"
#include "forms/form_win32.h"

namespace simpleget::forms {

TApplication::TApplication(HINSTANCE instance) : instance_(instance) {
    // Tooltips come from the common controls.
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    font_ = CreateFontA(-12, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, texts::kFontFace);
}

TApplication::~TApplication() {
    // Owned windows go before their owners: destroy in reverse creation order.
    while (!forms_.empty()) forms_.pop_back();
    // The font goes last because the forms' controls use it.
    if (font_ != nullptr) DeleteObject(font_);
}

void TApplication::release(TForm* form) {
    auto it = std::find_if(forms_.begin(), forms_.end(), [form](const auto& f) { return f.get() == form; });
    if (it != forms_.end()) forms_.erase(it);
}

void TApplication::run() {
    if (!terminated_ && show_main_form_ && main_form_ != nullptr) main_form_->show();
    MSG msg;
    while (!terminated_) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        // Zero means WM_QUIT and -1 an error; either ends the loop.
        if (got <= 0) break;
        if (!pre_translate(msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    terminated_ = true;
}

void TApplication::terminate() {
    terminated_ = true;
    PostQuitMessage(0);
}

bool TApplication::pre_translate(MSG& msg) {
    if (msg.message < WM_KEYFIRST || msg.message > WM_KEYLAST || msg.hwnd == nullptr) return false;
    // Keys usually arrive at a child control, but only form windows are registered, so the lookup
    // starts from the root window.
    auto it = windows_.find(GetAncestor(msg.hwnd, GA_ROOT));
    return it != windows_.end() && it->second->dialog_key(msg);
}

}  // namespace simpleget::forms
