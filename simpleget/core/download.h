// The download run: negotiate, download, end the link, log every phase, and
// on failure ask whether to retry, switch ports or give up.
//
// Written against small interfaces so that the run can be driven by fakes;
// the window program supplies the real library, log window and dialogs.
#ifndef SIMPLEGET_CORE_DOWNLOAD_H
#define SIMPLEGET_CORE_DOWNLOAD_H

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace simpleget {

// Display modes of the three library calls: minimised with a 5-second
// limit, progress bar, minimised again.
inline constexpr int kNegotiateDisplayMode = 5;
inline constexpr int kDownloadDisplayMode = -1;
inline constexpr int kEndDisplayMode = 5;

// MessageBeep types.
inline constexpr unsigned kBeepWarning = 0x30;      // MB_ICONWARNING
inline constexpr unsigned kBeepInformation = 0x40;  // MB_ICONINFORMATION

// Modal results of the error dialog.
inline constexpr int kModalCancel = 2;
inline constexpr int kModalRetry = 4;
inline constexpr int kModalSwitch = 6;

// The three library exports; the owner window is bound by the implementation.
// Each returns 0 on success and -1 on failure with the result code in *err.
class LinkLibrary {
public:
    virtual ~LinkLibrary() = default;
    virtual int nego(int port, int display_mode, int speed_code, int* err) = 0;
    virtual int download(int port, int display_mode, int speed_code, const char* device_name, const char* local_path,
                         int* err) = 0;
    virtual int end(int port, int display_mode, int speed_code, int* err) = 0;
};

// The log window.
class LogView {
public:
    virtual ~LogView() = default;
    virtual void add_line(std::string_view line) = 0;
    // Paints the window now: the run blocks the thread before its message loop.
    virtual void repaint() = 0;
};

// The error dialog; returns its modal result.
class ErrorDialog {
public:
    virtual ~ErrorDialog() = default;
    virtual int show(const std::string& message, bool offer_switch) = 0;
};

class Beeper {
public:
    virtual ~Beeper() = default;
    virtual void beep(unsigned type) = 0;
};

class AppControl {
public:
    virtual ~AppControl() = default;
    virtual void terminate() = 0;
    // Makes the end button visible and gives it the keyboard focus.
    virtual void show_end_button() = 0;
};

// A blank line, the text, then an immediate repaint.
void LogPhase(LogView& log, std::string_view text);

// "NG!! ret=<ret> err=<err>"
std::string ng_line(int ret, int err);

// One attempt at the three calls, and what is left of it for the error message.
class DownloadRun {
public:
    DownloadRun(const Settings& settings, LinkLibrary& library, LogView& log, Beeper& beeper)
        : settings_(settings), library_(library), log_(log), beeper_(beeper) {}

    // Runs negotiation, download and end of link on the given port.
    bool DownloadSequence(std::int32_t port, std::int32_t speed_code);

    const std::string& PhaseText() const { return phase_text_; }
    std::int32_t error_code() const { return error_code_; }

    // The four lines of the error dialog, joined by CR LF.
    std::string error_message() const;

private:
    void log_failure(int ret);

    const Settings& settings_;
    LinkLibrary& library_;
    LogView& log_;
    Beeper& beeper_;
    std::string phase_text_;
    int error_code_ = 0;
};

// Repeats the sequence until it succeeds or the user cancels; a switch in the
// error dialog changes settings.PortIndex.
void run_downloads(Settings& settings, LinkLibrary& library, LogView& log, Beeper& beeper, ErrorDialog& dialog,
                   AppControl& app);

}  // namespace simpleget

#endif
