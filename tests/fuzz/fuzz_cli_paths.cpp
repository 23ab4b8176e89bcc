// Feeds arbitrary text to the device path rules the command line uses
// (hostlink/command/device_path.h), the plans of get and put, and the typed
// clock. What must hold:
// - a typed path in device form is the same bytes with each '/' a '\';
// - the last component, the folder before it and the components are what
//   the device reads (Shift-JIS: a lead byte takes the next byte with it,
//   even a '\'); components joined again split into the same components;
//   a name joined to a folder is the last component of the result and lies
//   within that folder; a path lies within a folder as the device reads both;
// - a wildcard pattern matches a name as a plain matcher of the device's
//   characters says ('*' any run, '?' one character, ASCII letters in either
//   case, "*.*" everything);
// - a plan either refuses with a reason and moves nothing, or moves each
//   file once, from its device bytes to a local name that ends with the
//   local form of its last component (get), or keeps each local file's name
//   on the device (put); it refuses only for a reason it names;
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
#include <string>
#include <string_view>
#include <vector>

#include "cli/clock_text.h"
#include "cli/transfer_plan.h"
#include "device_reading.h"
#include "fuzz_input.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

using namespace hostlink::cli;
using namespace hostlink::fuzz;
namespace names = hostlink::names;

namespace {

// Device names are short; a pattern this long is already far past any.
constexpr std::size_t kLongestMatched = 64;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool ends_with_separator(std::string_view path) { return !path.empty() && last_separator_at(path) == path.size() - 1; }

void check_device_form(std::string_view typed) {
    const std::string device = names::to_device_path(typed);
    require(device.size() == typed.size());
    for (std::size_t i = 0; i < typed.size(); ++i) require(device[i] == (typed[i] == '/' ? '\\' : typed[i]));
}

void check_components(const std::string& path) {
    const std::size_t cut = last_separator_at(path);
    const std::string base = names::basename(path);
    const std::string parent = names::parent(path);
    if (cut == std::string::npos) {
        require(base == path && parent.empty());
    } else {
        require(base == path.substr(cut + 1));
        require(parent == (cut == 0 ? std::string("\\") : path.substr(0, cut)));
    }
    const std::vector<std::string> parts = names::split(path);
    require(parts == path_components(path));
    std::string joined;
    for (const auto& part : parts) joined = names::join(joined, part);
    require(names::split(joined) == parts);
}

void check_join(const std::string& folder, const std::string& name) {
    const std::string joined = names::join(folder, name);
    require(joined.starts_with(folder) && ends_with(joined, name));
    const std::size_t added = joined.size() - folder.size() - name.size();
    require(added == (folder.empty() || ends_with_separator(folder) ? 0 : 1));
    // A lead byte at the end of the folder would take the '\' added after it.
    const bool one_name = !name.empty() && path_components(name) == std::vector<std::string>{name};
    if (one_name && !(added == 1 && ends_with_lone_lead(folder))) {
        require(names::basename(joined) == name);
        require(folder.empty() || names::is_within(folder, joined));
    }
}

// Within: the folder itself, or past a separator that ends the folder or follows it.
void check_within(const std::string& folder, const std::string& path) {
    const bool within = path == folder || (path.starts_with(folder) && character_starts(path)[folder.size()] &&
                                           (ends_with_separator(folder) || path[folder.size()] == '\\'));
    require(names::is_within(folder, path) == within);
}

bool matches_characters(const std::vector<std::string>& pattern, const std::vector<std::string>& name) {
    // matched[j]: the pattern so far matches the first j characters of the name.
    std::vector<bool> matched(name.size() + 1, false);
    matched[0] = true;
    for (const std::string& p : pattern) {
        std::vector<bool> next(name.size() + 1, false);
        for (std::size_t j = 0; j <= name.size(); ++j) {
            if (p == "*")
                next[j] = matched[j] || (j > 0 && next[j - 1]);
            else
                next[j] = j > 0 && matched[j - 1] && (p == "?" || p == name[j - 1]);
        }
        matched = std::move(next);
    }
    return matched[name.size()];
}

void check_match(std::string_view pattern, std::string_view name) {
    if (pattern.size() > kLongestMatched || name.size() > kLongestMatched) return;
    const std::vector<std::string> chars = characters(pattern);
    const bool wild =
        std::any_of(chars.begin(), chars.end(), [](const std::string& c) { return c == "*" || c == "?"; });
    require(names::has_wildcard(pattern) == wild);
    const bool expected = pattern == "*.*" || matches_characters(characters(upper_case_letters(pattern)),
                                                                 characters(upper_case_letters(name)));
    require(names::matches(pattern, name) == expected);
}

// Local names ending in '/' are folders; others with a dot are files.
bool is_local_dir(const std::string& p) { return !p.empty() && p.back() == '/'; }
bool is_local_file(const std::string& p) { return p.find('.') != std::string::npos && !is_local_dir(p); }

// Why a get may be refused: -o with several files, a name the device cannot
// hold, or one that names no file.
bool download_refusable(const std::vector<std::string>& files, const std::string& output_path) {
    if (!output_path.empty() && files.size() > 1) return true;
    return std::any_of(files.begin(), files.end(), [](const std::string& typed) {
        const names::DeviceName device = names::to_device(typed);
        return !device.ok() || !names::may_name_local_file(names::basename(device.name));
    });
}

void check_downloads(const std::vector<std::string>& files, const std::string& output_path,
                     const std::string& output_dir) {
    const Plan plan = plan_downloads(files, output_path, output_dir, is_local_dir);
    if (!plan.error.empty()) {
        require(plan.moves.empty() && download_refusable(files, output_path));
        return;
    }
    require(plan.moves.size() == files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileMove& move = plan.moves[i];
        const names::DeviceName device = names::to_device(files[i]);
        require(device.ok() && move.from == device.name);
        const std::string leaf = names::basename(device.name);
        require(names::may_name_local_file(leaf));
        const std::string local = names::to_local(leaf);
        if (!output_path.empty() && !is_local_dir(output_path))
            require(move.to == output_path);
        else
            require(move.to == local || ends_with(move.to, "/" + local));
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
    const names::DeviceName folder = names::to_device(target);
    require(folder.ok());
    for (std::size_t i = 0; i < plan.moves.size(); ++i) {
        const FileMove& move = plan.moves[i];
        std::string source = args.sources[i];
        while (source.size() > 1 && source.back() == '/') source.pop_back();
        const std::string local_name = source.substr(source.find_last_of('/') + 1);
        const names::DeviceName device_name = names::to_device(local_name);
        require(move.from == args.sources[i] && !local_name.empty() && device_name.ok());
        // One name to the device, not a folder and a name.
        require(path_components(device_name.name) == std::vector<std::string>{device_name.name});
        require(move.to == (into_folder ? names::join(folder.name, device_name.name) : folder.name));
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
    const std::string path = names::to_device_path(typed);
    const std::string folder = names::to_device_path(f[1]);
    check_components(path);
    check_join(folder, f[2]);
    check_within(folder, path);
    check_match(f[1], f[2]);
    const std::vector<std::string> files(f.begin() + 5, f.end());
    check_downloads(files, f[3], f[4]);
    check_uploads(files, !data || size == 0 ? false : (data[0] & 1) != 0);
    check_version(typed);
    check_clock(f[1], f[2]);
    return 0;
}
