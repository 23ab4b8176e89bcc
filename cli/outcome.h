// What a failed call means for the person at the keyboard: one line of
// text and the program's exit code.
#pragma once

#include <string>
#include <string_view>

#include "cli/link.h"

namespace hostlink::cli {

// The exit codes, also listed in --help and the README.
enum ExitCode : int {
    kExitOk = 0,
    kExitDeviceRefused = 1,  // the device answered with a status other than success
    kExitUsage = 2,          // bad command line, bad argument, name too long
    kExitLinkFailed = 3,     // no usable link: port missing, no answer, line trouble
    kExitTimedOut = 4,       // --timeout ran out, or the device stopped answering
    kExitBusy = 5,           // another program is using the port
    kExitPcFailure = 6,      // a file on this computer could not be read or written
    kExitCancelled = 130,    // Ctrl-C
};

// The table above as text for --help.
std::string exit_code_table();

// Exit code for a result code of the library (0: success). from_device: err
// is the device's status word even where it has the value of one of ours.
int exit_code_for(int err, bool from_device = false);

// What went wrong, in words, for a result code of the library and what the
// library said of it; port names the serial device; timeout_s is the
// --timeout value (0 when none was given).
std::string failure_text(int err, const FailureFacts& facts, std::string_view port, int timeout_s);

}  // namespace hostlink::cli
