/*
 * Runs negotiation, download and end of link in turn, stopping at the first failure, and repeats
 * the whole sequence until it succeeds or the user cancels. Each step hands error_code_ to the
 * library and keeps phase_text_ current, so error_message can tell where and why the last attempt
 * stopped.
 */
#include "core/download.h"

#include "core/texts.h"

namespace simpleget {

void LogPhase(LogView& log, std::string_view text) {
    log.add_line(" ");
    log.add_line(text);
    log.repaint();
}

std::string ng_line(int ret, int err) { return "NG!! ret=" + std::to_string(ret) + " err=" + std::to_string(err); }

void DownloadRun::log_failure(int ret) { log_.add_line(ng_line(ret, error_code_)); }

bool DownloadRun::DownloadSequence(std::int32_t port, std::int32_t speed_code) {
    phase_text_ = std::string(texts::kNegotiationOn) + settings_.port_name();
    LogPhase(log_, phase_text_);
    // The log line carries the port name; the phase kept for error_message does not, since that
    // message prints the port on a line of its own.
    phase_text_ = texts::kNegotiation;
    int ret = library_.nego(port, kNegotiateDisplayMode, speed_code, &error_code_);
    if (ret != 0) {
        log_failure(ret);
        beeper_.beep(kBeepWarning);
        return false;
    }

    log_.add_line("Ok!!");
    phase_text_ = texts::kDownload;
    LogPhase(log_, phase_text_);
    ret = library_.download(port, kDownloadDisplayMode, speed_code, settings_.DownloadName.c_str(),
                            settings_.DownloadPath.c_str(), &error_code_);
    if (ret != 0) {
        log_failure(ret);
        // Close the link; the message reports the download's code, not this one.
        int scratch = 0;
        library_.end(port, kEndDisplayMode, speed_code, &scratch);
        beeper_.beep(kBeepWarning);
        return false;
    }

    log_.add_line("Ok!!");
    phase_text_ = texts::kEndOfLink;
    LogPhase(log_, phase_text_);
    ret = library_.end(port, kEndDisplayMode, speed_code, &error_code_);
    if (ret != 0) {
        log_failure(ret);
        beeper_.beep(kBeepWarning);
        return false;
    }

    log_.add_line("Ok!!");
    beeper_.beep(kBeepInformation);
    return true;
}

std::string DownloadRun::error_message() const {
    return std::string(texts::kReceiveFailed) + std::to_string(error_code_) + ")\r\n" +
           "Port = " + settings_.port_name() + texts::kCommaCom + std::to_string(settings_.port()) + "\r\n" +
           "Speed = " + std::to_string(settings_.Speed) + "\r\n" + "Phase = " + phase_text_;
}

void run_downloads(Settings& settings, LinkLibrary& library, LogView& log, Beeper& beeper, ErrorDialog& dialog,
                   AppControl& app) {
    DownloadRun run(settings, library, log, beeper);
    while (!run.DownloadSequence(settings.port(), settings.SpeedCode)) {
        // Switching is offered only when the second port number is set, that is, not zero.
        int result = dialog.show(run.error_message(), settings.PortNumbers[1] != 0);
        if (result == kModalCancel) {
            app.terminate();
            return;
        }
        // 1 - PortIndex flips between 0 and 1, and the loop condition then reads settings.port()
        // again. A result that is neither cancel nor switch retries with the index unchanged.
        if (result == kModalSwitch) settings.PortIndex = 1 - settings.PortIndex;
    }
    if (settings.AutoClose == 1)
        app.terminate();
    else
        app.show_end_button();
}

}  // namespace simpleget
