// The command line: global options and one command, parsed with CLI11.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "hostlink/protocol/device_facts.h"

namespace hostlink::cli {

enum class Verb {
    ls,
    get,
    put,
    cp,
    mv,
    rm,
    mkdir,
    rmdir,
    cd,
    format,
    chkdsk,
    time,
    battery,
    version,
    reset,
    sysfile_get,
    sysfile_put,
    batch,
    mount,
    backup,
    restore,
    verify,
    ports,
};

struct Command {
    Verb verb = Verb::ls;
    std::vector<std::string> args;                    // the positional arguments, as typed
    bool long_listing = false;                        // ls -l
    std::string output_path;                          // get -o
    std::string output_dir;                           // get -d
    std::optional<std::array<int, 4>> format_params;  // format --params A B C D
    int format_type = 1;
    bool confirmed = false;  // format --yes
    int chkdsk_mode = 0;
    bool set_time = false;    // time --set
    bool foreground = false;  // mount -f
    bool recursive = false;   // get -r, put -r, rm -r, ls -R
    bool no_clobber = false;  // get -n, put -n: what exists stays
    bool stop_on_error = false;
    bool dry_run = false;      // backup, restore -n
    bool delete_gone = false;  // backup, restore --delete
    bool verbose = false;      // backup, restore, verify -v
    bool content = false;      // verify --content, backup --checksum
    // get, put, backup, restore: --verify (true), --no-verify (false); none:
    // the command's default (see verify_mode)
    std::optional<bool> verify;
    // mount -o, each as typed
    std::vector<std::string> mount_options;

    bool human_sizes = false;  // ls -h
    bool parents = false;      // mkdir -p: the folders above too, and no error for one that exists
    bool force = false;        // rm -f: no question before a folder goes
};

struct GlobalOptions {
    std::vector<std::string> ports;  // --port, as often as given (NAME=PORT names one); none: HOSTLINK_PORT
    int speed = kDefaultBaud;        // baud
    int timeout_s = 0;               // the longest silence of the device in a call; 0: the protocol's own limits
    std::string trace_path;
    bool json = false;
    bool emulator = false;        // --emulator, --emulator=DIR or --emulator-reset
    std::string emulator_dir;     // --emulator=DIR; empty: the user's state folder
    bool emulator_reset = false;  // start the emulator again from its samples
};

struct Invocation {
    GlobalOptions global;
    Command command;
};

// A parse that ends the program at once (help, or a usage error) carries the
// text to print and the exit code; otherwise the invocation.
struct ParseResult {
    std::optional<Invocation> invocation;
    int exit_code = 0;
    std::string text;   // for standard output (help) or standard error (errors)
    std::string error;  // a usage error alone, without "hostlink: "
    bool to_stderr = false;
};

ParseResult parse_command_line(int argc, const char* const* argv);
// One line of a batch file: a command and its arguments, no global options
// (quotes group words as in a shell). batch and mount are not allowed.
ParseResult parse_batch_line(const std::string& line);

// The check above the block sum a command's transfers get (HL_VERIFY_*):
// get and put check with --verify only; backup and restore check what saw
// line errors unless told otherwise. Other commands transfer nothing.
int verify_mode(const Command& command);

// Whether the library takes this rate in baud.
bool is_supported_speed(int baud);

// Whether a batch line holds nothing to run (blank, or a # comment).
bool is_blank_or_comment(const std::string& line);

}  // namespace hostlink::cli
