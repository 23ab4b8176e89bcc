// Feeds arbitrary text to the command line's device paths, the plans of get
// and put, and the typed clock. What must hold:
// - a typed path in device form is the same bytes with each '/' a '\';
// - the last component is a tail of the path, cut just after a separator
//   or not at all, and the same whichever separator was typed;
// - a path split into its components and joined again splits into the
//   same components; a name joined to a folder is the last component of
//   the result;
// - a plan either refuses with a reason and moves nothing, or moves each
//   file once, from its device form to a local name that ends with its last
//   component (get), or keeps each local file's name on the device (put);
// - version bytes are shown as themselves or as 8 hex pairs;
// - a date and time the clock parser accepts come back the same from the
//   text it is shown as.
//
// Input: fields separated by NUL: a typed path, a folder, a name, get's -o
// and -d, then the files of get and put.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "cli/clock_text.h"
#include "cli/transfer_plan.h"
#include "fuzz_input.h"
#include "hostlink/command/device_path.h"

using namespace hostlink::cli;
using hostlink::fuzz::require;

// The shared path rules under the names this target was written with.
namespace {
std::string to_device_path(std::string_view typed) { return hostlink::names::to_device_path(typed); }
// Either separator as typed; the name keeps the typed form (to_device_path keeps the length).
std::string device_basename(std::string_view path) {
    const std::size_t length = hostlink::names::basename(hostlink::names::to_device_path(path)).size();
    return std::string(path.substr(path.size() - length));
}
std::string join_device_path(std::string_view folder, std::string_view name) {
    return hostlink::names::join(hostlink::names::to_device_path(folder), name);
}
}  // namespace

namespace {

constexpr std::string_view kSeparators = "/\\";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

void check_device_form(std::string_view typed) {
    const std::string device = to_device_path(typed);
    require(device.size() == typed.size());
    for (std::size_t i = 0; i < typed.size(); ++i) require(device[i] == (typed[i] == '/' ? '\\' : typed[i]));
}

void check_basename(std::string_view typed) {
    const std::string name = device_basename(typed);
    require(ends_with(typed, name));
    const std::size_t cut = typed.size() - name.size();
    require(cut == 0 || kSeparators.find(typed[cut - 1]) != std::string_view::npos);
    require(device_basename(to_device_path(typed)) == to_device_path(name));
}

// The components as the product splits them, peeled off from the end.
std::vector<std::string> components(std::string path) {
    std::deque<std::string> parts;
    while (!path.empty()) {
        std::string last = device_basename(path);
        path.resize(path.size() - last.size());
        if (!path.empty()) path.pop_back();  // the separator before it
        if (!last.empty()) parts.push_front(std::move(last));
    }
    return {parts.begin(), parts.end()};
}

void check_split_and_join(std::string_view typed) {
    const std::vector<std::string> parts = components(to_device_path(typed));
    std::string joined;
    for (const auto& part : parts) joined = joined.empty() ? part : join_device_path(joined, part);
    require(components(joined) == parts);
}

void check_join(std::string_view folder, std::string_view name) {
    const std::string joined = join_device_path(folder, name);
    const std::string device_folder = to_device_path(folder);
    require(joined.compare(0, device_folder.size(), device_folder) == 0 && ends_with(joined, name));
    const std::size_t added = joined.size() - device_folder.size() - name.size();
    require(added == (device_folder.empty() || device_folder.back() == '\\' ? 0 : 1));
    if (!name.empty() && name.find_first_of(kSeparators) == std::string_view::npos)
        require(device_basename(joined) == name);
}

// Local names ending in '/' are folders; others with a dot are files.
bool is_local_dir(const std::string& p) { return !p.empty() && p.back() == '/'; }
bool is_local_file(const std::string& p) { return p.find('.') != std::string::npos && !is_local_dir(p); }

void check_downloads(const std::vector<std::string>& files, const std::string& output_path,
                     const std::string& output_dir) {
    const Plan plan = plan_downloads(files, output_path, output_dir, is_local_dir);
    if (!plan.error.empty()) {
        require(plan.moves.empty());
        return;
    }
    require(plan.moves.size() == files.size() && (output_path.empty() || files.size() <= 1));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileMove& move = plan.moves[i];
        const std::string name = device_basename(files[i]);
        require(!name.empty() && move.from == to_device_path(files[i]));
        if (!output_path.empty() && !is_local_dir(output_path))
            require(move.to == output_path);
        else
            require(ends_with(move.to, name));
    }
}

// The device's answer to whether a target is a folder: by the input's first byte.
void check_uploads(const std::vector<std::string>& files, bool target_is_folder) {
    const PutArgs args = split_put_args(files, is_local_file);
    const bool has_target = files.size() > 1 && !is_local_file(files.back());
    require(args.target.has_value() == has_target);
    require(args.sources.size() == files.size() - (has_target ? 1 : 0));
    const std::string target = args.target.value_or("");
    const bool into_folder = !args.target || target_is_folder || names_a_folder(target);
    const Plan plan = plan_uploads(args.sources, target, into_folder);
    if (!plan.error.empty()) {
        require(plan.moves.empty());
        return;
    }
    // cp's rule: several sources only into a folder.
    require(plan.moves.size() == args.sources.size() && (into_folder || args.sources.size() == 1));
    for (std::size_t i = 0; i < plan.moves.size(); ++i) {
        const FileMove& move = plan.moves[i];
        std::string source = args.sources[i];
        while (source.size() > 1 && source.back() == '/') source.pop_back();
        const std::string local_name = source.substr(source.find_last_of('/') + 1);
        require(move.from == args.sources[i] && !local_name.empty());
        if (into_folder) require(ends_with(move.to, local_name) && move.to == join_device_path(target, local_name));
    }
}

void check_version(std::string_view field) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size() && i < field.size(); ++i) bytes[i] = static_cast<std::uint8_t>(field[i]);
    const std::string text = version_text(bytes);
    require(!text.empty());
    if (text.size() == 3 * bytes.size() - 1 && text[2] == ' ') {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::string pair = text.substr(3 * i, 2);
            for (const char c : pair) require(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
            require(std::stoi(pair, nullptr, 16) == bytes[i]);
        }
        return;
    }
    require(text.size() <= bytes.size());
    for (std::size_t i = 0; i < text.size(); ++i) require(text[i] == bytes[i] && bytes[i] >= 0x20 && bytes[i] < 0x7F);
}

void check_clock(std::string_view date, std::string_view time) {
    std::string why;
    const auto clock = parse_clock(date, time, &why);
    if (!clock) {
        require(!why.empty());
        return;
    }
    const std::string shown = format_clock(*clock);
    const std::size_t blank = shown.find(' ');
    require(blank != std::string::npos);
    require(parse_clock(std::string_view(shown).substr(0, blank), std::string_view(shown).substr(blank + 1)) == clock);
}

std::vector<std::string> fields_of(std::string_view input) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t cut; (cut = input.find('\0', from)) != std::string_view::npos; from = cut + 1)
        fields.emplace_back(input.substr(from, cut - from));
    fields.emplace_back(input.substr(from));
    fields.resize(std::max<std::size_t>(fields.size(), 5));
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> f = fields_of({reinterpret_cast<const char*>(data), size});
    const std::string& typed = f[0];
    check_device_form(typed);
    check_basename(typed);
    check_split_and_join(typed);
    check_join(f[1], f[2]);
    const std::vector<std::string> files(f.begin() + 5, f.end());
    check_downloads(files, f[3], f[4]);
    check_uploads(files, !data || size == 0 ? false : (data[0] & 1) != 0);
    check_version(typed);
    check_clock(f[1], f[2]);
    return 0;
}
