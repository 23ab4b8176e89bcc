// TDialogForm: the error dialog offering retry, port switch or cancel.
#ifndef SIMPLEGET_DIALOG_FORM_WIN32_H
#define SIMPLEGET_DIALOG_FORM_WIN32_H

#include "forms/controls_win32.h"
#include "forms/form_win32.h"

namespace simpleget {

class TDialogForm : public forms::TForm {
public:
    // has_infrared_port: Port1 is configured, so switching ports makes sense.
    TDialogForm(forms::TApplication& app, bool has_infrared_port);

    forms::TLabel Memo;
    forms::TButton RetryBtn;
    forms::TButton YesBtn;
    forms::TButton CancelBtn;

protected:
    Layout layout() const override;
    void on_create() override { FormCreate(); }

private:
    void FormCreate();
    bool has_infrared_port_;
};

}  // namespace simpleget

#endif
