// Which file goes where for get and put, decided from names alone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostlink::cli {

struct FileMove {
    std::string from;
    std::string to;
};

struct Plan {
    std::vector<FileMove> moves;
    std::string error;  // a usage error; moves is empty then
};

// get DEVICE-FILE... [-o PATH | -d DIR]: device paths as typed (UTF-8, '/'
// or '\' between folders); the moves come from the device's bytes. Each file
// lands under its own name, in UTF-8, in DIR (or the current folder), or at
// PATH (one file only; an existing folder there takes the file under its
// name). A name the device cannot hold is refused, and so is "." or "..".
Plan plan_downloads(const std::vector<std::string>& device_files, const std::string& output_path,
                    const std::string& output_dir, const std::function<bool(const std::string&)>& is_local_dir);
// Where get puts one device file or folder whose last component is local_name (in UTF-8).
std::string download_target(const std::string& local_name, const std::string& output_path,
                            const std::string& output_dir, const std::function<bool(const std::string&)>& is_local_dir);

// One file or folder of a get or put of several, in the order they go: a folder comes right
// before what it holds.
struct PlannedMove {
    std::string from;
    std::string to;
    bool folder = false;
    int depth = 0;        // 0: named on the command line; what a folder holds is one deeper
    std::string refusal;  // why it does not go ("" it goes); a refused folder takes what it holds along
    std::optional<std::size_t> overwrites;  // the earlier move whose target this one would overwrite
    bool repeated = false;                  // the same source to the same target again: it goes once
};
// Same-target checks before anything goes, as cp will not overwrite a file it has just made:
// a move whose target (by target_key) an earlier one takes is marked with that one, unless both
// are folders (they merge) or it is the same source (by source_key) again, which is repeated.
// What a refused or repeated folder holds is left out of the comparison.
using NameKey = std::function<std::string(const std::string&)>;
void mark_collisions(std::vector<PlannedMove>& moves, const NameKey& target_key, const NameKey& source_key);
// The moves below moves[at] (what a folder holds): those after it that are deeper.
std::size_t end_of_subtree(const std::vector<PlannedMove>& moves, std::size_t at);

// put LOCAL... [TARGET]: the last of several arguments is the device target
// when it is not a local file.
struct PutArgs {
    std::vector<std::string> sources;
    std::optional<std::string> target;  // as typed
};
PutArgs split_put_args(const std::vector<std::string>& args,
                       const std::function<bool(const std::string&)>& is_local_file);

// Where put sends each local file or folder, as cp does: into the device
// folder target ("" the current one) when into_folder, each under its own
// name in the device's bytes; otherwise a single source becomes target. A
// name the device cannot hold is refused, and several sources for a target
// that is no folder.
Plan plan_uploads(const std::vector<std::string>& sources, const std::string& target, bool into_folder);

// Whether a typed device target names a folder by its form alone: it ends
// with '/' or '\', or is the root.
bool names_a_folder(const std::string& typed);

// A device path in UTF-8 with '/' between folders, for messages.
std::string shown_path(const std::string& device_path);

// The printable ASCII version bytes as text (trailing blanks and NULs
// dropped), or upper-case hex when any byte is not printable.
std::string version_text(const std::array<uint8_t, 8>& bytes);

}  // namespace hostlink::cli
