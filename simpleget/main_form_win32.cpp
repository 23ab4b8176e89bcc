#include "main_form_win32.h"

#include <cstdlib>
#include <string>

#include "core/texts.h"
#include "forms/application_win32.h"

namespace simpleget {

namespace {

// The paths come in the system's ANSI code page, whatever it is.
bool system_lead_byte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

}  // namespace

TMainForm::TMainForm(forms::TApplication& app)
    : TForm(app), EndBtn(*this, texts::kEndButton, 212, 140, 75, 25, 0), Memo(*this, 1) {
    EndBtn.on_click = [this] { EndBtnClick(); };
}

forms::TForm::Layout TMainForm::layout() const {
    return {"TMainForm", "MainForm", 200, 102, 309, 207, false, Border::Sizeable, true};
}

LogView& TMainForm::log() {
    if (mirror_) return *mirror_;
    return memo_log_;
}

void TMainForm::FormCreate() {
    // For tests that drive the program from outside: a file that always
    // holds the log so far.
    if (const char* path = std::getenv("SIMPLEGET_LOG_FILE"); path != nullptr && *path != '\0')
        mirror_ = std::make_unique<LogFileMirror>(memo_log_, path);

    char program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    IniLines ini;
    if (length > 0 && length < MAX_PATH) ini.load_file(ini_path_for(std::string(program, length), system_lead_byte));
    settings = configure(ini, first_argument(GetCommandLineA()), system_lead_byte);

    for (const std::string& line : startup_log_lines(settings)) log().add_line(line);
    set_caption(texts::kLogCaption);
    EndBtn.set_visible(false);
}

void TMainForm::EndBtnClick() { close(); }

void TMainForm::FormClose() {
    // The log window is not the main form: without this the hidden main
    // form would keep the program running.
    application().terminate();
}

}  // namespace simpleget
