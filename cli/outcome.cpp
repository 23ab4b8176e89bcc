#include "cli/outcome.h"

#include <hostlink.h>

namespace hostlink::cli {

namespace {
std::string device_status_text(int err, std::string_view library_text) {
    const std::string status = "device status " + std::to_string(err);
    // The library may name the status itself; its words are added when they say more.
    if (library_text.empty() || library_text.starts_with("device status")) return status;
    return status + " (" + std::string(library_text) + ")";
}
}  // namespace

std::string exit_code_table() {
    return "Exit codes:\n"
           "  0    success\n"
           "  1    the device refused the command (its status is shown)\n"
           "  2    usage: bad command line or argument, name too long\n"
           "  3    link failed: no port, no device, or trouble on the line\n"
           "  4    timed out\n"
           "  5    busy: another program is using the port\n"
           "  6    a file on this computer could not be read or written\n"
           "  130  cancelled with Ctrl-C\n";
}

int exit_code_for(int err, bool from_device) {
    if (from_device && err > 0) return kExitDeviceRefused;
    switch (err) {
        case HL_OK: return kExitOk;
        case HL_CANCELLED: return kExitCancelled;
        case HL_TIMED_OUT: return kExitTimedOut;
        case HL_LINK_BUSY: return kExitBusy;
        case HL_SYSTEM_ERROR: return kExitPcFailure;
        case HL_ARGUMENT_TOO_LONG: return kExitUsage;
        case HL_BAD_DIRECTORY_ENTRY: return kExitLinkFailed;
        default: return err > 0 ? kExitDeviceRefused : kExitLinkFailed;
    }
}

std::string failure_text(int err, const FailureFacts& facts, std::string_view port, int timeout_s) {
    const std::string_view library_text = facts.text;
    if (facts.from_device && err > 0) return device_status_text(err, library_text);
    switch (err) {
        case HL_CANCELLED: return "cancelled";
        case HL_LINK_BUSY: return "another program is using " + std::string(port);
        case HL_TIMED_OUT:
            if (timeout_s > 0) return "the device did not answer within " + std::to_string(timeout_s) + " s";
            return "the device stopped answering";
        case HL_ARGUMENT_TOO_LONG: return "the name is empty or too long for the device";
        case HL_BAD_DIRECTORY_ENTRY: return "the device sent a damaged directory entry";
        case HL_LINK_FAILED: {
            std::string text = "the link to the device failed on " + std::string(port);
            if (!facts.cause.empty()) text += ": " + facts.cause;
            return text;
        }
        case HL_SYSTEM_ERROR: return std::string(library_text);
        default: break;
    }
    if (err < 0) return library_text.empty() ? "unknown failure " + std::to_string(err) : std::string(library_text);
    return device_status_text(err, library_text);
}

}  // namespace hostlink::cli
