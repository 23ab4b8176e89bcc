// get, put and rm of several files: device patterns, folders with -r, -n,
// cp's targets, and going on past a file that fails.
#include <hostlink.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "cli/listing.h"
#include "cli/local_text.h"
#include "cli/outcome.h"
#include "cli/runner.h"
#include "cli/transfer_plan.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

// The first listing buffer; a longer listing is asked for again with room
// for every entry the device announced.
constexpr std::size_t kFolderListingEntries = 256;
// A folder that grows between two listings gets a few more tries.
constexpr int kFolderListingAttempts = 3;
// A device folder named without -r (get) or a local one (put).
constexpr const char* kFolderWithoutR = "a folder (add -r to copy it with what it holds)";
// How the current folder is listed (a folder's own path lists what is in it).
constexpr const char* kCurrentFolder = "*.*";
// "-" for a local file: standard input or output, as cp and curl read it.
constexpr const char* kStandardStream = "-";
// A piece of standard input or of a spooled file, moved at a time.
constexpr std::size_t kSpoolChunkBytes = 64 * 1024;

// Only the converted name is kept; whatever problem to_device found is dropped. check_get with -r
// and check_put call names::to_device themselves and look at ok() for that reason.
std::string device_name(const std::string& typed) { return names::to_device(typed).name; }

// An empty folder or "." adds nothing, so "." and "a.txt" give "a.txt", and "logs/" and "a.txt"
// give "logs/a.txt" without a second slash.
std::string local_join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A root is absolute and has no parts. An empty path has no parts either but is not absolute;
// elsewhere it stands for the current folder.
bool is_root(const std::string& device_path) {
    return names::is_absolute(device_path) && names::split(device_path).empty();
}

// A device path without separators at its end ("LOGS\" is the folder "LOGS").
std::string folder_path(const std::string& device_path) {
    // The root has to leave before the loop below, which would strip its separator and return an
    // empty path, and listing_path reads that as the current folder.
    if (is_root(device_path)) return std::string(1, names::kSeparator);
    std::string path = device_path;
    while (!path.empty() && names::basename(path).empty()) path.pop_back();
    return path;
}

// The result is also the key into listed_, so code that looks up or patches a cached listing has
// to go through this for a folder that may be empty.
std::string listing_path(const std::string& folder) { return folder.empty() ? kCurrentFolder : folder; }

// The pointer leads into the caller's vector and holds only while that vector is left unchanged.
// Null means no entry has the name; if several match, the first one counts.
const hl_entry* find_named(const std::vector<hl_entry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (names::same_name(entry_name(e), name)) return &e;
    return nullptr;
}

// A local path is its own key: two names that differ are two files (a local file system
// that ignores case, as macOS's may, is not asked about).
std::string as_is(const std::string& local) { return local; }

// The marks "repeated" and "overwrites" are not set here; carry_out reads them after
// mark_collisions has seen the whole plan. A non-empty refusal makes carry_out report the move as
// a failure instead of doing it.
PlannedMove planned(const std::string& from, const std::string& to, bool folder, int depth,
                    const std::string& refusal = "") {
    PlannedMove m;
    m.from = from;
    m.to = to;
    m.folder = folder;
    m.depth = depth;
    m.refusal = refusal;
    return m;
}

// Everything but the attribute is zero, so the name is empty until a caller fills it. lookup
// returns this for the root, and put_folder turns it into the entry of a folder it has just made.
hl_entry folder_entry() {
    hl_entry e{};
    e.attributes = HL_ATTR_DIRECTORY;
    return e;
}

}  // namespace

// A stop outranks everything else. Otherwise one item gives its own code and several give the
// general one: 1 failure of 3 items returns kExitSomeFailed, 1 failure of 1 item returns
// first_failure.
int Runner::Tally::exit_code() const {
    if (stopped) return stop_code;
    if (failed == 0) return kExitOk;
    return items > 1 ? kExitSomeFailed : first_failure;
}

// This counts the failure but not the item: tally.items is left to the caller, and exit_code
// compares it with 1 to choose between the two kinds of code.
void Runner::item_failed(Tally& tally, const std::string& context, const std::string& text, int exit_code, bool stops) {
    report(context, text, exit_code);
    ++tally.failed;
    // kExitOk means "none yet" here, so a later failure does not replace the first code.
    if (tally.first_failure == kExitOk) tally.first_failure = exit_code;
    // The stop code is that of the failure that ended the run, which need not be the first one
    // when earlier items failed and the run went on.
    if (stops || stop_on_error_) {
        tally.stopped = true;
        tally.stop_code = exit_code;
    }
}

void Runner::call_failed(Tally& tally, const std::string& context, int result) {
    Failure f = link_.last_error();
    // The link's last error may belong to another call than the one that gave this result. When
    // the codes differ, the details would mislead, so only the result itself is described.
    if (f.code != result) f = Failure{result, 0, 0, ""};
    item_failed(tally, context, failure_text(f, settings_.port_label, settings_.timeout_s), exit_code_for(result),
                stops_the_run(result));
}

// Asked before each new step. A run already stopped gets a quiet false; an interrupt is reported
// once, because reporting it sets tally.stopped and the next call ends at the first test.
bool Runner::go_on(Tally& tally, const std::string& context) {
    if (tally.stopped) return false;
    if (!settings_.interrupted()) return true;
    item_failed(tally, context, "cancelled", kExitCancelled, true);
    return false;
}

// A successful listing is kept in listed_, so many lookups in one folder cost one request to the
// device. A failure is not kept and the next call asks again. The caller gets its own copy of the
// entries.
int Runner::list_all(const std::string& folder, std::vector<hl_entry>& entries) {
    const std::string path = listing_path(folder);
    if (const auto it = listed_.find(path); it != listed_.end()) {
        entries = it->second;
        return 0;
    }
    Listing listing;
    // Returning here leaves the caller's entries and the cache as they were.
    if (const int result = fetch_listing(path, listing); result < 0) return result;
    entries.clear();
    // A real device may list a folder's "." and "..": they are never files of it.
    for (const auto& e : listing.entries)
        if (names::may_name_local_file(entry_name(e))) entries.push_back(e);
    // The filtered entries are stored, so an answer from the cache lacks "." and ".." just as a
    // fresh one does. The recursive walks rely on that to come to an end.
    listed_[path] = entries;
    return 0;
}

// There are three outcomes: a negative result when the listing failed, 0 with found empty when the
// device has no such name, and 0 with the entry. "LOGS\A.TXT" is answered by listing "LOGS" and
// searching it for "A.TXT".
int Runner::lookup(const std::string& path, std::optional<hl_entry>& found) {
    found.reset();
    const std::string folder = folder_path(path);
    // The root has no parent whose listing could show it, so an entry is made up for it and the
    // device is not asked.
    if (is_root(folder)) {
        found = folder_entry();
        return 0;
    }
    std::vector<hl_entry> entries;
    if (const int result = list_all(names::parent(folder), entries); result < 0) return result;
    if (const hl_entry* e = find_named(entries, names::basename(folder))) found = *e;
    return 0;
}

// The answer comes from the cached listing of the parent where there is one, so checking a hundred
// files of one folder for -n takes a single listing.
int Runner::device_has(const std::string& device_path, std::optional<hl_entry>& found) {
    return lookup(device_path, found);
}

// Turns one typed argument into items, appended to those of earlier arguments. False means the
// failure is already reported and counted, so a caller may ignore it and go on to its next
// argument; get_to_standard_output stops on it.
bool Runner::expand(const std::string& verb, const std::string& typed, bool want_folders,
                    std::vector<DeviceItem>& items, Tally& tally) {
    const std::string path = device_name(typed);
    const std::string pattern = names::basename(path);
    const std::string context = verb + " " + typed;
    if (!names::has_wildcard(pattern)) {
        if (!want_folders) {
            // A plain name goes to the device as it is: it says what it has.
            items.push_back({path, false});
            return true;
        }
        std::optional<hl_entry> found;
        if (const int result = lookup(path, found); result < 0) {
            call_failed(tally, context, result);
            return false;
        }
        if (!found) {
            // A name that is not found never becomes an item in the list, so the loops that count
            // items later would miss it; it is counted here.
            ++tally.items;
            item_failed(tally, context, "no such file or folder on the device", kExitUsage);
            return false;
        }
        // The separators at the end go, so that "LOGS\" and "LOGS" give the same path and its
        // basename is not empty.
        items.push_back({folder_path(path), is_folder(*found)});
        return true;
    }
    // Only the last part is matched, against the listing of the folder above it: "LOGS\*.TXT"
    // lists "LOGS", and its entry "A.TXT" becomes "LOGS\A.TXT".
    const std::string folder = names::parent(path);
    std::vector<hl_entry> entries;
    if (const int result = list_all(folder, entries); result < 0) {
        call_failed(tally, context, result);
        return false;
    }
    // The list may already hold what earlier arguments found, so only growth from here on shows
    // that this pattern matched something.
    const std::size_t before = items.size();
    for (const auto& e : entries) {
        const std::string name = entry_name(e);
        // Without want_folders a matching folder is passed over in silence; a pattern that matches
        // nothing but folders then ends as "matches nothing".
        if (!names::matches(pattern, name) || (is_folder(e) && !want_folders)) continue;
        items.push_back({names::join(folder, name), is_folder(e)});
    }
    if (items.size() > before) return true;
    ++tally.items;
    item_failed(tally, context, "matches nothing on the device", kExitUsage);
    return false;
}

// ---------------------------------------------------------------- get

int Runner::check_get(const Command& c) {
    for (const auto& typed : c.args) {
        // expand lists a single folder for a pattern, so a wildcard in an earlier part, as in
        // "LOG*\A.TXT", could not be followed and is refused here.
        const std::string path = names::to_device_path(typed);
        if (names::has_wildcard(names::parent(path)))
            return report("get " + typed, "wildcards only in the last part of a path", kExitUsage);
    }
    if (c.recursive) {
        // Folders are allowed; names still have to convert.
        for (const auto& typed : c.args) {
            const names::DeviceName name = names::to_device(typed);
            if (!name.ok()) return report("get", name.problem, kExitUsage);
        }
        // This counts typed arguments only. One pattern can still match several files, which is
        // known after the listing, so get tests -o again.
        if (!c.output_path.empty() && c.args.size() > 1)
            return report("get", "-o takes one device file; use -d for several", kExitUsage);
        return kExitOk;
    }
    // The plan is made for its error alone and then dropped; get builds its own moves once
    // patterns have been expanded.
    const Plan plan = plan_downloads(c.args, c.output_path, c.output_dir, settings_.local.is_dir);
    return plan.error.empty() ? kExitOk : report("get", plan.error, kExitUsage);
}

int Runner::get(const Command& c) {
    if (c.output_path == kStandardStream) return get_to_standard_output(c);
    Tally tally;
    std::vector<DeviceItem> items;
    for (const auto& typed : c.args) {
        if (!go_on(tally, "get " + typed)) return tally.exit_code();
        expand("get", typed, c.recursive, items, tally);
    }
    if (!c.output_path.empty() && (items.size() > 1 || tally.failed > 0))
        return report("get", "-o takes one device file; use -d for several", kExitUsage);
    // The folder is made only when there is something to put in it, so a pattern without a match
    // leaves no empty folder behind.
    if (!c.output_dir.empty() && !items.empty() && !settings_.local.make_dirs(c.output_dir))
        return report("get", "cannot make the folder " + shown_local(c.output_dir), kExitPcFailure);
    // The moves of all arguments are planned before the first copy. mark_collisions needs the
    // complete list to notice that "A\X.TXT" and "B\X.TXT" would both land on one local "X.TXT".
    std::vector<PlannedMove> moves;
    for (const auto& item : items) {
        if (!go_on(tally, "get " + shown_path(item.path))) return tally.exit_code();
        const std::string leaf = names::basename(folder_path(item.path));
        if (is_root(item.path) && item.folder) {
            // The whole device: what the root holds lands in the target folder, as cp -r DIR/. does.
            const std::string local = !c.output_dir.empty()    ? c.output_dir
                                      : !c.output_path.empty() ? c.output_path
                                                               : ".";
            plan_download(item.path, local, true, 0, moves, tally);
            if (tally.stopped) return tally.exit_code();
            continue;
        }
        if (!names::may_name_local_file(leaf)) {
            // The refusal goes into the plan instead of being reported now, so it comes out in its
            // turn among the copies and carry_out applies the usual counting and stopping to it.
            moves.push_back(planned(item.path, "", false, 0, "'" + shown_path(item.path) + "' " + kFolderWithoutR));
            continue;
        }
        const std::string local =
            download_target(names::to_local(leaf), c.output_path, c.output_dir, settings_.local.is_dir);
        plan_download(item.path, local, item.folder, 0, moves, tally);
        if (tally.stopped) return tally.exit_code();
    }
    // Two device files of one name land on one local file; the device's names ignore case.
    mark_collisions(moves, as_is, names::fold_case);
    MoveSteps steps;
    steps.context = [](const PlannedMove& m) { return "get " + shown_path(m.from); };
    steps.collision = [](const PlannedMove&, const PlannedMove& first) {
        return "will not overwrite " + shown_local(first.to) + ", where " + shown_path(first.from) + " goes";
    };
    // The answer tells carry_out whether to enter the folder. Both steps write to the same tally,
    // which carry_out reads after each of them to see whether the run has stopped.
    steps.folder = [&](const PlannedMove& m) { return get_folder(m.from, m.to, tally); };
    steps.file = [&](const PlannedMove& m) { get_file(m.from, m.to, c, tally); };
    steps.no_clobber = c.no_clobber;
    carry_out(moves, steps, tally);
    return tally.exit_code();
}

// Adds a folder before its contents, which follow at once with depth one higher: LOGS (0),
// LOGS\OLD (1), LOGS\OLD\B.TXT (2), LOGS\C.TXT (1). Skipping a subtree in carry_out depends on
// this order.
void Runner::plan_download(const std::string& device_path, const std::string& local, bool folder, int depth,
                           std::vector<PlannedMove>& moves, Tally& tally) {
    if (!folder) {
        moves.push_back(planned(device_path, local, false, depth));
        return;
    }
    const std::string context = "get " + shown_path(device_path);
    std::vector<hl_entry> entries;
    // A folder that cannot be listed counts as one failed item and gets no move, so no empty local
    // folder is made for it. Its neighbours are still planned unless the failure stopped the run.
    if (const int result = list_all(device_path, entries); result < 0) {
        ++tally.items;
        call_failed(tally, context, result);
        return;
    }
    moves.push_back(planned(device_path, local, true, depth));
    for (const auto& e : entries) {
        if (!go_on(tally, context)) return;
        const std::string name = entry_name(e);
        // The two paths grow side by side: the device path keeps the name as the device gave it,
        // while the local one takes the name converted by to_local.
        plan_download(names::join(device_path, name), local_join(local, names::to_local(name)), is_folder(e), depth + 1,
                      moves, tally);
        // A stop deeper down has to end the loops of every level above it as well.
        if (tally.stopped) return;
    }
}

// Does the planned moves in order, for get and put alike. The loop head has no increment: each
// round either steps to the next move or jumps over all that a refused or failed folder holds.
void Runner::carry_out(const std::vector<PlannedMove>& moves, const MoveSteps& steps, Tally& tally) {
    for (std::size_t at = 0; at < moves.size();) {
        const PlannedMove& move = moves[at];
        const std::string context = steps.context(move);
        if (!go_on(tally, context)) return;
        bool goes_on = true;  // into what a folder holds
        if (move.repeated) {
            warn(context, "named more than once; copied once");
            // Naming one thing twice is a warning, not a failure: it adds neither an item nor a
            // failed one, and the exit code stays as it is.
            goes_on = false;
        } else if (move.overwrites && steps.no_clobber && !move.folder && !moves[*move.overwrites].folder) {
            // With -n, two files meant for one name are treated like a file that is already there:
            // the first is copied and the second is passed over quietly. This applies only between
            // files; if either is a folder, the collision is reported below.
            goes_on = false;
        } else if (!move.refusal.empty() || move.overwrites) {
            // When a move has both a collision and a refusal, the collision is what gets reported.
            ++tally.items;
            item_failed(tally, context, move.overwrites ? steps.collision(move, moves[*move.overwrites]) : move.refusal,
                        kExitUsage);
            goes_on = false;
        } else if (move.folder) {
            goes_on = steps.folder(move);
        } else {
            steps.file(move);
        }
        if (tally.stopped) return;
        // With depths 0, 1, 1, 0 and a failed folder at index 0, the next move is index 3.
        // end_of_subtree has to return more than it was given, or this loop would never end.
        at = goes_on ? at + 1 : end_of_subtree(moves, at);
    }
}

// A file that -n leaves alone returns before the item is counted, so it does not turn a single
// failure into "some failed".
void Runner::get_file(const std::string& device_path, const std::string& local, const Command& c, Tally& tally) {
    const std::string context = "get " + shown_path(device_path);
    if (!go_on(tally, context)) return;
    // A local folder of that name counts as being there too, not only a file.
    if (c.no_clobber && (settings_.local.is_file(local) || settings_.local.is_dir(local))) return;
    ++tally.items;
    const std::string label = names::to_local(names::basename(device_path));
    const int result =
        transfer(Feedback::Activity::transfer, label, [&] { return link_.download(device_path, local); });
    if (result >= 0) return;
    if (result == HL_E_PC) {
        // HL_E_PC points to the local side, so the message names the local file instead of the
        // device's. The words for the reason are used only if the last error carries this same
        // code; otherwise the message ends at the name.
        const Failure f = link_.last_error();
        const std::string why = f.code == result ? local_failure_words(f) : "";
        item_failed(tally, context, "cannot write " + shown_local(local) + (why.empty() ? "" : ": " + why),
                    kExitPcFailure);
        return;
    }
    // A refusal of a name the listing shows a folder: said as put says it (the status itself means nothing to us).
    if (HL_IS_DEVICE_STATUS(result) && !c.recursive && names_a_device_folder(device_path)) {
        item_failed(tally, context, kFolderWithoutR, kExitUsage);
        return;
    }
    // names_a_device_folder may have made another call on the link since the download failed.
    // call_failed copes with that, as it uses the last error only when its code is this result.
    call_failed(tally, context, result);
}

// A lookup that fails counts as "no", so the caller goes on to report the failure it already had.
bool Runner::names_a_device_folder(const std::string& device_path) {
    std::optional<hl_entry> found;
    return lookup(device_path, found) >= 0 && found && is_folder(*found);
}

bool Runner::get_folder(const std::string& device_path, const std::string& local, Tally& tally) {
    if (settings_.local.make_dirs(local)) return true;
    // A local folder counts as an item only when it cannot be made. A get -r of a folder with one
    // file that fails therefore has one item, and the exit code is that file's own.
    ++tally.items;
    item_failed(tally, "get " + shown_path(device_path), "cannot make the folder " + shown_local(local),
                kExitPcFailure);
    return false;
}

// ---------------------------------------------------------------- put

int Runner::check_put(const Command& c) {
    if (std::find(c.args.begin(), c.args.end(), kStandardStream) != c.args.end()) {
        // "-" is accepted in one form only: first of exactly two arguments and without -r.
        if (c.args.size() != 2 || c.args[0] != kStandardStream || c.recursive)
            return report("put -", "standard input goes alone, to the device file named after it: put - NAME",
                          kExitUsage);
        // The batch's commands are read from the same stream, so sending it to the device would
        // swallow the commands that follow.
        if (in_batch_ && batch_on_stdin_)
            return report("put -", "standard input holds the batch itself (give the batch as a file)", kExitUsage);
        const names::DeviceName name = names::to_device(c.args[1]);
        return name.ok() ? kExitOk : report("put", name.problem, kExitUsage);
    }
    // put divides the arguments by the same call with the same is_file test, so both agree on
    // which argument is the target.
    const PutArgs args = split_put_args(c.args, settings_.local.is_file);
    if (args.target) {
        const names::DeviceName name = names::to_device(*args.target);
        if (!name.ok()) return report("put", name.problem, kExitUsage);
    }
    // Every source is checked here, and the first that cannot be sent ends the check with its own
    // message.
    for (const auto& source : args.sources) {
        if (settings_.local.is_file(source)) continue;
        if (settings_.local.is_dir(source)) {
            if (c.recursive) continue;
            return report("put " + shown_local(source), kFolderWithoutR, kExitUsage);
        }
        // The exists hook may be unset, hence the test before the call; a source that is neither
        // file nor folder is then reported as missing.
        if (settings_.local.exists && settings_.local.exists(source))
            return report("put " + shown_local(source), "not a regular file", kExitUsage);
        return report("put " + shown_local(source), "no such file", kExitPcFailure);
    }
    // Names alone: whether the target is a folder is for the device to say.
    const Plan plan = plan_uploads(args.sources, args.target.value_or(""), true);
    return plan.error.empty() ? kExitOk : report("put", plan.error, kExitUsage);
}

int Runner::put(const Command& c) {
    if (c.args.front() == kStandardStream) return put_standard_input(c);
    Tally tally;
    const PutArgs args = split_put_args(c.args, settings_.local.is_file);
    // True holds for the cases that need no lookup: no target at all, or the root.
    bool into_folder = true;
    std::string target = args.target ? device_name(*args.target) : std::string();
    if (args.target && !names_a_folder(*args.target)) {
        std::optional<hl_entry> found;
        if (const int result = lookup(target, found); result < 0) return failed("put", result);
        // "put a.txt LOGS" goes into LOGS when the device has a folder of that name; otherwise
        // LOGS is the name the file gets.
        into_folder = found && is_folder(*found);
    } else if (args.target && !is_root(target)) {
        // "NEW/": a folder, made when the device has none of that name.
        target = folder_path(target);
        std::optional<hl_entry> found;
        if (const int result = lookup(target, found); result < 0) return failed("put", result);
        if (found && !is_folder(*found))
            return report("put", "'" + *args.target + "' is a file on the device", kExitUsage);
        if (!found) {
            if (const int result = link_.mkdir(target); result < 0)
                return failed("mkdir " + shown_path(target), result);
            // The cached listing of the folder above does not show the new one. Later lookups,
            // such as those of put_folder and of -n, would read the old state, so the cache starts
            // afresh.
            listed_.clear();
        }
    }
    const Plan plan = plan_uploads(args.sources, args.target.value_or(""), into_folder);
    if (!plan.error.empty()) return report("put", plan.error, kExitUsage);
    std::vector<PlannedMove> moves;
    for (const auto& move : plan.moves) plan_upload(move.from, move.to, settings_.local.is_dir(move.from), 0, moves);
    // a.txt beside A.TXT is one name to the device.
    mark_collisions(moves, names::fold_case, as_is);
    MoveSteps steps;
    steps.context = [](const PlannedMove& m) { return "put " + shown_local(m.from); };
    steps.collision = [](const PlannedMove& m, const PlannedMove& first) {
        // When the two device names are spelled alike the reason is plain; the note on case is
        // added only when they differ in spelling, as with "a.txt" and "A.TXT".
        const std::string why = first.to == m.to ? "" : " (the device's names ignore case)";
        return "will not overwrite " + shown_path(first.to) + ", where " + shown_local(first.from) + " goes" + why;
    };
    steps.folder = [&](const PlannedMove& m) { return put_folder(m.from, m.to, tally); };
    steps.file = [&](const PlannedMove& m) { put_file(m.from, m.to, c, tally); };
    steps.no_clobber = c.no_clobber;
    carry_out(moves, steps, tally);
    return tally.exit_code();
}

// Uses the same order as plan_download, folder first and contents one deeper, since carry_out
// walks both plans. There is no tally here: a name the device cannot take becomes a move with a
// refusal.
void Runner::plan_upload(const std::string& local, const std::string& device_path, bool folder, int depth,
                         std::vector<PlannedMove>& moves) {
    moves.push_back(planned(local, device_path, folder, depth));
    if (!folder) return;
    for (const auto& entry : settings_.local.list(local)) {
        const std::string child_local = local_join(local, entry.name);
        const names::DeviceName name = names::to_device(entry.name);
        // A local name may contain a backslash. The basename of such a name is shorter than the
        // name itself: "A\B" gives "B", and the device would look for a folder "A". The contents
        // of a folder refused here are not planned.
        if (!name.ok() || names::basename(name.name) != name.name) {
            moves.push_back(planned(child_local, "", entry.folder, depth + 1,
                                    name.ok() ? "the device would read its '\\' as a folder separator" : name.problem));
            continue;
        }
        plan_upload(child_local, names::join(device_path, name.name), entry.folder, depth + 1, moves);
    }
}

void Runner::put_file(const std::string& local, const std::string& device_path, const Command& c, Tally& tally) {
    const std::string context = "put " + shown_local(local);
    if (!go_on(tally, context)) return;
    if (c.no_clobber) {
        std::optional<hl_entry> found;
        // If the device cannot say whether the file exists, it is not sent, because -n could not
        // be kept; that counts as a failed item.
        if (const int result = device_has(device_path, found); result < 0) {
            ++tally.items;
            call_failed(tally, context, result);
            return;
        }
        if (found) return;
    }
    ++tally.items;
    const std::string label = names::to_local(names::basename(device_path));
    const int result = transfer(Feedback::Activity::transfer, label, [&] { return link_.upload(local, device_path); });
    if (result >= 0) return;
    if (result == HL_E_PC) {
        const Failure f = link_.last_error();
        const std::string why = f.code == result ? local_failure_words(f) : "";
        item_failed(tally, context, "cannot read " + shown_local(local) + (why.empty() ? "" : ": " + why),
                    kExitPcFailure);
        return;
    }
    call_failed(tally, context, result);
}

// Returns whether the contents may follow. A folder the device already has is used as it is and is
// not counted as an item; one that has to be made is counted, whether mkdir works or not.
bool Runner::put_folder(const std::string& local, const std::string& device_path, Tally& tally) {
    const std::string context = "put " + shown_local(local);
    std::optional<hl_entry> found;
    if (const int result = device_has(device_path, found); result < 0) {
        ++tally.items;
        call_failed(tally, context, result);
        return false;
    }
    if (found && !is_folder(*found)) {
        ++tally.items;
        item_failed(tally, context, "'" + shown_path(device_path) + "' is a file on the device", kExitUsage);
        return false;
    }
    if (found) return true;
    ++tally.items;
    if (const int result = link_.mkdir(device_path); result < 0) {
        call_failed(tally, "mkdir " + shown_path(device_path), result);
        return false;
    }
    // Its folder's listing now holds it too; the new folder holds nothing yet.
    if (const auto it = listed_.find(listing_path(names::parent(device_path))); it != listed_.end()) {
        // The cached listing is patched rather than dropped, so sending a tree of many folders
        // does not list the parent again after each mkdir.
        hl_entry made = folder_entry();
        const std::string leaf = names::basename(device_path);
        // At most one byte less than the field is copied into a zeroed name, so it stays
        // terminated; a longer name is cut.
        std::copy_n(leaf.begin(), std::min(leaf.size(), sizeof made.name - 1), made.name);
        it->second.push_back(made);
    }
    // With an empty listing on record, the -n checks and subfolder lookups inside the new folder
    // are answered without asking the device.
    listed_[device_path] = {};
    return true;
}

// ---------------------------------------------------------------- rm

int Runner::remove(const Command& c) {
    if (c.recursive) return remove_recursive(c);
    Tally tally;
    // All arguments are expanded before the first removal, so the patterns see the device as it
    // was at the start.
    std::vector<DeviceItem> items;
    for (const auto& typed : c.args) {
        if (!go_on(tally, "rm " + typed)) return tally.exit_code();
        expand("rm", typed, false, items, tally);
    }
    for (const auto& item : items) {
        const std::string context = "rm " + shown_path(item.path);
        if (!go_on(tally, context)) break;
        ++tally.items;
        // A failure does not end the loop unless it stops the run; go_on finds that out in the
        // next round.
        if (const int result = link_.remove(item.path); result < 0) call_failed(tally, context, result);
    }
    return tally.exit_code();
}

// ---------------------------------------------------------------- standard input and output

namespace {

// A private temporary file (mode 0600, in $TMPDIR), gone when this goes.
class SpoolFile {
public:
    SpoolFile() {
        // The overload with an error code does not throw; without a usable temporary folder the
        // file goes to /tmp.
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        std::string name = (ec ? std::filesystem::path("/tmp") : folder) / "hostlink-spool-XXXXXX";
        // mkostemp writes the final name over the X's in place, so it needs a mutable string, and
        // it creates the file in the same step. Only the name is kept, since the users of the file
        // open it by path.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        // path_ stays empty on failure, which is how made() reports it and why the destructor then
        // has nothing to unlink.
        if (fd < 0) return;
        ::close(fd);
        path_ = std::move(name);
    }
    ~SpoolFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would hold the same path, and the first of the two to go would delete the file under
    // the other.
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Reads errno as mkostemp left it, so it has to be called straight after the failed SpoolFile,
// before another call can change errno.
std::string why_not_made() { return std::string("cannot make a temporary file: ") + std::strerror(errno); }

// Everything of one stream into the other; false when either fails.
bool copy_stream(std::istream& from, std::ostream& to) {
    std::vector<char> buffer(kSpoolChunkBytes);
    // A short last read sets the stream's fail state although it brought data, so gcount decides
    // as well: 100000 bytes come as 65536 and then 34464, and without the second test the last
    // piece would be lost.
    while (from.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || from.gcount() > 0) {
        if (!to.write(buffer.data(), from.gcount())) return false;
        if (from.eof()) break;
    }
    // The loop also ends on a read error; only the end-of-file state shows that everything was
    // read. The flush brings out write errors that were still held in the buffer.
    return from.eof() && to.flush();
}

}  // namespace

int Runner::get_to_standard_output(const Command& c) {
    Tally tally;
    std::vector<DeviceItem> items;
    if (!expand("get", c.args.at(0), c.recursive, items, tally)) return tally.exit_code();
    // A pattern is welcome here as long as it matches exactly one file.
    if (items.size() != 1 || items[0].folder)
        return report("get", "-o - takes one device file, not a folder or several", kExitUsage);
    const std::string context = "get " + shown_path(items[0].path);
    // The bytes go out only once the file is whole (and checked), never half a file.
    SpoolFile spool;
    if (!spool.made()) return report(context, why_not_made(), kExitPcFailure);
    Command fetch = c;
    fetch.no_clobber = false;  // the spool file is there already, and standard output is no file to keep
    get_file(items[0].path, spool.path(), fetch, tally);
    // get_file has already reported the failure, so only the exit code is passed on and nothing
    // reaches standard output.
    if (tally.failed > 0 || tally.stopped) return tally.exit_code();
    std::ifstream file(spool.path(), std::ios::binary);
    if (!file) return report(context, "cannot read its temporary copy " + shown_local(spool.path()), kExitPcFailure);
    if (!copy_stream(file, out_)) return report(context, "cannot write standard output", kExitPcFailure);
    return kExitOk;
}

int Runner::put_standard_input(const Command& c) {
    const std::string context = "put -";
    const std::string& typed = c.args.at(1);
    const std::string target = device_name(typed);
    std::optional<hl_entry> found;
    // A name with a separator at its end is refused below whatever the device holds, so it is not
    // looked up.
    if (!names_a_folder(typed))
        if (const int result = lookup(target, found); result < 0) return failed(context, result);
    if (names_a_folder(typed) || (found && is_folder(*found)))
        return report(
            context,
            "standard input has no name: give the device file's, put - " + shown_path(folder_path(target)) + "/NAME",
            kExitUsage);
    // With -n and the file already there, this succeeds without reading standard input.
    if (c.no_clobber && found) return kExitOk;
    // upload takes a local path, so the stream is first written to a file. A read that breaks off
    // is then noticed before anything is sent.
    SpoolFile spool;
    if (!spool.made()) return report(context, why_not_made(), kExitPcFailure);
    {
        // The inner block closes the file before upload opens it by path.
        std::ofstream file(spool.path(), std::ios::binary | std::ios::trunc);
        if (!copy_stream(in_, file))
            return report(context, "cannot spool standard input to " + shown_local(spool.path()), kExitPcFailure);
    }
    // The progress label shows the device file's name, as the spool file's own name would mean
    // nothing to the user.
    const std::string label = names::to_local(names::basename(target));
    const int result =
        transfer(Feedback::Activity::transfer, label, [&] { return link_.upload(spool.path(), target); });
    return simple(context, result);
}

// ---------------------------------------------------------------- cp, mv into folders

int Runner::copy_or_move(const Command& c) {
    // cp and mv share this code and differ in the call that send makes and in whether a pattern
    // may match folders.
    const bool copying = c.verb == Verb::cp;
    const std::string verb = copying ? "cp" : "mv";
    const auto send = [&](const std::string& from, const std::string& to) {
        return copying ? link_.copy(from, to) : link_.rename(from, to);
    };
    // The last argument is the target and all before it are sources, so the code needs at least
    // one argument; with a single one the list of sources is empty.
    const std::string& typed_target = c.args.back();
    const std::string target = folder_path(device_name(typed_target));
    const std::vector<std::string> sources(c.args.begin(), c.args.end() - 1);
    bool into_folder = is_root(target);
    if (!into_folder) {
        std::optional<hl_entry> found;
        if (const int result = lookup(target, found); result < 0) return failed(verb, result);
        into_folder = found && is_folder(*found);
        // mv X x renames X: the folder found is the source itself, in other letters.
        if (into_folder && sources.size() == 1 && names::same_name(folder_path(device_name(sources[0])), target))
            into_folder = names_a_folder(typed_target);
    }
    // Several sources need a folder to go into, and a separator at the end of the target says that
    // a folder is meant; neither may fall through to a plain rename or copy.
    if (!into_folder && (sources.size() > 1 || names_a_folder(typed_target)))
        return report(verb, "'" + typed_target + "' is not a folder on the device", kExitUsage);
    // One source and no folder: the target is the new name itself, passed on as typed and
    // converted.
    if (!into_folder) return simple(verb + " " + sources[0], send(device_name(sources[0]), device_name(typed_target)));
    Tally tally;
    std::vector<DeviceItem> items;
    for (const auto& typed : sources) {
        if (!go_on(tally, verb + " " + typed)) return tally.exit_code();
        // A pattern is the device's listing, as a shell expands one; the device copies files only.
        if (names::has_wildcard(names::basename(device_name(typed))))
            expand(verb, typed, !copying, items, tally);
        else
            items.push_back({folder_path(device_name(typed)), false});
    }
    for (const auto& item : items) {
        const std::string context = verb + " " + shown_path(item.path);
        if (!go_on(tally, context)) break;
        ++tally.items;
        // Each source keeps its last part: "cp A\X.TXT LOGS" sends "A\X.TXT" to "LOGS\X.TXT".
        if (const int result = send(item.path, names::join(target, names::basename(item.path))); result < 0)
            call_failed(tally, context, result);
    }
    return tally.exit_code();
}

// ---------------------------------------------------------------- mkdir -p

int Runner::make_folders(const Command& c) {
    const std::string& typed = c.args.at(0);
    const std::string context = "mkdir " + typed;
    const std::string path = device_name(typed);
    // The path is built up from the top, from the root's separator or from nothing. For "A\B\C"
    // with only A present, A is found, A\B is looked up and made, and A\B\C is made without a
    // lookup.
    std::string made = names::is_absolute(path) ? std::string(1, names::kSeparator) : std::string();
    bool may_exist = true;  // below a folder just made, nothing does
    for (const auto& part : names::split(path)) {
        // The path so far is kept apart, because a folder that is found replaces its last part
        // with the spelling the device uses.
        const std::string above = made;
        made = above.empty() ? part : names::join(above, part);
        if (may_exist) {
            std::optional<hl_entry> found;
            if (const int result = lookup(made, found); result < 0) return failed(context, result);
            if (found && !is_folder(*found))
                return report(context, "'" + shown_path(made) + "' is a file on the device", kExitUsage);
            if (found) {
                // Its own letters: the folders below are listed by the path the device gave.
                made = above.empty() ? entry_name(*found) : names::join(above, entry_name(*found));
                continue;
            }
        }
        if (const int result = link_.mkdir(made); result < 0) return failed(context, result);
        may_exist = false;
    }
    // A path whose folders all exist already ends here too, without a single mkdir.
    return kExitOk;
}

// ---------------------------------------------------------------- ls -R

int Runner::fetch_listing(const std::string& path, Listing& listing) {
    std::size_t capacity = kFolderListingEntries;
    for (int attempt = 0; attempt < kFolderListingAttempts; ++attempt) {
        // Each try starts from an empty listing, so entries of a shorter earlier try do not stay
        // in it.
        listing = Listing{};
        const int result = link_.list(path, capacity, listing);
        if (result < 0) return result;
        // total is the number the device announced. If it reports 300 with room for 256, the next
        // try asks with room for 300.
        if (static_cast<std::size_t>(listing.total) <= capacity) break;
        capacity = static_cast<std::size_t>(listing.total);
    }
    // A folder that outgrew the buffer on the last try as well still returns 0; total is then
    // larger than the room that was asked for.
    return 0;
}

int Runner::list_recursive(const Command& c) {
    struct Folder {
        std::string device_path;  // what is listed
        std::string shown;        // its heading, as ls -R writes it
    };
    const std::string typed = c.args.empty() ? std::string() : c.args[0];
    const std::string named = device_name(typed);
    const bool pattern = names::has_wildcard(names::basename(named));
    // A folder is listed by its own path without separators at the end, a pattern just as it was
    // typed and converted, and no argument means the current folder.
    const std::string path = c.args.empty() ? kCurrentFolder : pattern ? named : folder_path(named);
    // The folder the entries are in: the one named, a pattern's, or the current one.
    const std::string base = c.args.empty() ? std::string() : pattern ? names::parent(path) : path;
    // This is the text the headings of subfolders start with: "./OLD" for the current folder,
    // "LOGS/OLD" when LOGS was typed, and the pattern's parent folder when a pattern was typed.
    const std::string base_shown = c.args.empty() ? std::string(".") : pattern ? shown_path(base) : typed;
    Tally tally;
    nlohmann::ordered_json document;
    auto folders = nlohmann::ordered_json::array();
    std::vector<Folder> to_list{{path, c.args.empty() ? "." : typed}};
    bool first = true;
    while (!to_list.empty() && !tally.stopped) {
        // Has to be a copy: pop_back destroys the element, and the pushes further down may move
        // the rest.
        const Folder folder = to_list.back();
        to_list.pop_back();
        const std::string context = "ls " + folder.shown;
        if (!go_on(tally, context)) break;
        ++tally.items;
        Listing listing;
        if (const int result = fetch_listing(folder.device_path, listing); result < 0) {
            call_failed(tally, context, result);
            // A folder that fails is left out with what it holds, while those still waiting are
            // listed.
            continue;
        }
        if (settings_.json) {
            nlohmann::ordered_json j =
                listing_json(folder.device_path, listing.entries, listing.total, listing.dir_value);
            // The first listing forms the document itself. The later ones are gathered flat in one
            // array, whatever their depth, and lose their version because the document already
            // carries it.
            if (first) {
                document = std::move(j);
            } else {
                j.erase("version");
                folders.push_back(std::move(j));
            }
        } else {
            out_ << (first ? "" : "\n") << folder.shown << ":\n"
                 << (c.long_listing ? format_long_listing(listing.entries, c.human_sizes)
                                    : format_short_listing(listing.entries));
        }
        // Depth first, in the listing's order: the last pushed is listed next.
        const std::string within = first ? base : folder.device_path;
        // In the first round the listed path may be a pattern or "*.*", which cannot serve as the
        // start of a subfolder's path or heading, so the base worked out above is used.
        const std::string within_shown = first ? base_shown : folder.shown;
        for (auto e = listing.entries.rbegin(); e != listing.entries.rend(); ++e) {
            const std::string name = entry_name(*e);
            // "." and ".." come unfiltered from fetch_listing; following them would list the same
            // folders without end.
            if (!is_folder(*e) || !names::may_name_local_file(name)) continue;
            const std::string shown = within_shown.empty()         ? names::to_local(name)
                                      : within_shown.back() == '/' ? within_shown + names::to_local(name)
                                                                   : within_shown + "/" + names::to_local(name);
            to_list.push_back({within.empty() ? name : names::join(within, name), shown});
        }
        first = false;
    }
    // The document is still null when the first listing failed; then no JSON is written, and the
    // exit code and the reported failure tell the story.
    if (settings_.json && !document.is_null()) {
        document["folders"] = std::move(folders);
        out_ << json_text(document);
    }
    return tally.exit_code();
}

// ---------------------------------------------------------------- rm -r

int Runner::gather_tree(DeviceTree& tree) {
    // Fills in the files and folders below tree.path, at every depth. On a failure the tree is
    // left half filled, so a caller must not act on it.
    std::vector<hl_entry> entries;
    if (const int result = list_all(tree.path, entries); result < 0) return result;
    for (const auto& e : entries) {
        const std::string path = names::join(tree.path, entry_name(e));
        if (!is_folder(e)) {
            tree.files.push_back(path);
            continue;
        }
        tree.folders.push_back({path, {}, {}});
        // The reference to the last folder stays good during the call, because the call only fills
        // that folder's own lists and this level adds no other until it returns.
        if (const int result = gather_tree(tree.folders.back()); result < 0) return result;
    }
    return 0;
}

namespace {

// Counts files at every depth; folders are not counted, so a tree of empty folders gives 0.
std::size_t files_in(const DeviceTree& tree) {
    std::size_t count = tree.files.size();
    for (const auto& folder : tree.folders) count += files_in(folder);
    return count;
}

}  // namespace

bool Runner::may_remove_folder(const Command& c, const DeviceTree& tree) {
    // rm -r asks nothing; on a device without undo a person at a terminal is asked, as rm -I asks.
    if (c.force || !settings_.may_ask || in_batch_) return true;
    // The number comes from the tree gathered beforehand, which is why remove_recursive lists
    // everything before it asks.
    const std::size_t files = files_in(tree);
    err_ << "remove folder " << shown_path(tree.path) << " and its " << files << (files == 1 ? " file" : " files")
         << "? [y/N] " << std::flush;
    std::string answer;
    // At the end of input the answer stays empty, which counts as no, like everything but the
    // three answers below.
    std::getline(in_, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

// Works from the bottom up, as a folder can go only after what it holds. True means that the whole
// tree is gone; the caller one level up needs that to know whether its own folder can be empty.
bool Runner::remove_tree(const DeviceTree& tree, Tally& tally) {
    bool emptied = true;
    for (const auto& folder : tree.folders) {
        // The call stands first in the expression on purpose: with emptied in front, one failure
        // would keep the remaining subfolders from being tried.
        emptied = remove_tree(folder, tally) && emptied;
        if (tally.stopped) return false;
    }
    for (const auto& file : tree.files) {
        const std::string context = "rm " + shown_path(file);
        if (!go_on(tally, context)) return false;
        ++tally.items;
        if (const int result = link_.remove(file); result < 0) {
            call_failed(tally, context, result);
            // The other files are still removed; the mark only keeps this folder and those above
            // it from an rmdir.
            emptied = false;
            if (tally.stopped) return false;
        }
    }
    // A folder that still holds something stays; its own failure would only repeat that.
    if (!emptied || !go_on(tally, "rm " + shown_path(tree.path))) return false;
    ++tally.items;
    if (const int result = link_.rmdir(tree.path); result < 0) {
        call_failed(tally, "rm " + shown_path(tree.path), result);
        return false;
    }
    return true;
}

int Runner::remove_recursive(const Command& c) {
    Tally tally;
    std::vector<DeviceItem> items;
    for (const auto& typed : c.args) {
        if (!go_on(tally, "rm " + typed)) return tally.exit_code();
        if (is_root(folder_path(device_name(typed)))) {
            ++tally.items;
            item_failed(tally, "rm " + typed, "the root folder stays (rm -r '/*' removes what it holds)", kExitUsage);
            continue;
        }
        expand("rm", typed, true, items, tally);
    }
    for (const auto& item : items) {
        const std::string context = "rm " + shown_path(item.path);
        if (!go_on(tally, context)) break;
        if (!item.folder) {
            ++tally.items;
            if (const int result = link_.remove(item.path); result < 0) call_failed(tally, context, result);
            continue;
        }
        DeviceTree tree{item.path, {}, {}};
        // The tree is listed completely before the question and the first removal, so a folder
        // that cannot be read to the bottom is left untouched.
        if (const int result = gather_tree(tree); result < 0) {
            ++tally.items;
            call_failed(tally, context, result);
            continue;
        }
        // Answering no skips this folder without counting an item or a failure, so the exit code
        // does not change and the next item gets its turn.
        if (may_remove_folder(c, tree)) remove_tree(tree, tally);
    }
    return tally.exit_code();
}

}  // namespace hostlink::cli
