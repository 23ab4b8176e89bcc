// TMainForm: the log window. Its creation reads the settings and logs them.
#ifndef SIMPLEGET_MAIN_FORM_WIN32_H
#define SIMPLEGET_MAIN_FORM_WIN32_H

#include <memory>

#include "core/download.h"
#include "core/log_mirror.h"
#include "core/settings.h"
#include "forms/controls_win32.h"
#include "forms/form_win32.h"

namespace simpleget {

class TMainForm : public forms::TForm {
public:
    explicit TMainForm(forms::TApplication& app);

    // The settings of the run, read by FormCreate.
    Settings settings;

    // The log: the memo, and a copy in a file when SIMPLEGET_LOG_FILE names one.
    LogView& log();

    forms::TButton EndBtn;
    forms::TMemo Memo;

protected:
    Layout layout() const override;
    void on_create() override { FormCreate(); }
    void on_close() override { FormClose(); }

private:
    class MemoLog : public LogView {
    public:
        explicit MemoLog(TMainForm& form) : form_(form) {}
        void add_line(std::string_view line) override { form_.Memo.add_line(line); }
        void repaint() override { form_.repaint(); }

    private:
        TMainForm& form_;
    };

    void FormCreate();
    void FormClose();
    void EndBtnClick();

    MemoLog memo_log_{*this};
    std::unique_ptr<LogFileMirror> mirror_;
};

}  // namespace simpleget

#endif
