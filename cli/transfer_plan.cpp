#include "cli/transfer_plan.h"

#include <cstdio>

#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

std::string local_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string local_basename(const std::string& path) {
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

Plan refused(std::string why) {
    Plan p;
    p.error = std::move(why);
    return p;
}

}  // namespace

Plan plan_downloads(const std::vector<std::string>& device_files, const std::string& output_path,
                    const std::string& output_dir, const std::function<bool(const std::string&)>& is_local_dir) {
    if (!output_path.empty() && device_files.size() > 1) return refused("-o takes one device file; use -d for several");
    Plan p;
    for (const auto& typed : device_files) {
        const names::DeviceName device = names::to_device(typed);
        if (!device.ok()) return refused(device.problem);
        const std::string device_leaf = names::basename(device.name);
        if (!names::may_name_local_file(device_leaf)) return refused("'" + typed + "' names a folder, not a file");
        const std::string name = names::to_local(device_leaf);
        std::string local;
        if (!output_path.empty())
            local = is_local_dir(output_path) ? local_join(output_path, name) : output_path;
        else
            local = local_join(output_dir, name);
        p.moves.push_back({device.name, local});
    }
    return p;
}

Plan plan_uploads(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& is_local_file) {
    std::vector<std::string> locals = args;
    std::string folder;
    if (locals.size() > 1 && !is_local_file(locals.back())) {
        folder = locals.back();
        locals.pop_back();
    }
    const names::DeviceName device_folder = names::to_device(folder);
    if (!device_folder.ok()) return refused(device_folder.problem);
    Plan p;
    for (const auto& local : locals) {
        const std::string name = local_basename(local);
        if (name.empty()) return refused("'" + local + "' names a folder, not a file");
        const names::DeviceName device_name = names::to_device(name);
        if (!device_name.ok()) return refused(device_name.problem);
        // A '\' in a local name would be a folder separator to the device.
        if (names::basename(device_name.name) != device_name.name)
            return refused("name \"" + name + "\": the device would read its '\\' as a folder separator");
        p.moves.push_back({local, names::join(device_folder.name, device_name.name)});
    }
    return p;
}

std::string version_text(const std::array<uint8_t, 8>& bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == ' ')) --end;
    bool printable = true;
    for (std::size_t i = 0; i < end; ++i) printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    if (printable && end > 0) return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
    std::string hex;
    for (const uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : " ", b);
        hex += two;
    }
    return hex;
}

}  // namespace hostlink::cli
