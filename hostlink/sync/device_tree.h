// The device's files and folders under the folder a backup names, listed
// folder by folder before anything is copied.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostlink/sync/manifest.h"
#include "hostlink/sync/sync_device.h"

namespace hostlink::sync {

// A device name (one component) as a local file name. Lossless and never
// "." or ".." for a usable name.
using LocalNamer = std::function<std::string(std::string_view device_name)>;

struct DeviceTree {
    std::vector<Record> nodes;       // a folder before its contents; no sha256
    std::set<std::string> unlisted;  // folders whose listing failed: nothing under them is known
};

// Something of the tree that could not be taken: a folder the device would
// not list, or a name that cannot be a local file.
struct TreeProblem {
    Record where;
    CallResult why;
};

struct TreeWalk {
    DeviceTree tree;
    std::vector<TreeProblem> problems;
    CallResult ended;  // not ok: the walk stopped (the link, a cancel, or the folder itself unreadable)
};

TreeWalk walk_device_tree(SyncDevice& device, std::string_view device_folder, const LocalNamer& local_name);

}  // namespace hostlink::sync
