/*
 * Builds the error dialog, whose buttons each carry the modal result that a click hands to the
 * form. The constructor configures the controls before their windows exist, and FormCreate adapts
 * the row of buttons to a single port.
 */
#include "dialog_form_win32.h"

#include "core/download.h"
#include "core/texts.h"

namespace simpleget {

TDialogForm::TDialogForm(forms::TApplication& app, bool has_infrared_port)
    : TForm(app),
      Memo(*this, 4, 4, 3),
      RetryBtn(*this, texts::kRetryButton, 4, 100, 75, 25, 0),
      YesBtn(*this, texts::kSwitchButton, 84, 100, 75, 25, 1),
      CancelBtn(*this, texts::kCancelButton, 163, 100, 75, 25, 2),
      has_infrared_port_(has_infrared_port) {
    RetryBtn.set_modal_result(kModalRetry);
    RetryBtn.set_default();
    YesBtn.set_modal_result(kModalSwitch);
    // The hint is read once, when the button's window is created, so it must be set before then.
    YesBtn.set_hint(texts::kSwitchHint);
    CancelBtn.set_modal_result(kModalCancel);
    CancelBtn.set_cancel();
}

forms::TForm::Layout TDialogForm::layout() const {
    return {"TDialogForm", texts::kErrorCaption, 0, 0, 244, 131, true, Border::Dialog, true};
}

void TDialogForm::FormCreate() {
    // Only one port: nothing to switch to. Centre the two remaining buttons.
    if (!has_infrared_port_) {
        YesBtn.set_visible(false);
        RetryBtn.set_left(24);
        CancelBtn.set_left(143);
    }
}

}  // namespace simpleget
