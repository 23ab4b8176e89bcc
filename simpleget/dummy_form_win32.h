// TDummyForm: the invisible main form. Its creation runs the whole download
// before the message loop starts; its window owns every library call.
#ifndef SIMPLEGET_DUMMY_FORM_WIN32_H
#define SIMPLEGET_DUMMY_FORM_WIN32_H

#include "forms/form_win32.h"

namespace simpleget {

class TMainForm;

class TDummyForm : public forms::TForm {
public:
    explicit TDummyForm(forms::TApplication& app) : TForm(app) {}

    TMainForm* MainForm = nullptr;

protected:
    Layout layout() const override;
    void on_create() override { FormCreate(); }

private:
    void FormCreate();
};

}  // namespace simpleget

#endif
