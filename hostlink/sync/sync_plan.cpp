#include "hostlink/sync/sync_plan.h"

#include <algorithm>
#include <map>

#include "hostlink/command/device_path.h"
#include "hostlink/protocol/device_facts.h"
#include "hostlink/sync/sync_paths.h"

namespace hostlink::sync {

namespace {

// The records of a tree, by the name the device knows them by.
std::map<std::string, const Record*> by_folded_path(const std::vector<Record>& nodes) {
    std::map<std::string, const Record*> index;
    // Of two paths that fold alike, emplace keeps the first. The index points into nodes, which
    // must outlive it unchanged.
    for (const Record& r : nodes) index.emplace(names::fold_case(r.device_path), &r);
    return index;
}

const Record* find(const std::map<std::string, const Record*>& index, const std::string& device_path) {
    const auto it = index.find(names::fold_case(device_path));
    return it == index.end() ? nullptr : it->second;
}

bool under_unlisted(const DeviceTree& device, const std::string& device_path) {
    return std::any_of(device.unlisted.begin(), device.unlisted.end(), [&](const std::string& folder) {
        return is_beneath(names::fold_case(folder), names::fold_case(device_path));
    });
}

// Removals go deepest first, so that a folder is empty when its turn comes.
void append_deepest_first(std::vector<Action>& plan, std::vector<Action> removals) {
    // In descending order a path comes before its own prefix: "\LOGS\A" goes before "\LOGS".
    std::sort(removals.begin(), removals.end(),
              [](const Action& a, const Action& b) { return a.record.device_path > b.record.device_path; });
    plan.insert(plan.end(), removals.begin(), removals.end());
}

Action unchanged(Record r) {
    // A kept file that is back on the device with the same size and date loses its mark here.
    r.kept = false;
    return {ItemKind::Unchanged, std::move(r), true};
}

Action copy_action(const Record& node, const Record& was, bool whole) {
    if (node.folder) return whole ? unchanged(was) : Action{ItemKind::Folder, node};
    if (differs(node, was)) return {ItemKind::Changed, node};
    if (!whole) return {ItemKind::Repaired, node};
    return unchanged(was);
}

Action gone_action(const Record& record, bool delete_gone) {
    if (delete_gone) return {ItemKind::Deleted, record};
    Record kept = record;
    kept.kept = true;
    // The third value is the old mark: false on the first run that misses the file, so the user
    // hears of it, and true on later ones.
    return {ItemKind::Kept, kept, record.kept};
}

Action restore_action(const Record& record, const Record* node) {
    if (record.folder) return node && node->folder ? unchanged(record) : Action{ItemKind::Folder, record};
    if (!node) return {ItemKind::New, record};
    if (node->folder || differs(record, *node)) return {ItemKind::Changed, record};
    return unchanged(record);
}

Action check_action(const Record& record, const Record* node) {
    if (!node) return {ItemKind::Gone, record};
    // Changed carries the device's record, to show what is there now; Gone can only carry the
    // manifest's.
    if (node->folder != record.folder || (!record.folder && differs(record, *node))) return {ItemKind::Changed, *node};
    return unchanged(record);
}

// Goes through the device's tree in order, keeping its own copy of the
// manifest as the actions planned so far will leave it: a folder renamed
// renames what it holds, a folder replaced takes what it held with it.
class BackupPlanner {
public:
    BackupPlanner(const DeviceTree& device, const Manifest& manifest, const std::set<std::string>& stored,
                  bool delete_gone)
        : device_(device), manifest_(manifest), delete_gone_(delete_gone) {
        for (const auto& [key, record] : manifest.records)
            if (stored.contains(record.local_path)) whole_.insert(key);
    }

    std::vector<Action> plan() {
        for (const Record& node : device_.nodes) take(node);
        std::vector<Action> gone;
        for (const auto& [key, record] : manifest_.records)
            if (!listed_.contains(key) && !under_unlisted(device_, record.device_path))
                gone.push_back(gone_action(record, delete_gone_));
        append_deepest_first(plan_, std::move(gone));
        return std::move(plan_);
    }

private:
    void take(const Record& node) {
        const std::string key = record_key(node.device_path);
        listed_.insert(key);
        const Record* was = find_record(manifest_, node.device_path);
        if (was && was->folder != node.folder) {
            replace(*was);
            was = nullptr;
        }
        if (!was) {
            plan_.push_back({node.folder ? ItemKind::Folder : ItemKind::New, node});
            return;
        }
        if (was->device_path != node.device_path || was->local_path != node.local_path) was = &rename(*was, node);
        plan_.push_back(copy_action(node, *was, whole_.contains(key)));
    }

    // The stored file or folder leaves for the device's new one of the other
    // kind, with whatever the folder held: deleted when asked, else set aside.
    void replace(const Record& was) {
        std::vector<Record> tree = take_out_tree(manifest_, was.device_path);
        if (!delete_gone_) {
            plan_.push_back({ItemKind::Replaced, tree.front()});
            return;
        }
        std::vector<Action> removals;
        for (Record& r : tree) removals.push_back({ItemKind::Deleted, std::move(r)});
        append_deepest_first(plan_, std::move(removals));
    }

    const Record& rename(const Record& was, const Record& node) {
        Record renamed = was;
        renamed.device_path = node.device_path;
        renamed.local_path = node.local_path;
        Action a{ItemKind::Renamed, renamed};
        a.previous = was;
        rename_record(manifest_, was, renamed);
        plan_.push_back(std::move(a));
        return *find_record(manifest_, node.device_path);
    }

    const DeviceTree& device_;
    Manifest manifest_;
    const bool delete_gone_;
    std::set<std::string> whole_;   // record keys
    std::set<std::string> listed_;  // record keys
    std::vector<Action> plan_;
};

}  // namespace

std::int64_t dos_seconds(std::uint16_t dos_date, std::uint16_t dos_time) {
    const DosDateTime t = split_dos_date_time(dos_date, dos_time);
    const std::int64_t days = days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

bool differs(const Record& a, const Record& b) {
    // Both times are even, so a gap of 2 seconds is still the same date and 4 is the first that
    // counts, in either direction.
    const std::int64_t apart = dos_seconds(a.dos_date, a.dos_time) - dos_seconds(b.dos_date, b.dos_time);
    return a.size != b.size || apart > kDateWindowSeconds || -apart > kDateWindowSeconds;
}

std::vector<Action> plan_backup(const DeviceTree& device, const Manifest& manifest, const std::set<std::string>& stored,
                                bool delete_gone) {
    return BackupPlanner(device, manifest, stored, delete_gone).plan();
}

std::vector<Action> plan_restore(const Manifest& manifest, const DeviceTree& device, bool delete_extra) {
    const auto on_device = by_folded_path(device.nodes);
    std::vector<Action> plan;
    std::set<std::string> held;
    for (const auto& [path, record] : manifest.records) {
        held.insert(names::fold_case(path));  // a kept file is not sent, nor deleted where the device has it again
        if (!record.kept) plan.push_back(restore_action(record, find(on_device, path)));
    }
    if (!delete_extra) return plan;
    std::vector<Action> extra;
    // An unlisted folder is spared, since what it holds is not known.
    for (const Record& node : device.nodes)
        if (!held.contains(names::fold_case(node.device_path)) && !device.unlisted.contains(node.device_path))
            extra.push_back({ItemKind::Deleted, node});
    append_deepest_first(plan, std::move(extra));
    return plan;
}

std::vector<Action> plan_device_check(const Manifest& manifest, const DeviceTree& device) {
    const auto on_device = by_folded_path(device.nodes);
    std::vector<Action> plan;
    std::set<std::string> known;
    for (const auto& [path, record] : manifest.records) {
        // Skipped before known is filled, so a kept file that the device has again is reported as
        // New.
        if (record.kept) continue;
        known.insert(names::fold_case(path));
        if (!under_unlisted(device, path)) plan.push_back(check_action(record, find(on_device, path)));
    }
    for (const Record& node : device.nodes)
        if (!known.contains(names::fold_case(node.device_path))) plan.push_back({ItemKind::New, node});
    return plan;
}

}  // namespace hostlink::sync
