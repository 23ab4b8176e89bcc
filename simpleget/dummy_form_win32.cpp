/*
 * Adapts the forms to the interfaces the download run expects, then performs that run inside the
 * creation of the invisible form. The log window is created and shown first because the adapters
 * need its handle and its end button. The adapters live on the stack and last only until
 * run_downloads returns.
 */
#include "dummy_form_win32.h"

#include "core/download.h"
#include "dialog_form_win32.h"
#include "forms/application_win32.h"
#include "hostlink_library_win32.h"
#include "main_form_win32.h"

namespace simpleget {

namespace {

class DialogPrompt : public ErrorDialog {
public:
    DialogPrompt(forms::TApplication& app, HWND owner) : app_(app), owner_(owner) {}

    int show(const std::string& message, bool offer_switch) override {
        // Each error gets a fresh dialog. The result is copied out before release, which destroys
        // the form and leaves the pointer dangling.
        auto* dialog = app_.create_form<TDialogForm>(owner_, offer_switch);
        dialog->Memo.set_caption(message);
        int result = dialog->show_modal();
        app_.release(dialog);
        return result;
    }

private:
    forms::TApplication& app_;
    HWND owner_;
};

class SystemBeeper : public Beeper {
public:
    void beep(unsigned type) override { MessageBeep(type); }
};

class RunEnd : public AppControl {
public:
    RunEnd(forms::TApplication& app, TMainForm& log_window) : app_(app), log_window_(log_window) {}
    void terminate() override { app_.terminate(); }
    void show_end_button() override {
        log_window_.EndBtn.set_visible(true);
        log_window_.EndBtn.set_focus();
    }

private:
    forms::TApplication& app_;
    TMainForm& log_window_;
};

}  // namespace

forms::TForm::Layout TDummyForm::layout() const {
    return {"TDummyForm", "DummyForm", 200, 102, 340, 245, false, Border::Sizeable, false};
}

void TDummyForm::FormCreate() {
    application().set_show_main_form(false);
    MainForm = application().create_form<TMainForm>(nullptr);
    MainForm->show();
    // The application's message loop has not started yet, so the log window is repainted here
    // before the downloads begin.
    MainForm->repaint();

    HostlinkLibrary library(handle(), MainForm->handle());
    SystemBeeper beeper;
    DialogPrompt dialog(application(), MainForm->handle());
    RunEnd end(application(), *MainForm);
    run_downloads(MainForm->settings, library, MainForm->log(), beeper, dialog, end);
}

}  // namespace simpleget
