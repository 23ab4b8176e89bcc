/*
 * Walks a device folder depth first and gathers a record for each usable entry, with a list of
 * what had to be left out. take() goes through one folder's entries and calls descend() for each
 * subfolder, which lists it and calls take() again. Both write to the one TreeWalk in the Walker,
 * and its `ended` result is the shared stop signal: once it is not ok, the loops at all levels
 * return. A name or a subfolder that fails costs only itself, while a failed listing of the top
 * folder ends the walk.
 */
#include "hostlink/sync/device_tree.h"

#include <algorithm>

#include "hostlink/command/device_path.h"
#include "hostlink/sync/sync_paths.h"

namespace hostlink::sync {

namespace {

// A device path holds at most 126 bytes, so at most 63 folders deep; a
// deeper listing is a device that lists a folder inside itself.
constexpr std::size_t kMaxFolderDepth = 64;

// One component, inside its folder, and none of the backup's own names.
bool is_local_name(const std::string& name) {
    // The separator is tested apart because a name such as "a/b" could lie inside the folder and
    // still be two components.
    return name.find(kLocalSeparator) == std::string::npos && is_inside_path(name) &&
           !name.starts_with(kReservedPrefix);
}

// Good for one run(), which moves the result out. The device and the namer are held by reference
// and must outlive it.
class Walker {
public:
    Walker(SyncDevice& device, std::string_view device_folder, const LocalNamer& local_name)
        : device_(device), top_(device_folder), local_name_(local_name) {}

    TreeWalk run() {
        std::vector<DeviceEntry> entries;
        walk_.ended = list(top_, entries);
        if (walk_.ended.ok()) take(Record{}, entries, 0);
        return std::move(walk_);
    }

private:
    CallResult list(const std::string& folder, std::vector<DeviceEntry>& entries) {
        // Asked before each listing, so a stop request takes effect between two folders, not
        // within one.
        if (device_.stop_requested()) return {CallStatus::Cancelled, 0, 0, 0, "cancelled"};
        entries.clear();
        CallResult r = device_.list(folder, entries);
        // Sorting makes the order of the tree independent of the order in which the device lists
        // its entries.
        std::sort(entries.begin(), entries.end(),
                  [](const DeviceEntry& a, const DeviceEntry& b) { return a.name < b.name; });
        return r;
    }

    // Takes the entries of one folder (parent: its record; empty at the top).
    void take(const Record& parent, const std::vector<DeviceEntry>& entries, std::size_t depth) {
        for (const DeviceEntry& e : entries) {
            if (!walk_.ended.ok()) return;
            if (e.name == "." || e.name == "..") continue;  // a real device may list them
            Record r = record_of(parent, e);
            // An empty local_path is how record_of() says that the name did not pass.
            if (!is_usable_name(e.name) || r.local_path.empty()) {
                r.local_path = join_local(parent.local_path, local_name_(e.name));  // to name it in the report
                walk_.problems.push_back({r, {CallStatus::PcFailed, 0, 0, 0, "a name that cannot be a local name"}});
                continue;
            }
            // Stored before the descent, which is what puts a folder ahead of its contents.
            walk_.tree.nodes.push_back(r);
            if (r.folder) descend(r, depth + 1);
        }
    }

    void descend(const Record& folder, std::size_t depth) {
        // Entries of the top folder are taken at depth 0 and its subfolders listed at depth 1, so
        // depth 64 is still listed and 65 is not.
        if (depth > kMaxFolderDepth) {
            walk_.tree.unlisted.insert(folder.device_path);
            walk_.problems.push_back({folder, {CallStatus::PcFailed, 0, 0, 0, "folders nested too deep"}});
            return;
        }
        std::vector<DeviceEntry> entries;
        const CallResult r = list(names::join(top_, folder.device_path), entries);
        if (r.ends_run()) {
            walk_.ended = r;
        } else if (!r.ok()) {
            // The folder's own record stays in nodes; this mark tells a folder with unknown
            // contents from an empty one.
            walk_.tree.unlisted.insert(folder.device_path);
            walk_.problems.push_back({folder, r});
        } else {
            take(folder, entries, depth);
        }
    }

    Record record_of(const Record& parent, const DeviceEntry& e) const {
        Record r;
        r.device_path = names::join(parent.device_path, e.name);
        // The namer's promises cover usable names only, so others get an empty name, which leaves
        // local_path empty.
        const std::string local = is_usable_name(e.name) ? local_name_(e.name) : std::string();
        if (is_local_name(local)) r.local_path = join_local(parent.local_path, local);
        r.folder = e.is_folder();
        r.size = r.folder ? 0 : e.size;
        r.dos_date = e.dos_date;
        r.dos_time = e.dos_time;
        r.attributes = e.attributes;
        return r;
    }

    SyncDevice& device_;
    const std::string top_;
    const LocalNamer& local_name_;
    TreeWalk walk_;
};

}  // namespace

TreeWalk walk_device_tree(SyncDevice& device, std::string_view device_folder, const LocalNamer& local_name) {
    return Walker(device, device_folder, local_name).run();
}

}  // namespace hostlink::sync
