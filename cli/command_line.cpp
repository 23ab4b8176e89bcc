/*
 * Turns the program's arguments, or one batch line, into an Invocation, or into a text and an exit
 * code when the parse ends the run. The add_ functions bind CLI11 options straight to the fields
 * of a Scratch and a GlobalOptions; the parse fills these, the chosen subcommand's callback sets
 * the verb, and finished_command() hands out the result. CLI11 keeps references to the bound
 * objects, so they must live until the parse is over. A ParseError goes to finish(), which
 * captures the help or has usage_error() reword the message. That rewording matches CLI11's
 * message texts, so it depends on their exact form.
 */
#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <hostlink.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "cli/outcome.h"
#include "hostlink/protocol/device_facts.h"

// The project's version, from CMake.
#ifndef HOSTLINK_VERSION
#define HOSTLINK_VERSION "(unknown version)"
#endif

namespace hostlink::cli {

namespace {

constexpr int kMaxFormatParam = 0xFFFF;
constexpr int kMaxChkdskMode = 0xFF;
// Arguments of a command that takes any number of them.
constexpr int kManyNames = CLI::detail::expected_max_vector_size;

// The most names a did-you-mean offers.
constexpr std::size_t kMaxSuggestions = 3;

// "38400, 19200, ... 600 or 300", from the library's table.
std::string speeds_text() {
    std::string text;
    for (std::size_t i = 0; i < std::size(kSpeeds); ++i) {
        // The separator goes before each entry but the first, and the last entry gets " or " in
        // place of the comma.
        if (i > 0) text += i + 1 == std::size(kSpeeds) ? " or " : ", ";
        text += std::to_string(kSpeeds[i].baud);
    }
    return text;
}

const char* const kFooter =
    "Device paths may use / or \\ between folders. Names are typed and shown in UTF-8; :XX (two hex\n"
    "digits) stands for a device byte that has no character here. Run 'hostlink COMMAND --help' for\n"
    "one command.\n"
    "\n"
    "Environment:\n"
    "  HOSTLINK_PORT               serial device when --port is not given (e.g. /dev/ttyUSB0);\n"
    "                              several, comma-separated, for backup and restore\n"
    "  HOSTLINK_TRACE              file to append a trace of every exchange to (as --trace)\n"
    "  HOSTLINK_EMULATOR_WIRE_LOG  file to log the built-in emulator's line to\n";

// What CLI11 fills while it parses; turned into a Command afterwards.
struct Scratch {
    Command cmd;
    // The values of format --params as CLI11 collects them. Empty means the option was not given,
    // and format_params then stays unset.
    std::vector<int> params;
};

void on_verb(CLI::App* sub, Scratch& s, Verb verb) {
    // CLI11 runs this callback for a subcommand that was parsed, so the verb follows from the
    // command typed. The Scratch is captured by reference and must outlive the parse; the verb is
    // copied, since callers pass it from loop variables.
    sub->callback([&s, verb] { s.cmd.verb = verb; });
}

// A subcommand that is a name, a help text and the verb it runs.
struct SimpleVerb {
    const char* name;
    const char* help;
    Verb verb;
};

void add_many_files_flags(CLI::App* sub, Scratch& s) {
    // get and put bind to the same Command fields, as other subcommands do with theirs. They don't
    // collide because configure() lets exactly one top-level command run.
    sub->add_flag("-r,--recursive", s.cmd.recursive, "Folders with everything in them (folders made as needed)");
    sub->add_flag("-n,--no-clobber", s.cmd.no_clobber, "Leave files that already exist at the target alone");
    sub->add_flag("--stop-on-error", s.cmd.stop_on_error,
                  "Stop at the first file that fails (otherwise the others are still copied)");
}

// --verify and --no-verify: the command's default unless given.
CLI::Option* add_verify_flag(CLI::App* sub, Scratch& s, const char* name, bool value, const char* help) {
    // A callback instead of a bound bool leaves the optional empty when the flag is absent.
    // verify_mode() needs that third state to tell "not given" from --no-verify.
    return sub->add_flag_callback(
        name, [&s, value] { s.cmd.verify = value; }, help);
}

constexpr const char* kVerifyHelp =
    "Fetch each file again (get) or read it back from the device (put) and compare: the line's own check "
    "lets some noise through";

void add_file_commands(CLI::App& app, Scratch& s) {
    auto* ls = app.add_subcommand("ls", "List a device folder, a file, or a pattern such as LOGS/*.TXT");
    ls->add_flag("-l,--long", s.cmd.long_listing, "Attributes, size, date and time of each entry");
    // -h is ls's human-readable sizes here, as in ls; help is --help.
    ls->set_help_flag("--help", "Print this help message and exit");
    ls->add_flag("-R,--recursive", s.cmd.recursive, "Also every folder within, each under its path");
    // Has to come after set_help_flag: CLI11's default help flag holds -h too, and adding a name
    // that is already taken throws.
    ls->add_flag("-h,--human-readable", s.cmd.human_sizes, "With -l: sizes as 1.5K, 23M (powers of 1024)");
    ls->add_option("path", s.cmd.args, "What to list (default: the current device folder)")->expected(0, 1);
    on_verb(ls, s, Verb::ls);

    auto* get = app.add_subcommand("get", "Copy device files (or patterns such as LOGS/*.TXT) to this computer");
    get->add_option("files", s.cmd.args, "Device files, patterns, or with -r folders")->required();
    auto* out = get->add_option("-o,--output", s.cmd.output_path,
                                "Local file (or folder) for a single device file ('-': standard output)")
                    ->type_name("FILE");
    // Needs the --output option made above, since excludes() takes the option itself. Giving both
    // raises an ExcludesError, which usage_error() words as two options that do not go together.
    get->add_option("-d,--directory", s.cmd.output_dir, "Local folder to put the files in (made if missing)")
        ->type_name("DIR")
        ->excludes(out);
    add_many_files_flags(get, s);
    add_verify_flag(get, s, "--verify", true, kVerifyHelp);
    on_verb(get, s, Verb::get);

    auto* put = app.add_subcommand("put", "Copy local files (with -r folders) to the device");
    // Sources and target stay together in args, in the order typed. Which word is the target
    // depends on what exists locally, so it is not decided during the parse.
    put->add_option("files", s.cmd.args,
                    "Local files, then optionally the device target (when the last of several is not a local "
                    "file): an existing device folder or a name ending in '/' takes them, another name is the "
                    "new name of a single file; '-' NAME: standard input as the device file NAME")
        ->required();
    add_many_files_flags(put, s);
    add_verify_flag(put, s, "--verify", true, kVerifyHelp);
    on_verb(put, s, Verb::put);

    auto* cp = app.add_subcommand("cp", "Copy a file on the device");
    // With one name the parse fails, and value_count() turns the limits into "at least 2
    // arguments", because kManyNames is CLI11's own mark for no upper limit.
    cp->add_option("names", s.cmd.args,
                   "SOURCE TARGET, or SOURCE... FOLDER: an existing device folder or a name ending in '/' takes "
                   "the files under their own names")
        ->required()
        ->expected(2, kManyNames);
    cp->add_flag("--stop-on-error", s.cmd.stop_on_error, "Stop at the first file that fails");
    on_verb(cp, s, Verb::cp);

    auto* mv = app.add_subcommand("mv", "Rename a file or folder on the device");
    mv->add_option("names", s.cmd.args,
                   "OLD NEW, or OLD... FOLDER: an existing device folder or a name ending in '/' takes them "
                   "under their own names")
        ->required()
        ->expected(2, kManyNames);
    mv->add_flag("--stop-on-error", s.cmd.stop_on_error, "Stop at the first file that fails");
    on_verb(mv, s, Verb::mv);

    auto* rm = app.add_subcommand("rm", "Delete device files (or patterns such as LOGS/*.TXT)");
    rm->add_option("files", s.cmd.args, "Device files or patterns")->required();
    rm->add_flag("-r,--recursive", s.cmd.recursive, "Folders too, with everything in them");
    rm->add_flag("-f,--force", s.cmd.force, "Do not ask before a folder goes (asked only on a terminal)");
    rm->add_flag("--stop-on-error", s.cmd.stop_on_error, "Stop at the first file that fails");
    on_verb(rm, s, Verb::rm);

    constexpr SimpleVerb kOneName[] = {
        {"mkdir", "Make a device folder", Verb::mkdir},
        {"rmdir", "Remove an empty device folder", Verb::rmdir},
        {"cd", "Change the device's current folder (it lasts until the link ends: use it in a batch)", Verb::cd},
    };
    for (const auto& c : kOneName) {
        auto* sub = app.add_subcommand(c.name, c.help);
        // args is a vector, which would take any number of words; expected(1) means an accepted
        // command has exactly one entry there.
        sub->add_option("dir", s.cmd.args, "Device folder")->required()->expected(1);
        on_verb(sub, s, c.verb);
    }
    // Has to follow the loop, which creates mkdir: get_subcommand throws for a name it does not
    // know.
    app.get_subcommand("mkdir")->add_flag("-p,--parents", s.cmd.parents,
                                          "Make the folders above as needed; no error if it exists");
}

void add_device_commands(CLI::App& app, Scratch& s) {
    auto* format = app.add_subcommand("format", "Erase the device's storage and format it");
    format->add_option("type", s.cmd.format_type, "Format type 1, 2 or 3 (default 1)")->check(CLI::Range(1, 3));
    // Without allow_extra_args(false) the option would go on taking words past the fourth. With
    // it, "format --params 0 0 0 0 2" leaves the 2 to be the format type. finished_command()
    // relies on getting exactly four values or none.
    format->add_option("--params", s.params, "Four format parameters, 0..65535 each (default: all zero)")
        ->expected(4)
        ->allow_extra_args(false)
        ->check(CLI::Range(0, kMaxFormatParam))
        ->type_name("N");
    format->add_flag("-y,--yes", s.cmd.confirmed, "Do not ask before erasing");
    on_verb(format, s, Verb::format);

    auto* chkdsk = app.add_subcommand("chkdsk", "Check the device's flash memory");
    chkdsk->add_option("mode", s.cmd.chkdsk_mode, "0: count files and folders (default); 1..255: full check")
        ->check(CLI::Range(0, kMaxChkdskMode));
    on_verb(chkdsk, s, Verb::chkdsk);

    auto* time = app.add_subcommand("time", "Show the device clock, or set it with --set");
    time->add_flag("--set", s.cmd.set_time, "Set the clock: to this computer's time, or to DATE TIME");
    // The words arrive as typed and unconverted: DATE and TIME are two separate entries of args.
    time->add_option("when", s.cmd.args, "now | YYYY-MM-DD HH:MM[:SS] (with --set)");
    on_verb(time, s, Verb::time);

    constexpr SimpleVerb kPlain[] = {
        {"battery", "Show the battery value", Verb::battery},
        {"version", "Show the device's version bytes", Verb::version},
        {"reset", "Reset the device", Verb::reset},
    };
    for (const auto& c : kPlain) on_verb(app.add_subcommand(c.name, c.help), s, c.verb);

    auto* sysfile = app.add_subcommand("sysfile", "Read or write the device's 512-byte system file");
    // sysfile has no verb of its own; its two subcommands set one. A bare "sysfile" therefore has
    // to be an error, and unknown_command() words it as "sysfile: give one of get, put".
    sysfile->require_subcommand(1);
    auto* sget = sysfile->add_subcommand("get", "Save the system file to FILE ('-': standard output)");
    sget->add_option("file", s.cmd.args, "Local file")->required()->expected(1);
    on_verb(sget, s, Verb::sysfile_get);
    auto* sput = sysfile->add_subcommand("put", "Send FILE (exactly 512 bytes) as the system file");
    sput->add_option("file", s.cmd.args, "Local file")->required()->expected(1);
    on_verb(sput, s, Verb::sysfile_put);
}

void add_sync_flags(CLI::App* sub, Scratch& s) {
    sub->add_flag("-n,--dry-run", s.cmd.dry_run, "Say what would be done; transfer and change nothing");
    sub->add_flag("--delete", s.cmd.delete_gone,
                  "Delete what the other side no longer has (backup: in the backup; restore: on the device)");
    sub->add_flag("-v,--verbose", s.cmd.verbose, "Also list what is unchanged");
    auto* verify = add_verify_flag(sub, s, "--verify", true,
                                   "Check every file copied (fetched again, or read back from the device), not "
                                   "only those whose transfer saw line errors");
    // Giving both flags is an error. With neither, the optional stays empty and verify_mode()
    // picks the check after line errors.
    add_verify_flag(sub, s, "--no-verify", false, "Check no file, not even after line errors")->excludes(verify);
}

// parse_command_line() adds these and parse_batch_line() does not, so in a batch line their names
// are unknown commands.
void add_session_commands(CLI::App& app, Scratch& s) {
    auto* batch = app.add_subcommand("batch", "Run commands one a line over one link, stopping at the first failure");
    batch
        ->add_option("file", s.cmd.args,
                     "Commands as on the command line, without 'hostlink' and its options; blank lines and lines "
                     "starting with # are skipped ('-' or none: standard input)")
        ->expected(0, 1);
    on_verb(batch, s, Verb::batch);
    auto* backup = app.add_subcommand("backup",
                                      "Copy the device (or one of its folders) into a local folder, "
                                      "only what changed since the last run");
    backup
        ->add_option("dir", s.cmd.args,
                     "DIR [DEVICE-DIR]: the backup folder (made if missing), the device folder "
                     "(default: the whole device)")
        ->required()
        ->expected(1, 2);
    add_sync_flags(backup, s);
    backup->add_flag("-c,--checksum", s.cmd.content,
                     "Check every stored copy's SHA-256, not only its size and date, and fetch again what differs");
    on_verb(backup, s, Verb::backup);

    auto* restore = app.add_subcommand("restore", "Put a backup back on the device: what it lacks or has otherwise");
    restore
        ->add_option("dir", s.cmd.args,
                     "DIR [DEVICE-DIR]: the backup folder, the device folder (default: the "
                     "one the backup came from)")
        ->required()
        ->expected(1, 2);
    add_sync_flags(restore, s);
    on_verb(restore, s, Verb::restore);

    auto* verify = app.add_subcommand(
        "verify", "Check a backup: its files against its manifest, and (with a port) against the device's listing");
    verify->add_option("dir", s.cmd.args, "The backup folder")->required()->expected(1);
    verify->add_flag("--content", s.cmd.content, "Also fetch each file the listing shows unchanged and compare it");
    verify->add_flag("-v,--verbose", s.cmd.verbose, "Also list what is unchanged");
    on_verb(verify, s, Verb::verify);

    auto* ports = app.add_subcommand("ports", "List this computer's serial ports and whether you may open them");
    on_verb(ports, s, Verb::ports);
#if HOSTLINK_HAVE_FUSE
    // Present when HOSTLINK_HAVE_FUSE is nonzero; in other builds "mount" is reported as an
    // unknown command.
    auto* mount = app.add_subcommand("mount", "Show the device's files as a folder until it is unmounted");
    mount->add_option("mountpoint", s.cmd.args, "Empty local folder")->required()->expected(1);
    mount->add_flag("-f,--foreground", s.cmd.foreground, "Stay in the foreground; Ctrl-C unmounts");
    // Each -o takes one word, so "mount -o ro DIR" leaves DIR to be the mountpoint. A repeated -o
    // adds another entry to mount_options.
    mount
        ->add_option("-o", s.cmd.mount_options,
                     "Mount options, comma-separated: ro, allow_other, uid=N, gid=N, umask=OOO, quiet")
        ->type_name("OPTIONS")
        ->allow_extra_args(false);
    on_verb(mount, s, Verb::mount);
#endif
}

CLI::Validator speed_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // stoi throws on text that starts with no number and on one too large for an int. Both
            // become 0, which is_supported_speed() refuses, so they get the same message as an
            // unknown rate.
            int baud = 0;
            try {
                baud = std::stoi(text);
            } catch (const std::exception&) {
                baud = 0;
            }
            // To CLI11 an empty string from a validator means the value is accepted; other text is
            // the error shown.
            if (is_supported_speed(baud)) return {};
            return "unsupported speed " + text + " (use " + speeds_text() + ")";
        },
        "");
}

void add_global_options(CLI::App& app, GlobalOptions& g) {
    // TakeAll keeps the ports of a repeated --port, in the order given, where the default policy
    // would refuse the second one.
    app.add_option("--port", g.ports,
                   "Serial device (e.g. /dev/ttyUSB0), or 'emulator'; default $HOSTLINK_PORT. backup and restore "
                   "take it more than once (NAME=DEV names a device)")
        ->type_name("DEV")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--speed", g.speed, "Line speed in baud (default " + std::to_string(kDefaultBaud) + ")")
        ->check(speed_validator())
        ->type_name("N");
    app.add_option("--timeout", g.timeout_s,
                   "Give up a call when the device stays silent for S seconds (a long transfer that goes on is "
                   "never cut; default: the protocol's own limits, Ctrl-C cancels)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // The first test allows digits alone, which rules out signs and fractions; the
                // second asks for a digit other than 0. "30" passes both, "00" fails the second,
                // and so does an empty text.
                return text.find_first_not_of("0123456789") == std::string::npos &&
                               text.find_first_not_of('0') != std::string::npos
                           ? std::string()
                           : "the time-out is a whole number of seconds above 0, not " + text;
            },
            ""))
        ->type_name("S");
    app.add_option("--trace", g.trace_path, "Append a trace of every exchange to FILE")->type_name("FILE");
    app.add_flag("--json", g.json,
                 "Print results as JSON (ls, version, battery, time, chkdsk, backup, restore, verify, ports)");
    // DIR comes as --emulator=DIR; after a bare --emulator, a command's name is the command, not a folder.
    app.add_option("--emulator", g.emulator_dir,
                   "Use the built-in device emulator (sample files, nothing to plug in); it keeps its files, clock "
                   "and system file in DIR (default $XDG_STATE_HOME/hostlink/emulator)")
        ->expected(0, 1)
        ->type_name("[=DIR]");
    app.add_flag("--emulator-reset", g.emulator_reset,
                 "Start the built-in emulator again from its sample files (as --emulator)");
}

void configure(CLI::App& app, Scratch& s) {
    // Sets both the least and the most to one. Once a command is found, CLI11 reads a later word
    // that matches a command name as an argument, so "ls get" lists something called get.
    app.require_subcommand(1);
    // Set before the subcommands are added, because they inherit it when they are created. An
    // option the command does not know then stays a leftover instead of going up to the program,
    // and unexpected() can explain where it belongs.
    app.fallthrough(false);
    add_file_commands(app, s);
    add_device_commands(app, s);
}

// Edit distance of two names: insertions, deletions, substitutions and swaps of neighbours.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so each
    // cell needs just the cells above and to the left, and the last one is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty prefix the distance is the length of the other one: that many deletions, or
    // insertions in the next line.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are a deletion, an insertion, and a substitution that costs
            // nothing when the characters match.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The known names closest to a mistyped one (a short list, closest first), as " (did you mean ...?)".
std::string did_you_mean(const std::string& typed, const std::vector<std::string>& known) {
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const auto& name : known) {
        const std::size_t distance = edit_distance(typed, name);
        // The limit is a third of the shorter name, but at least one edit. "versoin" against
        // "version" is one swap with a limit of 7 / 3 = 2; "sl" against "ls" is one swap with a
        // limit of 1.
        if (distance <= std::max<std::size_t>(1, std::min(typed.size(), name.size()) / 3))
            close.emplace_back(distance, name);
    }
    if (close.empty()) return "";
    // Pairs sort by distance, then by name. The cut to kMaxSuggestions must come after this, or
    // closer names could be lost. For the typed command "rv" this leaves "mv or rm", both at
    // distance 1.
    std::sort(close.begin(), close.end());
    if (close.size() > kMaxSuggestions) close.resize(kMaxSuggestions);
    std::string text = " (did you mean ";
    for (std::size_t i = 0; i < close.size(); ++i)
        text += (i == 0 ? "" : i + 1 == close.size() ? " or " : ", ") + close[i].second;
    return text + "?)";
}

// The command CLI11 was reading when it stopped: the deepest one it entered.
const CLI::App* current_command(const CLI::App* app) {
    // Called without a filter, get_subcommands() gives the subcommands that were parsed, not those
    // defined. For "sysfile get" the recursion goes from the program through sysfile to its get.
    const auto parsed = app->get_subcommands();
    return parsed.empty() ? app : current_command(parsed.back());
}

std::string command_words(const CLI::App* command) {
    // The program itself has no parent and adds no word, so a nested command gives "sysfile get"
    // and the program gives "".
    if (!command->get_parent()) return "";
    const std::string above = command_words(command->get_parent());
    return above.empty() ? command->get_name() : above + " " + command->get_name();
}

std::vector<std::string> command_names(const CLI::App* command) {
    std::vector<std::string> names;
    // The empty filter makes CLI11 return the subcommands defined, whether parsed or not, which is
    // what a suggestion or a list of choices needs.
    for (const auto* sub : command->get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// The long options of the command and of the program (a mistyped --port lands at the command):
// one letter off a short option is any other short option.
std::vector<std::string> option_names(const CLI::App* command) {
    std::vector<std::string> names;
    for (const CLI::App* at = command; at; at = at->get_parent())
        for (const auto* option : at->get_options())
            for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    return names;
}

// The command (or the program, for its own options) that has the option of this name.
const CLI::App* owner_of(const CLI::App* command, const std::string& name) {
    // Starts at the command and climbs, so a command's own option wins over one of the program
    // with the same name. Positional names such as "files" are found too, which usage_error()
    // relies on; nullptr means no level knows the name.
    for (const CLI::App* at = command; at; at = at->get_parent())
        if (at->get_option_no_throw(name)) return at;
    return nullptr;
}

// An option with what it takes, as the help shows it: --port DEV, --emulator[=DIR], --json.
std::string as_typed(const CLI::App* command, const std::string& name) {
    // The result of owner_of() is used without a test, so callers must already know that the name
    // belongs to this command or one above it.
    const std::string value = owner_of(command, name)->get_option_no_throw(name)->get_type_name();
    if (value.empty()) return name;
    // A type name starting with "[=" marks an optional value that is attached to the option, so no
    // space goes before it.
    return name + (value.starts_with("[=") ? "" : " ") + value;
}

const CLI::App* root_of(const CLI::App* command) {
    return command->get_parent() ? root_of(command->get_parent()) : command;
}

std::string prefix_of(const CLI::App* command) {
    const std::string words = command_words(command);
    return words.empty() ? "" : words + ": ";
}

// The words CLI11 lists after "not expected: ".
std::vector<std::string> unexpected_words(const std::string& message) {
    std::vector<std::string> words;
    // The 2 skips the colon and the space. Reading with >> yields no empty words, but the list
    // itself can be empty, which unexpected() handles first.
    std::istringstream in(message.substr(message.find(": ") + 2));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string value_count(const CLI::Option& option, const std::string& what) {
    const int least = option.get_items_expected_min();
    const int most = option.get_items_expected_max();
    // The plural follows the upper limit: 1 to 2 gives "1 to 2 arguments", exactly 1 gives "1
    // argument".
    const std::string unit = " " + what + (most == 1 ? "" : "s");
    if (least == most) return std::to_string(least) + unit;
    // Tested before the forms below, which would print CLI11's huge constant for "no limit" as if
    // it were a real maximum.
    if (most >= CLI::detail::expected_max_vector_size) return "at least " + std::to_string(least) + unit;
    if (least == 0) return "at most " + std::to_string(most) + unit;
    return std::to_string(least) + " to " + std::to_string(most) + unit;
}

// "Value 4 not in range 1 to 3" as "'4' is not between 1 and 3".
std::string range_words(const std::string& rest) {
    const std::string value = "Value ", range = " not in range ";
    const auto at = rest.find(range);
    // Texts of another shape, such as the message of speed_validator(), pass through unchanged. In
    // "Value 4 not in range 1 to 3" the range part starts at 7 and "Value " is 6 long, so one
    // character, the 4, is the value.
    if (!rest.starts_with(value) || at == std::string::npos) return rest;
    std::string bounds = rest.substr(at + range.size());
    if (const auto to = bounds.find(" to "); to != std::string::npos) bounds.replace(to, 4, " and ");
    return "'" + rest.substr(value.size(), at - value.size()) + "' is not between " + bounds;
}

std::string unknown_command(const CLI::App* command, const std::vector<std::string>& extras) {
    // The first leftover that is not an option is taken for the mistyped command: "lss" gives
    // "unknown command 'lss' (did you mean ls?)". With options alone, or nothing, the choices are
    // listed instead.
    const auto typed = std::find_if(extras.begin(), extras.end(), [](const auto& w) { return w[0] != '-'; });
    if (typed != extras.end())
        return prefix_of(command) + "unknown command '" + *typed + "'" + did_you_mean(*typed, command_names(command));
    std::string list;
    for (const auto& name : command_names(command)) list += (list.empty() ? "" : ", ") + name;
    return prefix_of(command) + (command->get_parent() ? "give one of " : "a command is needed: ") + list;
}

std::string unexpected(const CLI::App* command, const std::vector<std::string>& extras) {
    if (extras.empty()) return prefix_of(command) + "unexpected arguments";
    // A lone "-" does not count as an option, since it stands for standard input. An option among
    // the leftovers is reported ahead of plain words.
    const auto option =
        std::find_if(extras.begin(), extras.end(), [](const auto& w) { return w.size() > 1 && w[0] == '-'; });
    if (option == extras.end()) return prefix_of(command) + "unexpected argument '" + extras.front() + "'";
    // Of a cluster of short options (ls -lah) CLI11 leaves the rest from the first it does not know.
    const std::string name = option->starts_with("--") ? option->substr(0, option->find('=')) : option->substr(0, 2);
    // The program's own options are read before the command only (a command's word may start with --).
    if (command->get_parent() && owner_of(command, name) == root_of(command))
        return prefix_of(command) + name + " goes before the command: hostlink " + as_typed(command, name) + " " +
               command_words(command) + " ...";
    // "--prot" is one swap from "--port" and gets it offered. A short option has two characters
    // and the long names at least five, beyond the limit of one edit, so it gets no suggestion.
    return prefix_of(command) + "unknown option " + name + did_you_mean(name, option_names(command));
}

// The error is caught as its base class, so its kind is found at run time. The pointer form of
// dynamic_cast gives null on a mismatch instead of throwing.
template <typename Error>
bool is(const CLI::ParseError& e) {
    return dynamic_cast<const Error*>(&e) != nullptr;
}

// CLI11's words for a mistake, in the program's own: which command, which option, what it takes.
std::string usage_error(CLI::App& app, const CLI::ParseError& e) {
    const CLI::App* command = current_command(&app);
    const std::string message = e.what();
    // A missing command and a missing option share one error type, so the text tells them apart.
    // This must come before the general RequiredError handling, which would look for an option
    // named "A".
    if (is<CLI::RequiredError>(e) && message == "A subcommand is required")
        return unknown_command(command, command->remaining());
    if (is<CLI::ExtrasError>(e)) return unexpected(command, unexpected_words(message));
    if (is<CLI::ExcludesError>(e)) {
        const auto at = message.find(" excludes ");
        // " excludes " is 10 characters long: "--output excludes --directory" splits into the two
        // names around it.
        if (at != std::string::npos)
            return prefix_of(command) + message.substr(0, at) + " and " + message.substr(at + 10) +
                   " do not go together: give one";
    }
    const bool required = is<CLI::RequiredError>(e) && message.ends_with(" is required");
    const auto colon = message.find(": ");
    // Two message shapes carry a name: "files is required" yields the part before the first space,
    // and "NAME: detail" the part before the colon. With neither, the name is empty and CLI11's
    // message is shown as it is.
    const std::string name = required                     ? message.substr(0, message.find(' '))
                             : colon == std::string::npos ? ""
                                                          : message.substr(0, colon);
    const CLI::App* owner = name.empty() ? nullptr : owner_of(command, name);
    if (!owner) return prefix_of(command) + message;
    const CLI::Option& option = *owner->get_option_no_throw(name);
    // Built from the owner, not from the command reached: a bad --speed belongs to the program and
    // gets no command in front.
    const std::string where = prefix_of(owner);
    if (required) return where + "missing " + name + " (" + option.get_description() + ")";
    const std::string rest = message.substr(colon + 2);
    if (is<CLI::ArgumentMismatch>(e)) {
        // A message ending in " missing" means the option came without its value. The other
        // mismatches end in the number received, so the last word is what was given.
        if (rest.ends_with(" missing")) return where + name + " needs a value (" + option.get_type_name() + ")";
        const std::string given = ", given " + rest.substr(rest.rfind(' ') + 1);
        if (option.get_positional())
            return where + "takes " + value_count(option, "argument") + " (" + name + ")" + given;
        return where + name + " takes " + value_count(option, "value") + given;
    }
    // What is left are values a check refused, such as format type 4: "format: type: '4' is not
    // between 1 and 3".
    return where + name + ": " + range_words(rest);
}

ParseResult finish(CLI::App& app, const CLI::ParseError& e) {
    ParseResult r;
    // CLI11 also raises help and version requests as ParseErrors, with exit code 0. Their text is
    // captured here instead of printed, and the result keeps its defaults of exit code 0 and
    // standard output.
    if (e.get_exit_code() == 0) {  // --help
        std::ostringstream out, err;
        app.exit(e, out, err);
        r.text = out.str();
        return r;
    }
    r.exit_code = kExitUsage;
    r.to_stderr = true;
    r.error = usage_error(app, e);
    r.text = "hostlink: " + r.error + " (see hostlink --help)\n";
    return r;
}

Command finished_command(Scratch& s) {
    // The parse accepts --params with exactly four values, so a list that is not empty has indexes
    // 0 to 3.
    if (!s.params.empty()) s.cmd.format_params = std::array<int, 4>{s.params[0], s.params[1], s.params[2], s.params[3]};
    return s.cmd;
}

}  // namespace

// get and put have no --no-verify, so an unset flag simply means off.
int verify_mode(const Command& c) {
    switch (c.verb) {
        case Verb::get:
        case Verb::put: return c.verify.value_or(false) ? HL_VERIFY_ALWAYS : HL_VERIFY_OFF;
        case Verb::backup:
        case Verb::restore:
            // Must come before *c.verify is read, as the optional may be empty here.
            if (!c.verify) return HL_VERIFY_AFTER_LINE_ERRORS;
            return *c.verify ? HL_VERIFY_ALWAYS : HL_VERIFY_OFF;
        default: return HL_VERIFY_OFF;
    }
}

// The sign is tested before the cast, which would turn -1 into 4294967295.
bool is_supported_speed(int baud) { return baud > 0 && knows_baud(static_cast<std::uint32_t>(baud)); }

bool is_blank_or_comment(const std::string& line) {
    // Counting \r as blank makes an empty line with Windows line ends blank too. An indented #
    // still starts a comment.
    const auto first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

ParseResult parse_command_line(int argc, const char* const* argv) {
    CLI::App app("hostlink: files, clock, battery and more of the handheld device, over its serial link", "hostlink");
    Scratch s;
    GlobalOptions global;
    add_global_options(app, global);
    configure(app, s);
    add_session_commands(app, s);
    app.set_version_flag("--version", "hostlink " HOSTLINK_VERSION, "Show the version of hostlink and exit");
    app.footer(std::string(kFooter) + "\n" + exit_code_table());
    if (argc <= 1) {  // a newcomer typing just the name gets the whole help, as a usage error
        ParseResult r;
        r.exit_code = kExitUsage;
        r.to_stderr = true;
        r.error = "a command is needed";
        r.text = app.help();
        return r;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return finish(app, e);
    }
    // A bare --emulator names no folder, so the count shows that it was given, not the text in
    // emulator_dir. --emulator-reset turns the emulator on by itself.
    global.emulator = app.get_option("--emulator")->count() > 0 || global.emulator_reset;
    ParseResult r;
    r.invocation = Invocation{global, finished_command(s)};
    return r;
}

ParseResult parse_batch_line(const std::string& line) {
    CLI::App app("one batch line", "hostlink");
    // A new Scratch and App for each line, so no flag or argument of one line carries over to the
    // next.
    Scratch s;
    configure(app, s);
    try {
        // CLI11 splits the line into words itself; false says that it does not begin with the
        // program's name.
        app.parse(line, false);
    } catch (const CLI::ParseError& e) {
        return finish(app, e);
    }
    ParseResult r;
    // A batch line has no global options, so the defaults here say nothing about the link the
    // batch runs over.
    r.invocation = Invocation{GlobalOptions{}, finished_command(s)};
    return r;
}

}  // namespace hostlink::cli
