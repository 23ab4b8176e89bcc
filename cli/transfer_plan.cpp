#include "cli/transfer_plan.h"

#include <cstdio>
#include <map>

#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

// An empty dir leaves the name relative to the current folder; "photos" and "photos/" both give
// "photos/A.TXT".
std::string local_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string local_basename(const std::string& path) {
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A local folder given as "photos/" is the folder "photos".
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

Plan refused(std::string why) {
    Plan p;
    p.error = std::move(why);
    return p;
}

}  // namespace

std::string download_target(const std::string& local_name, const std::string& output_path,
                            const std::string& output_dir,
                            const std::function<bool(const std::string&)>& is_local_dir) {
    // output_dir counts only when no output path was given.
    if (output_path.empty()) return local_join(output_dir, local_name);
    return is_local_dir(output_path) ? local_join(output_path, local_name) : output_path;
}

Plan plan_downloads(const std::vector<std::string>& device_files, const std::string& output_path,
                    const std::string& output_dir, const std::function<bool(const std::string&)>& is_local_dir) {
    // Refused even when PATH is an existing folder, because the count is checked before
    // is_local_dir is asked.
    if (!output_path.empty() && device_files.size() > 1) return refused("-o takes one device file; use -d for several");
    Plan p;
    for (const auto& typed : device_files) {
        const names::DeviceName device = names::to_device(typed);
        if (!device.ok()) return refused(device.problem);
        const std::string device_leaf = names::basename(device.name);
        if (!names::may_name_local_file(device_leaf)) return refused("'" + typed + "' names a folder, not a file");
        p.moves.push_back(
            {device.name, download_target(names::to_local(device_leaf), output_path, output_dir, is_local_dir)});
    }
    return p;
}

void mark_collisions(std::vector<PlannedMove>& moves, const NameKey& target_key, const NameKey& source_key) {
    std::map<std::string, std::size_t> first_at;  // by target key
    for (std::size_t at = 0; at < moves.size();) {
        PlannedMove& move = moves[at];
        const auto [earlier, fresh] = first_at.emplace(target_key(move.to), at);
        if (!move.refusal.empty()) {
            if (fresh) first_at.erase(earlier);
            at = end_of_subtree(moves, at);
            continue;
        }
        if (!fresh) {
            const PlannedMove& first = moves[earlier->second];
            if (source_key(first.from) == source_key(move.from))
                move.repeated = true;
            else if (!(first.folder && move.folder))
                move.overwrites = earlier->second;
        }
        at = move.repeated || move.overwrites ? end_of_subtree(moves, at) : at + 1;
    }
}

std::size_t end_of_subtree(const std::vector<PlannedMove>& moves, std::size_t at) {
    std::size_t end = at + 1;
    while (end < moves.size() && moves[end].depth > moves[at].depth) ++end;
    return end;
}

PutArgs split_put_args(const std::vector<std::string>& args,
                       const std::function<bool(const std::string&)>& is_local_file) {
    PutArgs a;
    a.sources = args;
    // A lone argument stays a source even when no such local file exists, so sources is empty only
    // when args is.
    if (a.sources.size() > 1 && !is_local_file(a.sources.back())) {
        a.target = a.sources.back();
        a.sources.pop_back();
    }
    return a;
}

Plan plan_uploads(const std::vector<std::string>& sources, const std::string& target, bool into_folder) {
    const names::DeviceName device_target = names::to_device(target);
    if (!device_target.ok()) return refused(device_target.problem);
    if (!into_folder && sources.size() != 1)
        return refused("the target '" + target + "' is not a folder on the device, and there are several sources");
    Plan p;
    for (const auto& local : sources) {
        // Slashes go first because the basename of "photos/" would be empty. "/" keeps its slash,
        // so its basename is empty and it is refused below.
        const std::string name = local_basename(without_trailing_slashes(local));
        if (name.empty() || name == "/") return refused("'" + local + "' has no name to give the device");
        const names::DeviceName device_name = names::to_device(name);
        if (!device_name.ok()) return refused(device_name.problem);
        // A '\' in a local name would be a folder separator to the device.
        if (names::basename(device_name.name) != device_name.name)
            return refused("name \"" + name + "\": the device would read its '\\' as a folder separator");
        // Without into_folder the single source takes the target's name, yet its own name has
        // still had to pass the checks above.
        p.moves.push_back(
            {local, into_folder ? names::join(device_target.name, device_name.name) : device_target.name});
    }
    return p;
}

// A name that cannot be converted, or that converts to nothing, gives false.
bool names_a_folder(const std::string& typed) {
    const names::DeviceName device = names::to_device(typed);
    // The last byte may be the second of a character: only a separator counts (basename knows).
    return device.ok() && !device.name.empty() && names::basename(device.name).empty();
}

std::string shown_path(const std::string& device_path) {
    std::string text = names::to_local(device_path);
    // to_local keeps '\' only as a separator: the bytes of a character never show as one.
    for (auto& c : text)
        if (c == names::kSeparator) c = '/';
    return text;
}

std::string version_text(const std::array<uint8_t, 8>& bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == ' ')) --end;
    bool printable = true;
    for (std::size_t i = 0; i < end; ++i) printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    // Bytes that are all blanks or NULs leave end at 0 and fall through to hex, so eight zero
    // bytes show as "00 00 00 00 00 00 00 00".
    if (printable && end > 0) return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    std::string hex;
    // The hex covers all eight bytes, including the trailing ones trimmed for the text form.
    for (const uint8_t b : bytes) {
        // Room for a space, two digits and the terminating NUL.
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : " ", b);
        hex += two;
    }
    return hex;
}

}  // namespace hostlink::cli
