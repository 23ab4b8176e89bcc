/*
 * Runs a backup, a restore or a verify as a plan of actions carried out one after the other, each
 * reported to the caller. The shared base class loads the manifest, lists the device tree and
 * keeps the summary; the sync_plan functions compare the two and return the actions. The summary's
 * `end` steers everything: it starts as Completed, the first reason to stop replaces it, and
 * may_go_on looks at it before each action. A backup changes the local folder and saves the
 * manifest around each change, so that it names only files that are in place. Restore and verify
 * only read the backup folder and work in a private temporary one.
 */
#include "hostlink/posix/sync_posix.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"
#include "hostlink/posix/sync_folder_posix.h"
#include "hostlink/sync/sync_paths.h"
#include "hostlink/sync/sync_plan.h"

namespace hostlink::posix {

namespace {

using sync::Action;
using sync::CallResult;
using sync::CallStatus;
using sync::Item;
using sync::ItemKind;
using sync::ItemState;
using sync::Manifest;
using sync::Record;
using sync::RunEnd;
using sync::Summary;

// mkdtemp demands the six X at the end and replaces them with characters that make the name
// unused.
constexpr const char* kVerifyScratchPattern = "hostlink-verify-XXXXXX";
constexpr const char* kRestoreScratchPattern = "hostlink-restore-XXXXXX";

// `seconds` uses the steady clock, as it only measures how long a run took and must not jump when
// the computer's time is set. `unix_time` uses the system clock, as it dates runs and set-aside
// names.
SyncHooks with_defaults(SyncHooks hooks) {
    if (!hooks.seconds)
        hooks.seconds = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!hooks.unix_time)
        hooks.unix_time = [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    if (!hooks.local_name) hooks.local_name = [](std::string_view name) { return names::to_local(name); };
    return hooks;
}

// A local file or folder that is not where its record says.
bool is_absent(const CallResult& r) { return r.sys_errno == ENOENT || r.sys_errno == ENOTDIR; }

CallResult stopped_by_caller() { return {CallStatus::Cancelled, 0, 0, 0, "stopped by the caller"}; }

// For results whose ends_run() is true: what is not a cancel is then the link's failure.
RunEnd end_for(const CallResult& r) {
    return r.status == CallStatus::Cancelled ? RunEnd::Cancelled : RunEnd::LinkFailed;
}

// What every run shares: the device, the options, the report and the summary.
class Run {
public:
    // The device may be null, for a verify of the stored files alone; backup and restore always
    // pass one.
    Run(sync::SyncDevice* device, const std::string& local_dir, const SyncOptions& options, const SyncHooks& hooks)
        : device_(device),
          folder_(local_dir),
          options_(options),
          hooks_(with_defaults(hooks)),
          started_(hooks_.seconds()) {}

protected:
    // Reports an item (verbose-only ones only when asked); false when the run must stop.
    bool report(const Action& a, ItemState state, const CallResult& failure = {}) {
        return deliver(item_of(a, state, failure), a.verbose_only);
    }

    Item item_of(const Action& a, ItemState state, const CallResult& failure) const {
        Item item;
        item.kind = a.kind;
        item.state = state;
        item.folder = a.record.folder;
        // The device name is given in full, the local path relative to the backup folder.
        item.device_name = names::join(device_folder_, a.record.device_path);
        item.local_path = a.record.local_path;
        item.size = a.record.size;
        item.dos_date = a.record.dos_date;
        item.dos_time = a.record.dos_time;
        item.attributes = a.record.attributes;
        item.failure = failure;
        return item;
    }

    bool deliver(const Item& item, bool verbose_only) {
        // Counted before the filter below, and failures pass that filter, so a quiet run still
        // shows and counts every one.
        if (item.state == ItemState::Failed) ++summary_.failed;
        if (verbose_only && item.state != ItemState::Failed && !options_.verbose) return true;
        // A report hook that returns false stops the run as a cancel does.
        if (hooks_.report && !hooks_.report(item)) {
            end(RunEnd::Cancelled, stopped_by_caller());
            return false;
        }
        return true;
    }

    bool report_problems(const std::vector<sync::TreeProblem>& problems) {
        // Entries the walk could not use count as failed items, so a run that met one is not
        // recorded as fully successful. A file among them is reported as New, since no plan has
        // compared it yet.
        for (const sync::TreeProblem& p : problems)
            if (!report({p.where.folder ? ItemKind::Folder : ItemKind::New, p.where}, ItemState::Failed, p.why))
                return false;
        return true;
    }

    // Whether the run may go on to its next call.
    bool may_go_on() {
        // Once ended, a run stays ended. Callers may therefore ignore the false that report
        // returns: the loop asks here before the next action.
        if (summary_.end != RunEnd::Completed) return false;
        if (device_ && device_->stop_requested()) end(RunEnd::Cancelled, {CallStatus::Cancelled, 0, 0, 0, "cancelled"});
        return summary_.end == RunEnd::Completed;
    }

    void end(RunEnd how, CallResult why) {
        // The first reason stands. A failure that follows from a cancel must not replace the
        // cancel in the summary.
        if (summary_.end != RunEnd::Completed) return;
        summary_.end = how;
        summary_.why = std::move(why);
    }

    // A device call's failure: ends the run for the link or a cancel, else reports the item.
    bool failed_call(const Action& a, const CallResult& r) {
        if (r.ends_run()) {
            end(end_for(r), r);
            return false;
        }
        return report(a, ItemState::Failed, r);
    }

    Summary finish() {
        summary_.seconds = hooks_.seconds() - started_;
        return summary_;
    }

    // A missing manifest ends a restore or a verify but not a backup, which passes false and
    // starts from an empty one with have_manifest_ still false. A damaged one ends all three, so
    // it is never overwritten as if there were none.
    bool load_manifest(bool required) {
        ManifestLoad load = folder_.load_manifest();
        if (load.damaged) {
            end(RunEnd::BadManifest, load.result);
        } else if (!load.result.ok()) {
            end(RunEnd::LocalFailed, load.result);
        } else if (load.manifest) {
            manifest_ = std::move(*load.manifest);
            have_manifest_ = true;
        } else if (required) {
            end(RunEnd::NoBackup,
                {CallStatus::PcFailed, 0, 0, 0, folder_.root() + ": no backup here (no " + sync::kManifestName + ")"});
        }
        return summary_.end == RunEnd::Completed;
    }

    // Lists the device folder; the run ends when it cannot be listed at all.
    bool walk(sync::DeviceTree& tree) {
        sync::TreeWalk w = sync::walk_device_tree(*device_, device_folder_, hooks_.local_name);
        // Reported even when the walk broke off, so that what was found before is not lost.
        if (!report_problems(w.problems)) return false;
        if (!w.ended.ok()) {
            // If the link still works, the folder itself could not be listed, which gets its own
            // end code.
            end(w.ended.ends_run() ? end_for(w.ended) : RunEnd::DeviceFolder, w.ended);
            return false;
        }
        tree = std::move(w.tree);
        return true;
    }

    // A folder of this user's outside the backup folder, which restore and verify never write.
    bool open_private_scratch(const char* pattern_name) {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / pattern_name).string();
        // mkdtemp writes the final name into the pattern's own characters and creates the folder
        // for this user alone.
        if (ec || ::mkdtemp(pattern.data()) == nullptr) {
            end(RunEnd::LocalFailed, pc_failure(ec ? "the temporary folder" : pattern, ec ? ec.value() : errno));
            return false;
        }
        scratch_ = pattern;
        return true;
    }

    // rmdir needs an empty folder, which is why each user of the scratch folder deletes its file
    // after every item.
    void drop_private_scratch() { ::rmdir(scratch_.c_str()); }

    sync::SyncDevice* device_;
    BackupFolder folder_;
    const SyncOptions options_;
    // Must stay declared before started_, whose initial value comes from calling hooks_.seconds();
    // members are initialised in the order of declaration.
    const SyncHooks hooks_;
    const double started_;
    Summary summary_;
    Manifest manifest_;
    bool have_manifest_ = false;
    std::string device_folder_;
    std::string scratch_;  // open_private_scratch's
};

// ---- backup

class BackupRun : public Run {
public:
    BackupRun(sync::SyncDevice& device, const std::string& local_dir, std::string_view device_folder,
              const SyncOptions& options, const SyncHooks& hooks)
        : Run(&device, local_dir, options, hooks) {
        device_folder_ = sync::absolute_device_folder(device_folder);
    }

    Summary run() {
        const std::string started = sync::utc_text(hooks_.unix_time());
        // The order matters. The folder is held before the manifest is read, so no other backup
        // can change it afterwards, and the scratch folder is emptied only once the folder is
        // known to be ours and to belong to this device folder.
        if (!claim_folder() || !load_manifest(false) || !same_folder() || !open_scratch()) return finish();
        sync::DeviceTree tree;
        if (walk(tree)) {
            // The plan is made in full before the first action, from the manifest and the copies
            // as they stood then; actions that change the manifest do not alter it.
            for (const Action& a : sync::plan_backup(tree, manifest_, whole_copies(), options_.delete_gone)) {
                if (!may_go_on()) break;
                take(a);
            }
        }
        if (!options_.dry_run) {
            // Also done after a cancel or a lost link, so the manifest shows that a run took place
            // and was not complete.
            record_run(started);
            folder_.drop_scratch();
        }
        return finish();
    }

private:
    // A first backup adopts the device folder asked for. Later ones must name the same, or the
    // files of one folder would be compared with the records of another.
    bool same_folder() {
        if (!have_manifest_) {
            manifest_.device_folder = device_folder_;
        } else if (!names::same_name(manifest_.device_folder, device_folder_)) {
            end(RunEnd::WrongFolder, {CallStatus::PcFailed, 0, 0, 0,
                                      folder_.root() + ": holds a backup of another device folder (" +
                                          hooks_.local_name(manifest_.device_folder) + ")"});
        }
        return summary_.end == RunEnd::Completed;
    }

    // The backup folder, made if missing and held for this run (read only in a dry run).
    bool claim_folder() {
        // A dry run neither makes nor locks anything, so it works beside a running backup.
        if (options_.dry_run) return true;
        CallResult r = folder_.make_root();
        if (r.ok()) r = folder_.hold();
        if (!r.ok()) end(RunEnd::LocalFailed, r);
        return r.ok();
    }

    bool open_scratch() {
        if (options_.dry_run) return true;
        const CallResult r = folder_.open_scratch();
        if (!r.ok()) end(RunEnd::LocalFailed, r);
        return r.ok();
    }

    // Every copy is checked against its record on every run, so that one
    // damaged or removed here is fetched again.
    std::set<std::string> whole_copies() const {
        // Holds local paths. Without the content option a copy is judged by kind, size and date;
        // with it every file is read and hashed, which takes far longer.
        std::set<std::string> whole;
        for (const auto& [key, record] : manifest_.records)
            if (folder_.holds_whole(record, options_.content)) whole.insert(record.local_path);
        return whole;
    }

    // The kinds that bring bytes over from the device, counted in a dry run as if they had been
    // copied.
    static bool copies(ItemKind kind) {
        return kind == ItemKind::New || kind == ItemKind::Changed || kind == ItemKind::Repaired;
    }

    // A dry run reports each action as planned and touches nothing. Otherwise each kind goes to a
    // handler that does its own reporting; kinds without one, which need no file work, end in
    // note.
    void take(const Action& a) {
        if (options_.dry_run) {
            if (copies(a.kind)) count_copy(a.record.size);
            report(a, ItemState::Planned);
            return;
        }
        switch (a.kind) {
            case ItemKind::Folder: return make_folder(a);
            case ItemKind::New:
            case ItemKind::Changed:
            case ItemKind::Repaired: return fetch(a);
            case ItemKind::Deleted: return remove(a);
            case ItemKind::Renamed: return rename(a);
            case ItemKind::Replaced: return set_aside(a);
            default: return note(a);
        }
    }

    void count_copy(std::uint64_t bytes) {
        ++summary_.files;
        summary_.bytes += bytes;
    }

    // Unchanged and kept: only the manifest may learn something (a file kept, or back).
    void note(const Action& a) {
        sync::Record* held = sync::find_record(manifest_, a.record.device_path);
        // Saved only when the flag changes, or a run over unchanged files would rewrite the whole
        // manifest for each of them.
        if (held && held->kept != a.record.kept) {
            held->kept = a.record.kept;
            if (!save()) return;
        }
        report(a, ItemState::Done);
    }

    void make_folder(const Action& a) {
        if (!clear_way(a)) return;
        const CallResult r = folder_.make_folders(a.record.local_path);
        if (!r.ok()) {
            report(a, ItemState::Failed, r);
            return;
        }
        // Recorded only after the folder exists, so that a crash in between leaves an unrecorded
        // folder and not a record of nothing.
        sync::put_record(manifest_, a.record);
        if (save()) report(a, ItemState::Done);
    }

    // The local copy takes the device's new name; the manifest follows in one save.
    void rename(const Action& a) {
        // Two device names can share one local path; then only the record changes.
        if (a.previous.local_path != a.record.local_path) {
            const CallResult r = folder_.move(a.previous.local_path, a.record.local_path);
            if (!r.ok() && !is_absent(r)) {  // nothing there: the copy is fetched again
                report(a, ItemState::Failed, r);
                return;
            }
        }
        sync::rename_record(manifest_, a.previous, a.record);
        if (save()) report(a, ItemState::Done);
    }

    // Something of the other kind where the action puts a file or a folder,
    // that the manifest does not know of (it would block every later run):
    // set aside as a replaced copy is, never removed.
    bool clear_way(const Action& a) {
        // True when nothing is in the way, which includes an older copy of the right kind: install
        // replaces that by itself.
        if (!folder_.holds_other_kind(a.record.local_path, a.record.folder)) return true;
        std::string where;
        const CallResult r = folder_.set_aside(a.record.local_path, hooks_.unix_time(), where);
        Action moved{ItemKind::Replaced, a.record};
        moved.record.local_path = where;
        // What was moved is of the other kind: where a folder is wanted and a file lies, the
        // report speaks of a file.
        moved.record.folder = !a.record.folder;
        if (!r.ok()) {
            report(a, ItemState::Failed, r);
            return false;
        }
        return report(moved, ItemState::Done);
    }

    // Out of the way of the device's new file or folder of its name, and out
    // of the manifest with whatever it held; a copy that is not there goes quietly.
    void set_aside(const Action& a) {
        std::string where;
        const CallResult r = folder_.set_aside(a.record.local_path, hooks_.unix_time(), where);
        if (!r.ok() && !is_absent(r)) {
            report(a, ItemState::Failed, r);
            return;
        }
        // Takes out the record and those below it, since after the move none of these paths lead
        // to a copy.
        sync::take_out_tree(manifest_, a.record.device_path);
        if (!save()) return;
        Action moved = a;
        // If there was nothing to move, no new name exists, so the old path is shown, and only to
        // those who asked for verbose output.
        moved.record.local_path = r.ok() ? where : a.record.local_path;
        moved.verbose_only = !r.ok();
        report(moved, ItemState::Done);
    }

    void fetch(const Action& a) {
        const std::string scratch = folder_.scratch_file();
        ::unlink(scratch.c_str());  // what a failed install left
        if (!clear_way(a)) return;
        // Folders come before the download, so a local obstacle is found without spending a
        // transfer.
        CallResult r = folder_.make_folders(parent_of(a.record.local_path));
        if (r.ok()) r = device_->download(names::join(device_folder_, a.record.device_path), scratch);
        if (!r.ok()) {
            failed_call(a, r);
            return;
        }
        // A copy of the planned record, because size and digest are to describe the bytes received
        // and not the device's listing.
        Record stored = a.record;
        r = keep_fetched(scratch, stored);
        if (!r.ok()) {
            ::unlink(scratch.c_str());
            report(a, ItemState::Failed, r);
            return;
        }
        // Out of the manifest before the old copy is replaced, in again once the new one is in place.
        if (sync::erase_record(manifest_, stored.device_path) && !save()) return;
        r = folder_.install(scratch, stored.local_path);
        if (!r.ok()) {
            // The record is already out of the saved manifest, so a failed install leaves a file
            // without a record, never a record that does not match its file.
            report(a, ItemState::Failed, r);
            return;
        }
        // Now the file is in place whole and may be named. It is counted only after the save, so
        // the totals cover recorded copies.
        sync::put_record(manifest_, stored);
        if (!save()) return;
        count_copy(stored.size);
        report({a.kind, stored, a.verbose_only}, ItemState::Done);
    }

    // Dates and hashes a fetched file; the record learns what was stored.
    static CallResult keep_fetched(const std::string& scratch, Record& record) {
        FileHash hash;
        CallResult r = set_file_date(scratch, record.dos_date, record.dos_time);
        if (r.ok()) r = hash_file(scratch, hash);
        // Filled in on failure too; fetch then throws the record away with the scratch file.
        record.size = hash.size;
        record.sha256 = hash.sha256;
        record.kept = false;
        return r;
    }

    void remove(const Action& a) {
        // Record first, file second: a crash in between leaves a file too many, whereas the other
        // order would leave a record without its file. If the removal fails, the item is reported
        // and the record stays out.
        sync::erase_record(manifest_, a.record.device_path);
        if (!save()) return;
        const CallResult r =
            a.record.folder ? folder_.remove_folder(a.record.local_path) : folder_.remove_file(a.record.local_path);
        report(a, r.ok() ? ItemState::Done : ItemState::Failed, r);
    }

    // The manifest must stay true: a run that cannot write it stops.
    bool save() {
        const CallResult r = folder_.save_manifest(manifest_);
        if (!r.ok()) end(RunEnd::LocalFailed, r);
        // Stays true after one success, so that record_run knows a manifest exists even on a first
        // run.
        saved_ = saved_ || r.ok();
        return r.ok();
    }

    // A first run that copied nothing leaves no manifest behind.
    void record_run(const std::string& started) {
        // After a local failure the folder may not be ours, or the manifest could not be written,
        // so it is left alone.
        if (summary_.end == RunEnd::LocalFailed || (!have_manifest_ && !saved_)) return;
        // The last value is true only for a run that reached its end with no failed item; a
        // cancelled run is recorded with false.
        sync::add_run(manifest_, {device_folder_, started, sync::utc_text(hooks_.unix_time()),
                                  summary_.end == RunEnd::Completed && summary_.failed == 0});
        folder_.save_manifest(manifest_);
    }

    // "docs/a/x.txt" gives "docs/a". "x.txt" gives an empty string, which make_folders takes as
    // the backup folder itself.
    static std::string parent_of(const std::string& local_path) {
        const auto cut = local_path.rfind('/');
        return cut == std::string::npos ? std::string() : local_path.substr(0, cut);
    }

    bool saved_ = false;
};

// ---- restore

class RestoreRun : public Run {
public:
    RestoreRun(sync::SyncDevice& device, const std::string& local_dir, const std::optional<std::string>& device_folder,
               const SyncOptions& options, const SyncHooks& hooks)
        : Run(&device, local_dir, options, hooks), asked_folder_(device_folder) {}

    Summary run() {
        if (!load_manifest(true)) return finish();
        // Needs the manifest loaded first, since without a folder asked for it goes back to where
        // the backup came from.
        device_folder_ = sync::absolute_device_folder(asked_folder_ ? *asked_folder_ : manifest_.device_folder);
        bool folder_exists = true;
        if (!reach_device_folder(folder_exists)) return finish();
        sync::DeviceTree tree;
        // A folder that was missing has nothing to list, so the tree stays empty and the plan
        // treats the device as bare. That also lets a dry run plan for a folder it has not made.
        if (folder_exists && !walk(tree)) return finish();
        if (!options_.dry_run && !open_private_scratch(kRestoreScratchPattern)) return finish();
        for (const Action& a : sync::plan_restore(manifest_, tree, options_.delete_gone)) {
            if (!may_go_on()) break;
            take(a);
        }
        if (!options_.dry_run) drop_private_scratch();
        return finish();
    }

private:
    // Makes the device folder and every folder above it that is missing,
    // finding out from listings which are (a status word says nothing here).
    bool reach_device_folder(bool& exists) {
        // Goes down from the root. For a folder B in A it lists the root for A, then A for B. Once
        // one part is missing `exists` stays false, and the rest are made without a listing, since
        // nothing can lie below a new folder.
        std::string above(1, names::kSeparator);
        std::string shown;  // the same in local characters, for the report
        for (const std::string& part : names::split(device_folder_)) {
            const std::string folder = names::join(above, part);
            shown += sync::kLocalSeparator + hooks_.local_name(part);
            if (exists && !find_folder(above, part, shown, exists)) return false;
            if (!exists && !make_device_folder(folder, shown)) return false;
            above = folder;
        }
        return true;
    }

    bool find_folder(const std::string& above, const std::string& name, const std::string& shown, bool& exists) {
        std::vector<sync::DeviceEntry> entries;
        const CallResult r = device_->list(above, entries);
        if (!r.ok()) {
            end(r.ends_run() ? end_for(r) : RunEnd::DeviceFolder, r);
            return false;
        }
        exists = false;
        // Compared with same_name, as the device compares names, not byte by byte. A file of that
        // name ends the run, because no folder can be made there and nothing could be restored.
        for (const sync::DeviceEntry& e : entries) {
            if (!names::same_name(e.name, name)) continue;
            if (!e.is_folder()) {
                end(RunEnd::DeviceFolder,
                    {CallStatus::PcFailed, 0, 0, 0, "the device has a file where the folder " + shown + " should be"});
                return false;
            }
            exists = true;
        }
        return true;
    }

    // The folders of the device folder itself are named from the device's root.
    bool make_device_folder(const std::string& folder, const std::string& shown) {
        // Filled by hand because item_of would put device_folder_ in front of a name that is
        // already complete.
        Item item;
        item.kind = ItemKind::Folder;
        item.folder = true;
        item.device_name = folder;
        item.local_path = shown;
        if (options_.dry_run) {
            item.state = ItemState::Planned;
            return deliver(item, false);
        }
        const CallResult r = device_->make_folder(folder);
        if (!r.ok()) {
            end(r.ends_run() ? end_for(r) : RunEnd::DeviceFolder, r);
            return false;
        }
        return deliver(item, false);
    }

    void take(const Action& a) {
        if (options_.dry_run) {
            // The same kinds that send transfers, so a dry run's totals match what a real run
            // would attempt.
            if (a.kind == ItemKind::New || a.kind == ItemKind::Changed) count_copy(a.record.size);
            report(a, ItemState::Planned);
            return;
        }
        const std::string name = names::join(device_folder_, a.record.device_path);
        switch (a.kind) {
            case ItemKind::Folder: return done_or_failed(a, device_->make_folder(name));
            case ItemKind::New:
            case ItemKind::Changed: return send(a, name);
            case ItemKind::Deleted:
                return done_or_failed(a, a.record.folder ? device_->remove_folder(name) : device_->remove_file(name));
            default: report(a, ItemState::Done);
        }
    }

    // For calls where the device's answer is the whole result. failed_call decides whether a
    // failure costs this item or the run.
    void done_or_failed(const Action& a, const CallResult& r) {
        if (r.ok())
            report(a, ItemState::Done);
        else
            failed_call(a, r);
    }

    // Sends a stored file only when it is still what the backup stored: what
    // is sent is a private copy, made while its SHA-256 is checked, so that a
    // change to the stored file after the check cannot reach the device.
    void send(const Action& a, const std::string& name) {
        const std::string path = folder_.path_of(a.record.local_path);
        const std::string copy = scratch_ + "/file";
        FileHash hash;
        // Every item uses the same copy name and copy_hashed refuses an existing file, so the copy
        // is deleted below whatever the outcome.
        CallResult r = copy_hashed(path, copy, hash);
        // A stored file that was changed or damaged fails here as a single item, before any byte
        // is sent, and the run goes on.
        if (r.ok() && (hash.sha256 != a.record.sha256 || hash.size != a.record.size))
            r = {CallStatus::PcFailed, 0, 0, 0, path + ": not the file the backup stored (its SHA-256 differs)"};
        if (r.ok()) r = device_->upload(copy, name, {a.record.dos_date, a.record.dos_time, a.record.attributes});
        ::unlink(copy.c_str());
        if (!r.ok()) {
            failed_call(a, r);
            return;
        }
        count_copy(a.record.size);
        report(a, ItemState::Done);
    }

    void count_copy(std::uint64_t bytes) {
        ++summary_.files;
        summary_.bytes += bytes;
    }

    // Empty means the device folder named in the manifest.
    const std::optional<std::string> asked_folder_;
};

// ---- verify

class VerifyRun : public Run {
public:
    VerifyRun(sync::SyncDevice* device, const std::string& local_dir, const SyncOptions& options,
              const SyncHooks& hooks)
        : Run(device, local_dir, options, hooks) {}

    Summary run() {
        if (!load_manifest(true)) return finish();
        // Always the folder the backup was taken from; a verify cannot be pointed at another.
        device_folder_ = manifest_.device_folder;
        check_stored();
        // The stored files are checked first and need no device, so their result is reported even
        // if the link then fails.
        if (device_ && may_go_on()) check_device();
        return finish();
    }

private:
    void found(const Action& a) {
        // A difference is a finding and not a failure: the check itself worked, so the state is
        // Done and `failed` is not raised.
        ++summary_.differences;
        report(a, ItemState::Done);
    }

    // Every file of the manifest against what the backup folder holds.
    void check_stored() {
        for (const auto& [path, record] : manifest_.records) {
            if (!may_go_on()) return;
            // A file where a folder is recorded, or the other way round, counts as missing too,
            // since holds asks for the right kind.
            if (!folder_.holds(record)) {
                found({ItemKind::Missing, record});
                continue;
            }
            // A folder has no content of its own to check; being there is enough.
            if (record.folder) {
                report({ItemKind::Unchanged, record, true}, ItemState::Done);
                continue;
            }
            ++summary_.files;
            FileHash hash;
            const CallResult r = hash_file(folder_.path_of(record.local_path), hash);
            // A file that cannot be read is a failed check, not a proven difference, though both
            // carry the kind Damaged.
            if (!r.ok())
                report({ItemKind::Damaged, record}, ItemState::Failed, r);
            else if (hash.sha256 != record.sha256 || hash.size != record.size)
                found({ItemKind::Damaged, record});
            else
                report({ItemKind::Unchanged, record, true}, ItemState::Done);
        }
    }

    // The manifest against the device's listing, and with content its bytes.
    void check_device() {
        sync::DeviceTree tree;
        if (!walk(tree)) return;
        // In a dry run no content is fetched: files whose listing matches are reported as planned,
        // and no temporary folder is needed.
        const bool fetch = options_.content && !options_.dry_run;
        if (fetch && !open_private_scratch(kVerifyScratchPattern)) return;
        for (const Action& a : sync::plan_device_check(manifest_, tree)) {
            if (!may_go_on()) break;
            // An entry that already differs by its listing is reported at once. Only files that
            // look unchanged are worth a download, to find a change that size and date do not
            // show.
            if (a.kind != ItemKind::Unchanged)
                found(a);
            else if (options_.content && !a.record.folder)
                compare_content(a, fetch);
            else
                report(a, ItemState::Done);
        }
        if (fetch) drop_private_scratch();
    }

    void compare_content(const Action& a, bool fetch) {
        if (!fetch) {
            report(a, ItemState::Planned);
            return;
        }
        // One name for all items. The file is removed right after hashing, even on failure, so the
        // next download and the final rmdir find the place empty.
        const std::string file = scratch_ + "/file";
        CallResult r = device_->download(names::join(device_folder_, a.record.device_path), file);
        FileHash hash;
        if (r.ok()) r = hash_file(file, hash);
        ::unlink(file.c_str());
        if (!r.ok()) {
            failed_call(a, r);
            return;
        }
        // Counts the bytes received for the comparison; stored files read in check_stored add to
        // `files` but not to `bytes`.
        summary_.bytes += hash.size;
        if (hash.sha256 != a.record.sha256)
            found({ItemKind::Differs, a.record});
        else
            report(a, ItemState::Done);
    }
};

}  // namespace

Summary run_backup(sync::SyncDevice& device, const std::string& local_dir, std::string_view device_folder,
                   const SyncOptions& options, const SyncHooks& hooks) {
    // The run object lives only for this statement, so the hold on the backup folder is let go as
    // soon as the summary is made.
    return BackupRun(device, local_dir, device_folder, options, hooks).run();
}

Summary run_restore(sync::SyncDevice& device, const std::string& local_dir,
                    const std::optional<std::string>& device_folder, const SyncOptions& options,
                    const SyncHooks& hooks) {
    return RestoreRun(device, local_dir, device_folder, options, hooks).run();
}

Summary run_verify(sync::SyncDevice* device, const std::string& local_dir, const SyncOptions& options,
                   const SyncHooks& hooks) {
    return VerifyRun(device, local_dir, options, hooks).run();
}

}  // namespace hostlink::posix
