/*
 * Turns the library's result codes into exit codes and words. Codes of 0 or above are success, and
 * a device status is recognised by HL_IS_DEVICE_STATUS before any switch, since statuses have no
 * cases of their own. exit_code_for and stops_the_run judge the same code separately, so a new
 * library code has to be considered in both. failure_text goes from the most specific words to the
 * library's text and last to the bare number.
 */
#include "cli/outcome.h"

#include <hostlink.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "hostlink/command/result_texts.h"

namespace hostlink::cli {

// Nothing ties this text to the ExitCode values: a change to one has to be made in the other by
// hand.
std::string exit_code_table() {
    return "Exit codes:\n"
           "  0    success\n"
           "  1    the device refused the command (its status is shown)\n"
           "  2    usage: bad command line or argument, name too long\n"
           "  3    link failed: no port, a port that cannot be opened, no device, trouble on the line\n"
           "  4    timed out: the device stayed silent\n"
           "  5    busy: another program is using the port\n"
           "  6    a file or disk of this computer could not be read or written\n"
           "  23   of several files, some failed (each is named) and the others were done\n"
           "  130  cancelled with Ctrl-C\n";
}

int exit_code_for(int code) {
    if (code >= 0) return kExitOk;
    if (HL_IS_DEVICE_STATUS(code)) return kExitDeviceRefused;
    switch (code) {
        case HL_E_CANCELLED: return kExitCancelled;
        case HL_E_TIMED_OUT: return kExitTimedOut;
        case HL_E_BUSY: return kExitBusy;
        case HL_E_PC: return kExitPcFailure;
        case HL_E_NAME:
        case HL_E_ARGUMENT: return kExitUsage;
        default: return kExitLinkFailed;  // HL_E_LINK, HL_E_PORT, HL_E_BAD_ENTRY, HL_E_NOT_CONNECTED, HL_E_VERIFY
    }
}

// A code without a case stops the run. The exit code does not tell this: HL_E_VERIFY exits with
// kExitLinkFailed, as a lost link does, yet the next file is still tried.
bool stops_the_run(int code) {
    if (code >= 0 || HL_IS_DEVICE_STATUS(code)) return false;
    switch (code) {
        case HL_E_PC:
        case HL_E_NAME:
        case HL_E_BAD_ENTRY:
        case HL_E_VERIFY:  // the file's check failed; the link is still up
        case HL_E_ARGUMENT: return false;
        default: return true;
    }
}

// The place in kOrder decides, not the number: for 23 and 4 the ranks are 7 and 4, so 4 is
// returned.
int worst_exit_code(int a, int b) {
    // From worst to best; success last.
    constexpr int kOrder[] = {kExitCancelled, kExitUsage,         kExitLinkFailed, kExitBusy, kExitTimedOut,
                              kExitPcFailure, kExitDeviceRefused, kExitSomeFailed, kExitOk};
    const auto rank = [&](int code) {
        // A code missing from kOrder gets the end position, behind kExitOk, and so loses even to
        // success.
        const auto* at = std::find(std::begin(kOrder), std::end(kOrder), code);
        return at - std::begin(kOrder);
    };
    return rank(a) <= rank(b) ? a : b;
}

std::string local_failure_words(const Failure& f) {
    switch (f.sys_errno) {
        case ENOSPC: return "no space left on the disk";
        case EDQUOT: return "over the disk quota";
        case EFBIG: return "the file is too large for this file system";
        case EROFS: return "the file system is read-only";
        case EACCES: return "permission denied";
        default: return f.text;
    }
}

std::string failure_text(const Failure& f, std::string_view port, int timeout_s) {
    // The device's status words mean nothing we know: the number is all there is to say.
    if (HL_IS_DEVICE_STATUS(f.code)) return "device status " + std::to_string(HL_DEVICE_STATUS(f.code));
    switch (f.code) {
        case HL_E_BUSY: return "another program is using " + std::string(port);
        case HL_E_TIMED_OUT:
            if (timeout_s > 0) return "the device did not answer within " + std::to_string(timeout_s) + " s";
            return "the device stopped answering";
        case HL_E_CANCELLED:
        case HL_E_NAME:
        case HL_E_BAD_ENTRY:
        // Nothing to add to the library's words (the table hl_strerror reads).
        case HL_E_NOT_CONNECTED: return hostlink::result_text(f.code);
        case HL_E_PC:
            // Without any words this leaves the switch and ends at the bare number below.
            if (const std::string words = local_failure_words(f); !words.empty()) return words;
            break;
        case HL_E_LINK: {
            std::string text = "the link to the device failed on " + std::string(port);
            if (!f.text.empty()) text += ": " + f.text;
            return text;
        }
        default: break;
    }
    if (!f.text.empty()) return f.text;
    return "failure " + std::to_string(f.code);
}

}  // namespace hostlink::cli
