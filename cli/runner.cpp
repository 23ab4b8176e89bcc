/*
 * Carries out parsed commands over a Link and turns each outcome into output and an exit code. run
 * leads to run_command, which checks the arguments, connects, executes and disconnects, in that
 * order, so that a mistake in typing is told before the device is waited for. A batch parses all
 * its lines first, then checks and executes them one by one over a single link. Functions that
 * return an exit code have already reported the failure, so callers just pass the code on. The
 * execute step resets the state kept for each command, and the methods behind it rely on check
 * having accepted the arguments.
 */
#include "cli/runner.h"

#include <sys/stat.h>

#include <hostlink.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/listing.h"
#include "cli/local_text.h"
#include "cli/outcome.h"
#include "cli/transfer_plan.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"
#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/sync/manifest.h"

namespace hostlink::cli {

namespace {

// The first listing buffer; a longer listing is asked for again with room
// for every entry the device announced.
constexpr std::size_t kListingStartEntries = 256;
// A folder that grows between two listings gets a few more tries.
constexpr int kListingAttempts = 3;
// After each line of a backup or restore that only says what it would do, as rsync marks them.
constexpr const char* kDryRunMark = " (dry run)";
// What ls lists without an argument: everything in the current folder.
constexpr const char* kWholeFolder = "*.*";

// The word of a verb whose arguments are all device names, for messages; nullptr for the others.
const char* device_names_verb(Verb verb) {
    switch (verb) {
        case Verb::ls: return "ls";
        case Verb::cp: return "cp";
        case Verb::mv: return "mv";
        case Verb::rm: return "rm";
        case Verb::mkdir: return "mkdir";
        case Verb::rmdir: return "rmdir";
        case Verb::cd: return "cd";
        default: return nullptr;
    }
}

// A device name as typed, in the device's bytes; checked to convert before the link is used.
std::string device_name(const std::string& typed) { return names::to_device(typed).name; }

// The system file to send, read as an upload reads its file: a FIFO or a
// device is refused at once, never waited on. On failure, why and the exit code.
struct SystemFileRead {
    // Set only on success; otherwise why and code say what to report.
    std::optional<SystemFile> data;
    std::string why;
    int code = kExitOk;
};
SystemFileRead read_system_file(const std::string& path) {
    const auto file = posix::open_pc_upload_file(path.c_str(), nullptr);
    if (!file) {
        // This second look only chooses the words and the code: a folder or a device is a mistake
        // in the command (2), a file that cannot be opened is trouble of this computer (6).
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return {std::nullopt, shown_local(path) + " is not a regular file", kExitUsage};
        return {std::nullopt, "cannot read " + shown_local(path), kExitPcFailure};
    }
    const std::uint64_t size = file->facts().size;
    SystemFile data{};
    // The size is compared before anything is read, so that a longer file is refused and not
    // quietly cut to its first bytes.
    if (size != data.size())
        return {std::nullopt,
                shown_local(path) + " holds " + std::to_string(size) + " bytes; a system file is exactly 512",
                kExitUsage};
    if (file->read(data.data(), data.size()) != static_cast<std::ptrdiff_t>(data.size()))
        return {std::nullopt, "cannot read 512 bytes from " + shown_local(path), kExitPcFailure};
    return {data, "", kExitOk};
}

// The date and the time of time --set, typed as two words or as one quoted ("2024-01-31 13:45").
std::vector<std::string> clock_words(const std::vector<std::string>& args) {
    // Only a lone argument is split, so "now" stays one word and no argument stays none. check and
    // clock both go through here and therefore count the same words.
    if (args.size() != 1) return args;
    std::vector<std::string> words;
    std::istringstream in(args[0]);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The backup folder (one holding a manifest) that a folder lies inside, if any: a backup made
// there would be copied into that one's tree, or taken for the device's files on its restore.
std::optional<std::string> enclosing_backup(const std::string& dir,
                                            const std::function<bool(const std::string&)>& is_file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Worked out on the text of the path alone, because the folder of a new backup need not exist
    // yet.
    fs::path at = fs::absolute(fs::path(dir), ec).lexically_normal();
    if (ec) return std::nullopt;
    if (!at.has_filename()) at = at.parent_path();  // "b/" is b
    while (at.has_relative_path()) {
        // The step up comes before the test, so the folder itself is not looked at and a backup
        // can be repeated into its own folder. For /a/b/c the folders tested are /a/b, /a and /.
        at = at.parent_path();
        if (is_file((at / sync::kManifestName).string())) return at.string();
    }
    return std::nullopt;
}

// What is neither backup nor restore counts as verify, here and in sync_kind; the two have to
// agree, since one names the run and the other chooses it.
const char* sync_verb(Verb verb) {
    switch (verb) {
        case Verb::backup: return "backup";
        case Verb::restore: return "restore";
        default: return "verify";
    }
}

SyncRequest::Kind sync_kind(Verb verb) {
    switch (verb) {
        case Verb::backup: return SyncRequest::Kind::backup;
        case Verb::restore: return SyncRequest::Kind::restore;
        default: return SyncRequest::Kind::verify;
    }
}

// The item's strings may be null, and each is replaced by "" before it reaches the JSON value,
// which cannot be built from a null pointer. The error keys appear only on a failed item, and
// device_status only when it is not 0.
nlohmann::ordered_json item_json(const hl_sync_item& item, const std::string& kind_word) {
    nlohmann::ordered_json j;
    j["action"] = kind_word;
    j["state"] = item.state == HL_SYNC_FAILED ? "failed" : item.state == HL_SYNC_PLANNED ? "planned" : "done";
    j["path"] = item.local_path ? item.local_path : "";
    add_device_name(j, "device_name", item.device_name ? item.device_name : "");
    j["folder"] = item.is_folder != 0;
    j["size"] = item.size;
    if (item.state == HL_SYNC_FAILED) {
        j["error"] = item.text ? item.text : "";
        j["code"] = item.code;
        if (item.device_status) j["device_status"] = item.device_status;
    }
    return j;
}

// The item line's first word: the kind of action, as the library writes it.
std::string kind_word_of(const char* line) {
    // Without a space find gives npos, and the whole line is the word.
    const std::string text = line ? line : "";
    return text.substr(0, text.find(' '));
}

}  // namespace

// The questions to the file system use the forms with an error code, so that a folder without
// permission gives the answer no, or an empty list, and not an exception.
LocalFiles real_local_files() {
    namespace fs = std::filesystem;
    LocalFiles f;
    f.is_file = [](const std::string& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
    };
    f.is_dir = [](const std::string& p) {
        std::error_code ec;
        return fs::is_directory(p, ec);
    };
    f.exists = [](const std::string& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    };
    f.list = [](const std::string& p) {
        std::vector<LocalEntry> entries;
        std::error_code ec;
        for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec, so that one entry whose kind cannot be read is skipped without
            // ending the walk.
            std::error_code kind;
            // Only regular files and folders travel; links are followed as cp -r without -P does not.
            const bool folder = it->is_directory(kind);
            if (!folder && !it->is_regular_file(kind)) continue;
            entries.push_back({it->path().filename().string(), folder});
        }
        // A directory is read in no fixed order; sorting makes runs over the same folder go alike.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return entries;
    };
    f.make_dirs = [](const std::string& p) {
        std::error_code ec;
        fs::create_directories(p, ec);
        // The folder's presence decides, not the call's result: create_directories returns false
        // for a folder that was already there, which is fine here.
        return fs::is_directory(p, ec);
    };
    return f;
}

// The streams cannot be copied, so out, err and in have to live as long as the Runner.
Runner::Runner(Link& link, Feedback& feedback, RunnerSettings settings, std::ostream& out, std::ostream& err,
               std::istream& in)
    : link_(link), feedback_(feedback), settings_(std::move(settings)), out_(out), err_(err), in_(in) {}

int Runner::report(const std::string& context, const std::string& text, int code) {
    const std::string message = device_prefix() + line_prefix_ + (context.empty() ? "" : context + ": ") + text;
    // Only the first failure is kept, for the JSON error that run may write; a warning comes with
    // kExitOk and is not taken for one.
    if (code != kExitOk && first_error_.empty()) first_error_ = message;
    const std::string line = "hostlink: " + message;
    if (settings_.sink)
        settings_.sink->err_line(line);
    else
        err_ << line << std::endl;
    return code;
}

std::string Runner::device_prefix() const {
    return settings_.device_name.empty() ? std::string() : shown_local(settings_.device_name) + ": ";
}

void Runner::out_line(const std::string& line) {
    if (settings_.sink)
        settings_.sink->out_line(line);
    else
        out_ << line << "\n";
}

void Runner::warn(const std::string& context, const std::string& text) { report("warning: " + context, text, kExitOk); }

Failure Runner::failure_of(int result) {
    const Failure f = link_.last_error();
    // The result decides; the library's account only adds its words.
    return f.code == result ? f : Failure{result, 0, 0, ""};
}

int Runner::failed(const std::string& context, int result) {
    return report(context, failure_text(failure_of(result), settings_.port_label, settings_.timeout_s),
                  exit_code_for(result));
}

// The JSON error is written only if the command left no document of its own. sync sets
// document_out_ after writing one that already tells of its failures, and a second document would
// follow it otherwise.
int Runner::run(const Command& command) {
    const int code = run_command(command);
    // A script reading --json output gets the failure there too; standard error still tells the person.
    if (settings_.json && !settings_.sink && code != kExitOk && !document_out_ && !first_error_.empty())
        out_ << json_error_text(code, first_error_);
    return code;
}

int Runner::run_command(const Command& command) {
    if (command.verb == Verb::batch) return run_batch(command);
    // Anything but 0 is an exit code already reported, and the link has not been touched yet.
    if (const int code = check(command)) return code;
    // A backup is verified without a device when none was named.
    if (command.verb == Verb::verify && !settings_.device_given) return execute(command);
    if (const int code = connect()) return code;
    // The code passes through disconnect, so the link is ended after a failed command as well as
    // after a successful one.
    return disconnect(execute(command));
}

int Runner::connect() {
    // The hint appears only when no --timeout limits the wait.
    const std::string how_to_stop = settings_.timeout_s > 0 ? "" : "; Ctrl-C gives up";
    feedback_.begin(Feedback::Activity::waiting, "waiting for the device on " + settings_.port_label + how_to_stop);
    const int result = link_.connect();
    feedback_.end();
    if (result == HL_E_LINK)
        return report("", "no link to the device on " + settings_.port_label + " (is it docked and switched on?)",
                      kExitLinkFailed);
    if (result == HL_E_TIMED_OUT) {  // nothing ever answered: no device was there to stop answering
        const std::string within =
            settings_.timeout_s > 0 ? " within " + std::to_string(settings_.timeout_s) + " s" : "";
        return report("",
                      "no device answered on " + settings_.port_label + within +
                          ": check the cable, the port, that the device is in its link mode, and the speed (--speed)",
                      kExitTimedOut);
    }
    // The errno of the failed open chooses the advice, which is added after the reason: "WHY;
    // ADVICE". If the library gave no text, a plain sentence with the port takes its place.
    if (result == HL_E_PORT) {
        const Failure f = link_.last_error();
        const std::string advice = settings_.port_advice(f.sys_errno);
        const std::string why = f.text.empty() ? "cannot open " + settings_.port_label : f.text;
        return report("", advice.empty() ? why : why + "; " + advice, kExitLinkFailed);
    }
    return result < 0 ? failed("", result) : kExitOk;
}

int Runner::disconnect(int code) {
    // What is reported from here on concerns the link, not the last line of a batch, so the "line
    // N: " prefix has to go.
    line_prefix_.clear();
    const int result = link_.disconnect();
    // After a failure the link is ended all the same; its own result then adds nothing.
    if (code != kExitOk || result >= 0) return code;
    // Ctrl-C while the link ends is still the person's wish to stop.
    if (result == HL_E_CANCELLED) return failed("ending the link", result);
    // The work is done and whole (the port is closed all the same, and the next connect finds a
    // device still linked): only a warning, and the exit code says how the work went.
    warn("ending the link", failure_text(failure_of(result), settings_.port_label, settings_.timeout_s));
    return code;
}

// Works in two passes. All lines are read and parsed before connecting, so a line that does not
// parse stops the batch before any command has run. The arguments are checked only when a line's
// turn comes, so that `sysfile put F` can use the file that `sysfile get F` wrote a line earlier.
int Runner::run_batch(const Command& command) {
    const std::string source = command.args.empty() ? "-" : command.args[0];
    batch_on_stdin_ = source == "-";
    std::ifstream file;
    if (source != "-") {
        file.open(source);
        if (!file) return report("batch", "cannot read " + shown_local(source), kExitPcFailure);
    }
    std::istream& lines_in = source == "-" ? in_ : file;

    struct Line {
        // The number in the source with skipped lines counted, so that a message points to the
        // line an editor shows.
        int number;
        Command command;
    };
    std::vector<Line> lines;
    std::string text;
    for (int number = 1; std::getline(lines_in, text); ++number) {
        if (is_blank_or_comment(text)) continue;
        ParseResult parsed = parse_batch_line(text);
        // No command and no error text either means that the line asked for help.
        if (!parsed.invocation) {
            line_prefix_ = "line " + std::to_string(number) + ": ";
            return report("", parsed.error.empty() ? "help is not available in a batch" : parsed.error, kExitUsage);
        }
        lines.push_back({number, parsed.invocation->command});
    }

    // Set before any line is checked: check must not ask about format in a batch, and execute
    // makes each line stop at its first error.
    in_batch_ = true;
    if (const int code = connect()) return code;
    int code = kExitOk;
    for (const auto& line : lines) {
        line_prefix_ = "line " + std::to_string(line.number) + ": ";
        // Looked at between lines, so a Ctrl-C that came after one command had finished keeps the
        // next from starting.
        if (settings_.interrupted()) {
            code = report("", "cancelled", kExitCancelled);
            break;
        }
        code = check(line.command);
        if (code == kExitOk) code = execute(line.command);
        // The code of the first line that fails becomes the batch's exit code, and the lines after
        // it are not run.
        if (code != kExitOk) break;
    }
    return disconnect(code);
}

// Refuses what can be judged without the device. backup and sysfile_put need their first argument
// to be present, since it is indexed without a test. For format this is also where the person is
// asked, so a no ends the command before a link is made.
int Runner::check(const Command& c) {
    if (const char* verb = device_names_verb(c.verb)) return check_device_names(verb, c);
    switch (c.verb) {
        case Verb::get: return check_get(c);
        case Verb::put: return check_put(c);
        case Verb::backup:
            if (const auto outer = enclosing_backup(c.args[0], settings_.local.is_file))
                return report("backup " + shown_local(c.args[0]),
                              "inside the backup in " + shown_local(*outer) +
                                  ", whose files it would mix with: choose a folder outside it",
                              kExitUsage);
            // Only backup writes a folder here that could lie inside another backup; the device
            // folder, the optional second argument, is checked alike for backup and restore.
            [[fallthrough]];
        case Verb::restore:
            if (c.args.size() > 1) {
                const names::DeviceName name = names::to_device(c.args[1]);
                if (!name.ok())
                    return report(std::string(sync_verb(c.verb)) + " " + c.args[1], name.problem, kExitUsage);
            }
            return kExitOk;
        case Verb::time: {
            if (!c.set_time && !c.args.empty()) return report("time", "add --set to set the clock", kExitUsage);
            if (c.args.size() == 1 && c.args[0] == "now") return kExitOk;
            // With --set, no words at all pass as well and mean the same as "now"; clock treats
            // both alike.
            const std::vector<std::string> when = clock_words(c.args);
            if (when.size() == 1 || when.size() > 2)
                return report("time --set", "give 'now', or a date and a time: 2024-01-31 13:45:00", kExitUsage);
            std::string why;
            // Has to stay in front of clock, which parses the same two words again and uses the
            // result without testing it.
            if (when.size() == 2 && !parse_clock(when[0], when[1], &why)) return report("time --set", why, kExitUsage);
            return kExitOk;
        }
        case Verb::sysfile_put: {
            // Read here only to refuse a bad file before linking; sysfile_put reads it again when
            // it sends it.
            const SystemFileRead read = read_system_file(c.args[0]);
            return read.data ? kExitOk : report("sysfile put", read.why, read.code);
        }
        case Verb::format: {
            if (c.confirmed) return kExitOk;
            // In a batch no question is possible: when its lines come from in_, that stream has
            // already been read to the end.
            if (!settings_.may_ask || in_batch_)
                return report("format", "this erases everything on the device; add --yes to go ahead", kExitUsage);
            // Asked on the error stream, which keeps the question out of output that is redirected
            // or read as JSON.
            err_ << "Erase everything on the device and format it? [y/N] " << std::flush;
            std::string answer;
            // At the end of input the answer stays empty and counts as no, like anything but "y",
            // "Y" and "yes".
            std::getline(in_, answer);
            if (answer == "y" || answer == "Y" || answer == "yes") return kExitOk;
            return report("format", "left alone", kExitCancelled);
        }
        default: return kExitOk;
    }
}

// Only tests the names and drops the converted form. device_name converts them again later without
// looking at the problem, so a verb that uses it must have its names checked first.
int Runner::check_device_names(const std::string& verb, const Command& c) {
    for (const auto& typed : c.args) {
        const names::DeviceName name = names::to_device(typed);
        if (!name.ok()) return report(verb + " " + typed, name.problem, kExitUsage);
    }
    return kExitOk;
}

// Dispatches one checked command over the open link. What is set before the switch belongs to a
// single command and is set anew for each line of a batch, so that nothing carries over from the
// line before.
int Runner::execute(const Command& c) {
    const auto one = [&c] { return device_name(c.args.at(0)); };
    listed_.clear();
    document_out_ = false;
    // A batch stops at its first failure, also within a line of several files.
    stop_on_error_ = in_batch_ || c.stop_on_error;
    // Each command (each line of a batch) checks its transfers its own way.
    link_.set_verify(verify_mode(c));
    switch (c.verb) {
        case Verb::ls: return list(c);
        case Verb::get: return get(c);
        case Verb::put: return put(c);
        case Verb::cp:
        case Verb::mv: return copy_or_move(c);
        case Verb::rm: return remove(c);
        case Verb::mkdir: return c.parents ? make_folders(c) : simple("mkdir " + c.args[0], link_.mkdir(one()));
        case Verb::rmdir: return simple("rmdir " + c.args[0], link_.rmdir(one()));
        case Verb::cd: return simple("cd " + c.args[0], link_.chdir(one()));
        case Verb::format: return format(c);
        case Verb::chkdsk: return chkdsk(c);
        case Verb::time: return clock(c);
        case Verb::battery: return battery();
        case Verb::version: return version();
        case Verb::reset: return simple("reset", link_.reset());
        case Verb::sysfile_get: return sysfile_get(c);
        case Verb::sysfile_put: return sysfile_put(c);
        case Verb::backup:
        case Verb::restore:
        case Verb::verify: return sync(c);
        // Listed by name with no default case, so that a compiler which checks switches over enums
        // can point out a new verb that was forgotten.
        case Verb::batch:
        case Verb::mount:
        case Verb::ports: break;
    }
    return report("", "this command cannot run here", kExitUsage);
}

// For calls that have nothing to show on success. The link call stands in the caller's argument
// list, so it has already been made when this runs.
int Runner::simple(const std::string& context, int result) { return result < 0 ? failed(context, result) : kExitOk; }

// Ends the progress display before the caller sees the result, so that an error message does not
// land in the middle of it. The value returned is the library's result, not an exit code.
int Runner::transfer(Feedback::Activity activity, const std::string& label, const std::function<int()>& call) {
    feedback_.begin(activity, label);
    const int err = call();
    feedback_.end();
    return err;
}

int Runner::list(const Command& c) {
    if (c.recursive) return list_recursive(c);
    const std::string path = c.args.empty() ? kWholeFolder : device_name(c.args[0]);
    const std::string context = c.args.empty() ? std::string("ls") : "ls " + c.args[0];
    Listing listing;
    std::size_t capacity = kListingStartEntries;
    // The device announces its total even when the buffer was too small: with room for 256 entries
    // and a total of 300, the second try asks for 300. If the folder outgrows the buffer each
    // time, the listing of the last try is shown.
    for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
        // Emptied before each try, or the entries of the previous one could remain in the list.
        listing = Listing{};
        const int result =
            transfer(Feedback::Activity::quick, "listing", [&] { return link_.list(path, capacity, listing); });
        if (result < 0) return failed(context, result);
        if (static_cast<std::size_t>(listing.total) <= capacity) break;
        capacity = static_cast<std::size_t>(listing.total);
    }
    // As get and rm (and a shell's ls of a glob): a pattern that matches nothing is a mistake to be told of.
    if (listing.entries.empty() && !c.args.empty() && names::has_wildcard(names::basename(path)))
        return report(context, "matches nothing on the device", kExitUsage);
    if (settings_.json)
        out_ << json_text(listing_json(path, listing.entries, listing.total, listing.dir_value));
    else
        out_ << (c.long_listing ? format_long_listing(listing.entries, c.human_sizes)
                                : format_short_listing(listing.entries));
    // The receiver gets the folder as typed and the short form of the listing, also after a long
    // or JSON listing: cache_after_listing reads one name a line.
    if (settings_.on_listing)
        settings_.on_listing(c.args.empty() ? "" : c.args[0], format_short_listing(listing.entries));
    return kExitOk;
}

// Does not look at c.confirmed: consent is settled in check, which must have run before.
int Runner::format(const Command& c) {
    const int result = transfer(Feedback::Activity::long_operation, "formatting the device",
                                [&] { return link_.format(c.format_type, c.format_params); });
    return simple("format", result);
}

// The result has two shapes, file and folder counts or a code with its text, and counted tells
// which one is filled in. That code is output only: once the call itself succeeds, the exit code
// is 0 whatever was found.
int Runner::chkdsk(const Command& c) {
    ChkdskResult result;
    const int called = transfer(Feedback::Activity::long_operation, "checking the flash memory",
                                [&] { return link_.check_disk(c.chkdsk_mode, result); });
    if (called < 0) return failed("chkdsk", called);
    if (settings_.json) {
        nlohmann::ordered_json j = json_document();
        j["mode"] = c.chkdsk_mode;
        if (result.counted) {
            j["files"] = result.counts[0];
            j["directories"] = result.counts[1];
        } else {
            j["result"] = result.code;
            j["text"] = result.text;
        }
        out_ << json_text(j);
    } else if (result.counted) {
        out_ << result.counts[0] << " files, " << result.counts[1] << " folders\n";
    } else {
        out_ << "result " << result.code << ": " << result.text << "\n";
    }
    return kExitOk;
}

int Runner::clock(const Command& c) {
    if (c.set_time) {
        ClockBytes clock{};
        // Two words are a typed date and time; "now" and no words at all take this computer's
        // clock.
        if (const auto when = clock_words(c.args); when.size() == 2) {
            clock = *parse_clock(when[0], when[1]);
        } else {
            // Read only now, with the link already up, so that a long wait for the device does not
            // make the time stale.
            const auto now = clock_from_tm(settings_.local_now());
            if (!now) return report("time --set", "this computer's clock is outside 2000..2255", kExitPcFailure);
            clock = *now;
        }
        return simple("time --set", link_.set_clock(clock));
    }
    ClockBytes clock{};
    if (const int result = link_.get_clock(clock); result < 0) return failed("time", result);
    if (settings_.json) {
        nlohmann::ordered_json j = json_document();
        j["time"] = format_clock(clock);
        // The raw bytes stand beside the text, so that a script need not parse the formatted time.
        j["bytes"] = clock;
        out_ << json_text(j);
    } else
        out_ << format_clock(clock) << "\n";
    return kExitOk;
}

// The number is shown as it came, without a unit or a judgement of what is low.
int Runner::battery() {
    int value = 0;
    if (const int result = link_.battery(value); result < 0) return failed("battery", result);
    if (settings_.json) {
        nlohmann::ordered_json j = json_document();
        j["battery"] = value;
        out_ << json_text(j);
    } else
        out_ << "battery: " << value << "\n";
    return kExitOk;
}

// Both forms are given in JSON, the readable version and the bytes it was made from.
int Runner::version() {
    VersionBytes bytes{};
    if (const int result = link_.version(bytes); result < 0) return failed("version", result);
    if (settings_.json) {
        nlohmann::ordered_json j = json_document();
        j["device_version"] = version_text(bytes);
        j["bytes"] = bytes;
        out_ << json_text(j);
    } else
        out_ << version_text(bytes) << "\n";
    return kExitOk;
}

// The whole block is in memory before any output is opened, so a failed read from the device
// leaves an existing local file untouched.
int Runner::sysfile_get(const Command& c) {
    SystemFile data{};
    if (const int result = link_.read_sysfile(data); result < 0) return failed("sysfile get", result);
    // "-" sends the bare bytes to the output stream, with no line end and no JSON around them, so
    // that they can be piped on.
    if (c.args[0] == "-") {
        out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        out_.flush();
        return kExitOk;
    }
    // As a download: the earlier file stays whole until the new one is on disk.
    if (!posix::write_pc_file(c.args[0].c_str(), data)) {
        // errno is read straight after the failed write, before another call can change it; when
        // it is 0 the message goes without a reason.
        const std::string why = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
        return report("sysfile get", "cannot write " + shown_local(c.args[0]) + why, kExitPcFailure);
    }
    return kExitOk;
}

int Runner::sysfile_put(const Command& c) {
    // The file may have changed since check read it, so it is read and measured again, and the
    // bytes that passed the test are the ones sent.
    const SystemFileRead read = read_system_file(c.args[0]);
    if (!read.data) return report("sysfile put", read.why, read.code);
    const int result =
        transfer(Feedback::Activity::transfer, "system file", [&] { return link_.write_sysfile(*read.data); });
    return simple("sysfile put", result);
}

// Runs a backup, restore or verify as one link call that reports each item through report_item.
// With --json the items are collected and written as one document at the end; otherwise each line
// is shown as it comes, followed by a summary. Local paths are args[0]; a second argument names
// the device folder, and without one device_dir keeps its default.
int Runner::sync(const Command& c) {
    const std::string verb = sync_verb(c.verb);
    SyncRequest request;
    request.kind = sync_kind(c.verb);
    request.local_dir = c.args.at(0);
    if (c.args.size() > 1) request.device_dir = device_name(c.args[1]);
    request.options.dry_run = c.dry_run ? 1 : 0;
    request.options.delete_gone = c.delete_gone ? 1 : 0;
    request.options.verbose = c.verbose ? 1 : 0;
    request.options.content = c.content ? 1 : 0;

    auto items = nlohmann::ordered_json::array();
    // Captures by reference and is called while link_.sync runs; items is moved into the document
    // only after that call has returned.
    const SyncReport report_item = [&](const hl_sync_item& item) {
        std::string line = item.line ? item.line : "";
        // The reason is replaced only where it ends the line: "X: refused" with the reason
        // "refused" and status 5 becomes "X: device status 5". An empty reason matches the end of
        // any line, and the status is then appended.
        const std::string why = item.text ? item.text : "";
        // A refusal is the device's status number, as everywhere else.
        if (item.state == HL_SYNC_FAILED && item.device_status != 0 && line.ends_with(why))
            line = line.substr(0, line.size() - why.size()) + "device status " + std::to_string(item.device_status);
        // A path of a manifest edited by hand may hold anything: shown as every local path is.
        const std::string path = item.local_path ? item.local_path : "";
        // The search starts behind the kind word, so that a short path such as "a" is not found
        // inside a word like "backup".
        const std::size_t at = line.find(path, kind_word_of(item.line).size());
        if (const std::string shown = shown_local(path); shown != path && at != std::string::npos)
            line.replace(at, path.size(), shown);
        feedback_.end();  // the progress line gives way to the item's
        if (c.dry_run) line += kDryRunMark;
        if (settings_.json)
            items.push_back(item_json(item, kind_word_of(item.line)));
        else if (item.state == HL_SYNC_FAILED)
            report(verb, line, kExitSomeFailed);
        else
            out_line(device_prefix() + line);
        // Starts the display again for the next item, which also gives the end() after the run a
        // display to close.
        feedback_.begin(Feedback::Activity::sync, verb);
        // The value returned says whether to go on, and so carries a Ctrl-C into the running call
        // between two items.
        return !settings_.interrupted();
    };
    hl_sync_summary summary{};
    feedback_.begin(Feedback::Activity::sync, verb);
    const int result = link_.sync(request, report_item, summary);
    feedback_.end();

    // The document is written for a stopped run too, with the reason under "stopped", so that the
    // items already done are not lost to a script.
    if (settings_.json) {
        nlohmann::ordered_json j = json_document();
        j["command"] = verb;
        j["items"] = std::move(items);
        j["files"] = summary.files;
        j["bytes"] = summary.bytes;
        j["seconds"] = summary.seconds;
        j["failed"] = summary.failed;
        if (c.verb == Verb::verify) j["differences"] = summary.differences;
        if (c.dry_run) j["dry_run"] = true;
        if (result < 0) j["stopped"] = summary.text;
        j["summary"] = summary.line;
        if (settings_.device_name.empty()) {
            out_ << json_text(j);
        } else {
            // One line per device (JSON Lines): several devices' documents side by side.
            j["device"] = settings_.device_name;
            // Indent -1 keeps the document on one line, which JSON Lines needs. The replace
            // handler puts a substitute for bytes that are not valid UTF-8, where the default
            // would throw.
            out_line(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
        // Tells run that a document is out, so that a failure reported below adds no second one.
        document_out_ = true;
    } else {
        out_line(device_prefix() + summary.line + (c.dry_run ? kDryRunMark : ""));
    }
    if (result < 0) {
        // A run the person stopped is a cancel, whatever the library names it.
        if (settings_.interrupted()) return report(verb, "cancelled", kExitCancelled);
        // The words come from the summary and not from last_error. Without an errno, failure_text
        // uses this text for a failure of this computer's files.
        const Failure f{result, 0, 0, summary.text};
        return report(verb, failure_text(f, settings_.port_label, settings_.timeout_s), exit_code_for(result));
    }
    // Below 0 the run was stopped and has returned above; a result over 0 came from a run that was
    // not stopped, and gives 23.
    return result > 0 ? kExitSomeFailed : kExitOk;
}

}  // namespace hostlink::cli
