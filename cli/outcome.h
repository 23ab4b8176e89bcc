// What a failed call means for the person at the keyboard: one line of
// text and the program's exit code.
#pragma once

#include <string>
#include <string_view>

#include "cli/link.h"

namespace hostlink::cli {

// The exit codes, also listed in --help, the man page and the README.
enum ExitCode : int {
    kExitOk = 0,
    kExitDeviceRefused = 1,  // the device answered with a status other than success
    kExitUsage = 2,          // bad command line, bad argument, name too long
    kExitLinkFailed = 3,     // no usable link: port missing or unopenable, no answer, line trouble
    kExitTimedOut = 4,       // the device stayed silent (--timeout, or the protocol's own limits)
    kExitBusy = 5,           // another program is using the port
    kExitPcFailure = 6,      // a file or disk of this computer could not be read or written
    kExitSomeFailed = 23,    // of several files (or items), some failed and the rest were done
    kExitCancelled = 130,    // Ctrl-C
};

// The table above as text for --help.
std::string exit_code_table();

// Exit code for a result of the library (0 or above: success).
int exit_code_for(int code);

// Whether a failure leaves the link unusable for the next call, so that a
// command of several files stops there instead of going on.
bool stops_the_run(int code);

// Of several exit codes (devices run side by side), the one to exit with:
// a failure that stopped a run beats 23, which beats success.
int worst_exit_code(int a, int b);

// Why a file or disk of this computer failed: the errno's words where the
// library reported one that says it (a full disk, a read-only one...), else its own text.
std::string local_failure_words(const Failure& failure);

// What went wrong, in words, for the library's account of a failure; port
// names the serial device; timeout_s is the --timeout value (0 when none).
std::string failure_text(const Failure& failure, std::string_view port, int timeout_s);

}  // namespace hostlink::cli
