// get, put and rm of several files: device patterns, folders with -r, -n,
// cp's targets, and going on past a file that fails.
#include <hostlink.h>

#include <algorithm>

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
constexpr const char* kFolderWithoutR = "a folder (add -r to send it with what it holds)";
// How the current folder is listed (a folder's own path lists what is in it).
constexpr const char* kCurrentFolder = "*.*";

std::string device_name(const std::string& typed) { return names::to_device(typed).name; }

std::string local_join(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_root(const std::string& device_path) {
    return names::is_absolute(device_path) && names::split(device_path).empty();
}

// A device path without separators at its end ("LOGS\" is the folder "LOGS").
std::string folder_path(const std::string& device_path) {
    if (is_root(device_path)) return std::string(1, names::kSeparator);
    std::string path = device_path;
    while (!path.empty() && names::basename(path).empty()) path.pop_back();
    return path;
}

std::string listing_path(const std::string& folder) { return folder.empty() ? kCurrentFolder : folder; }

const hl_entry* find_named(const std::vector<hl_entry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (names::same_name(entry_name(e), name)) return &e;
    return nullptr;
}

// A local path is its own key: two names that differ are two files (a local file system
// that ignores case, as macOS's may, is not asked about).
std::string as_is(const std::string& local) { return local; }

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

hl_entry folder_entry() {
    hl_entry e{};
    e.attributes = HL_ATTR_DIRECTORY;
    return e;
}

}  // namespace

int Runner::Tally::exit_code() const {
    if (stopped) return stop_code;
    if (failed == 0) return kExitOk;
    return items > 1 ? kExitSomeFailed : first_failure;
}

void Runner::item_failed(Tally& tally, const std::string& context, const std::string& text, int exit_code, bool stops) {
    report(context, text, exit_code);
    ++tally.failed;
    if (tally.first_failure == kExitOk) tally.first_failure = exit_code;
    if (stops || stop_on_error_) {
        tally.stopped = true;
        tally.stop_code = exit_code;
    }
}

void Runner::call_failed(Tally& tally, const std::string& context, int result) {
    Failure f = link_.last_error();
    if (f.code != result) f = Failure{result, 0, 0, ""};
    item_failed(tally, context, failure_text(f, settings_.port_label, settings_.timeout_s), exit_code_for(result),
                stops_the_run(result));
}

bool Runner::go_on(Tally& tally, const std::string& context) {
    if (tally.stopped) return false;
    if (!settings_.interrupted()) return true;
    item_failed(tally, context, "cancelled", kExitCancelled, true);
    return false;
}

int Runner::list_all(const std::string& folder, std::vector<hl_entry>& entries) {
    const std::string path = listing_path(folder);
    if (const auto it = listed_.find(path); it != listed_.end()) {
        entries = it->second;
        return 0;
    }
    Listing listing;
    std::size_t capacity = kFolderListingEntries;
    for (int attempt = 0; attempt < kFolderListingAttempts; ++attempt) {
        listing = Listing{};
        const int result = link_.list(path, capacity, listing);
        if (result < 0) return result;
        if (static_cast<std::size_t>(listing.total) <= capacity) break;
        capacity = static_cast<std::size_t>(listing.total);
    }
    entries.clear();
    // A real device may list a folder's "." and "..": they are never files of it.
    for (const auto& e : listing.entries)
        if (names::may_name_local_file(entry_name(e))) entries.push_back(e);
    listed_[path] = entries;
    return 0;
}

int Runner::lookup(const std::string& path, std::optional<hl_entry>& found) {
    found.reset();
    const std::string folder = folder_path(path);
    if (is_root(folder)) {
        found = folder_entry();
        return 0;
    }
    std::vector<hl_entry> entries;
    if (const int result = list_all(names::parent(folder), entries); result < 0) return result;
    if (const hl_entry* e = find_named(entries, names::basename(folder))) found = *e;
    return 0;
}

int Runner::device_has(const std::string& device_path, std::optional<hl_entry>& found) {
    return lookup(device_path, found);
}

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
            ++tally.items;
            item_failed(tally, context, "no such file or folder on the device", kExitUsage);
            return false;
        }
        items.push_back({folder_path(path), is_folder(*found)});
        return true;
    }
    const std::string folder = names::parent(path);
    std::vector<hl_entry> entries;
    if (const int result = list_all(folder, entries); result < 0) {
        call_failed(tally, context, result);
        return false;
    }
    const std::size_t before = items.size();
    for (const auto& e : entries) {
        const std::string name = entry_name(e);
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
        if (!c.output_path.empty() && c.args.size() > 1)
            return report("get", "-o takes one device file; use -d for several", kExitUsage);
        return kExitOk;
    }
    const Plan plan = plan_downloads(c.args, c.output_path, c.output_dir, settings_.local.is_dir);
    return plan.error.empty() ? kExitOk : report("get", plan.error, kExitUsage);
}

int Runner::get(const Command& c) {
    Tally tally;
    std::vector<DeviceItem> items;
    for (const auto& typed : c.args) {
        if (!go_on(tally, "get " + typed)) return tally.exit_code();
        expand("get", typed, c.recursive, items, tally);
    }
    if (!c.output_path.empty() && (items.size() > 1 || tally.failed > 0))
        return report("get", "-o takes one device file; use -d for several", kExitUsage);
    if (!c.output_dir.empty() && !items.empty() && !settings_.local.make_dirs(c.output_dir))
        return report("get", "cannot make the folder " + shown_local(c.output_dir), kExitPcFailure);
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
    steps.folder = [&](const PlannedMove& m) { return get_folder(m.from, m.to, tally); };
    steps.file = [&](const PlannedMove& m) { get_file(m.from, m.to, c, tally); };
    steps.no_clobber = c.no_clobber;
    carry_out(moves, steps, tally);
    return tally.exit_code();
}

void Runner::plan_download(const std::string& device_path, const std::string& local, bool folder, int depth,
                           std::vector<PlannedMove>& moves, Tally& tally) {
    if (!folder) {
        moves.push_back(planned(device_path, local, false, depth));
        return;
    }
    const std::string context = "get " + shown_path(device_path);
    std::vector<hl_entry> entries;
    if (const int result = list_all(device_path, entries); result < 0) {
        ++tally.items;
        call_failed(tally, context, result);
        return;
    }
    moves.push_back(planned(device_path, local, true, depth));
    for (const auto& e : entries) {
        if (!go_on(tally, context)) return;
        const std::string name = entry_name(e);
        plan_download(names::join(device_path, name), local_join(local, names::to_local(name)), is_folder(e), depth + 1,
                      moves, tally);
        if (tally.stopped) return;
    }
}

void Runner::carry_out(const std::vector<PlannedMove>& moves, const MoveSteps& steps, Tally& tally) {
    for (std::size_t at = 0; at < moves.size();) {
        const PlannedMove& move = moves[at];
        const std::string context = steps.context(move);
        if (!go_on(tally, context)) return;
        bool goes_on = true;  // into what a folder holds
        if (move.repeated) {
            warn(context, "named more than once; copied once");
            goes_on = false;
        } else if (move.overwrites && steps.no_clobber && !move.folder && !moves[*move.overwrites].folder) {
            goes_on = false;
        } else if (!move.refusal.empty() || move.overwrites) {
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
        at = goes_on ? at + 1 : end_of_subtree(moves, at);
    }
}

void Runner::get_file(const std::string& device_path, const std::string& local, const Command& c, Tally& tally) {
    const std::string context = "get " + shown_path(device_path);
    if (!go_on(tally, context)) return;
    if (c.no_clobber && (settings_.local.is_file(local) || settings_.local.is_dir(local))) return;
    ++tally.items;
    const std::string label = names::to_local(names::basename(device_path));
    const int result =
        transfer(Feedback::Activity::transfer, label, [&] { return link_.download(device_path, local); });
    if (result >= 0) return;
    if (result == HL_E_PC) {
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
    call_failed(tally, context, result);
}

bool Runner::names_a_device_folder(const std::string& device_path) {
    std::optional<hl_entry> found;
    return lookup(device_path, found) >= 0 && found && is_folder(*found);
}

bool Runner::get_folder(const std::string& device_path, const std::string& local, Tally& tally) {
    if (settings_.local.make_dirs(local)) return true;
    ++tally.items;
    item_failed(tally, "get " + shown_path(device_path), "cannot make the folder " + shown_local(local),
                kExitPcFailure);
    return false;
}

// ---------------------------------------------------------------- put

int Runner::check_put(const Command& c) {
    const PutArgs args = split_put_args(c.args, settings_.local.is_file);
    if (args.target) {
        const names::DeviceName name = names::to_device(*args.target);
        if (!name.ok()) return report("put", name.problem, kExitUsage);
    }
    for (const auto& source : args.sources) {
        if (settings_.local.is_file(source)) continue;
        if (settings_.local.is_dir(source)) {
            if (c.recursive) continue;
            return report("put " + shown_local(source), kFolderWithoutR, kExitUsage);
        }
        if (settings_.local.exists && settings_.local.exists(source))
            return report("put " + shown_local(source), "not a regular file", kExitUsage);
        return report("put " + shown_local(source), "no such file", kExitPcFailure);
    }
    // Names alone: whether the target is a folder is for the device to say.
    const Plan plan = plan_uploads(args.sources, args.target.value_or(""), true);
    return plan.error.empty() ? kExitOk : report("put", plan.error, kExitUsage);
}

int Runner::put(const Command& c) {
    Tally tally;
    const PutArgs args = split_put_args(c.args, settings_.local.is_file);
    bool into_folder = true;
    std::string target = args.target ? device_name(*args.target) : std::string();
    if (args.target && !names_a_folder(*args.target)) {
        std::optional<hl_entry> found;
        if (const int result = lookup(target, found); result < 0) return failed("put", result);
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
        const std::string why = first.to == m.to ? "" : " (the device's names ignore case)";
        return "will not overwrite " + shown_path(first.to) + ", where " + shown_local(first.from) + " goes" + why;
    };
    steps.folder = [&](const PlannedMove& m) { return put_folder(m.from, m.to, tally); };
    steps.file = [&](const PlannedMove& m) { put_file(m.from, m.to, c, tally); };
    steps.no_clobber = c.no_clobber;
    carry_out(moves, steps, tally);
    return tally.exit_code();
}

void Runner::plan_upload(const std::string& local, const std::string& device_path, bool folder, int depth,
                         std::vector<PlannedMove>& moves) {
    moves.push_back(planned(local, device_path, folder, depth));
    if (!folder) return;
    for (const auto& entry : settings_.local.list(local)) {
        const std::string child_local = local_join(local, entry.name);
        const names::DeviceName name = names::to_device(entry.name);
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
        hl_entry made = folder_entry();
        const std::string leaf = names::basename(device_path);
        std::copy_n(leaf.begin(), std::min(leaf.size(), sizeof made.name - 1), made.name);
        it->second.push_back(made);
    }
    listed_[device_path] = {};
    return true;
}

// ---------------------------------------------------------------- rm

int Runner::remove(const Command& c) {
    Tally tally;
    std::vector<DeviceItem> items;
    for (const auto& typed : c.args) {
        if (!go_on(tally, "rm " + typed)) return tally.exit_code();
        expand("rm", typed, false, items, tally);
    }
    for (const auto& item : items) {
        const std::string context = "rm " + shown_path(item.path);
        if (!go_on(tally, context)) break;
        ++tally.items;
        if (const int result = link_.remove(item.path); result < 0) call_failed(tally, context, result);
    }
    return tally.exit_code();
}

}  // namespace hostlink::cli
