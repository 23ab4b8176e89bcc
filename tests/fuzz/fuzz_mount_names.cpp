// Feeds arbitrary bytes to the mount's names: mount paths to device names
// and back, leaves, parents and case folding. Device names are Shift-JIS: a
// lead byte (0x81-0x9F, 0xE0-0xFC) takes the next byte with it, even a
// backslash, and only a backslash that stands alone separates folders. What
// must hold:
// - a mount path is refused (too long, or a name the device would read as
//   something else) or becomes a device name the device reads as the same
//   folders and file, each short enough for a directory entry, within the
//   limit, and that maps back to a mount path giving the same device name;
// - a device name's mount path turns exactly its separators into '/';
// - a leaf is the tail after the last separator, a parent the head before it;
// - case folding changes only single-byte ASCII letters, and a name is the
//   same name as its folded form;
// - only success maps to no error.
//
// Input: one byte choosing the length limit, two bytes of a result code,
// then fields separated by NUL: a mount path, a device name, another name.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_names.h"
#include "dir_entry.h"
#include "fuzz_input.h"

using namespace hostlink::mount;
using hostlink::fuzz::ByteReader;
using hostlink::fuzz::require;

namespace {

constexpr std::size_t kLimits[] = {kMaxListName, kMaxCreateName, kMaxRenameName};

bool lead_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Whether each byte starts a character, as the device reads the name.
std::vector<bool> character_starts(std::string_view name) {
    std::vector<bool> starts(name.size(), false);
    for (std::size_t i = 0; i < name.size(); ++i) {
        starts[i] = true;
        if (lead_byte(name[i]) && i + 1 < name.size()) ++i;
    }
    return starts;
}

// The folders and file of a device name, as the device reads it.
std::vector<std::string> device_components(std::string_view name) {
    const std::vector<bool> starts = character_starts(name);
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (starts[i] && name[i] == '\\')
            parts.emplace_back();
        else
            parts.back() += name[i];
    }
    return parts;
}

std::vector<std::string> mount_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t cut = std::min(path.find('/', from), path.size());
        if (cut > from) parts.emplace_back(path.substr(from, cut - from));
        from = cut + 1;
    }
    return parts;
}

void check_device_name(const std::string& path, std::size_t limit) {
    const DeviceName d = to_device_name(path, limit);
    if (d.error != 0) {
        require((d.error == ENAMETOOLONG || d.error == EINVAL) && d.name.empty());
        return;
    }
    require(!d.name.empty() && d.name[0] == '\\' && d.name.size() <= limit);
    std::vector<std::string> parts = device_components(d.name);
    parts.erase(parts.begin());                                // before the leading separator: nothing
    if (parts.size() == 1 && parts[0].empty()) parts.clear();  // the root
    require(parts == mount_components(path));
    for (const auto& part : parts) require(part.size() <= kMaxComponentBytes);
    const DeviceName again = to_device_name(mount_path_of(d.name), limit);
    require(again.error == 0 && again.name == d.name);
}

void check_mount_path(const std::string& name) {
    const std::string path = mount_path_of(name);
    if (name.empty()) {
        require(path == "/");
        return;
    }
    require(path.size() == name.size());
    const std::vector<bool> starts = character_starts(name);
    for (std::size_t i = 0; i < name.size(); ++i) require(path[i] == (starts[i] && name[i] == '\\' ? '/' : name[i]));
}

void check_leaf(const std::string& name) {
    const std::size_t separator = last_separator(name);
    const std::string leaf = device_leaf(name);
    if (separator == std::string::npos) {
        require(leaf == name && device_components(name).size() == 1);
        return;
    }
    require(name[separator] == '\\' && leaf == name.substr(separator + 1));
    require(device_components(name).back() == leaf);
}

void check_parent_and_leaf(const std::string& path) {
    const std::string leaf = leaf_of(path);
    const std::string parent = parent_of(path);
    require(leaf.find('/') == std::string::npos && path.size() >= leaf.size());
    require(path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0);
    const std::size_t slash = path.size() - leaf.size();
    if (slash <= 1)
        require(parent == "/");
    else
        require(parent == path.substr(0, slash - 1));
}

void check_case(const std::string& a, const std::string& b) {
    const std::string folded = fold_case(a);
    require(folded.size() == a.size() && fold_case(folded) == folded && same_name(a, folded));
    const std::vector<bool> starts = character_starts(a);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool letter = starts[i] && a[i] >= 'a' && a[i] <= 'z';
        require(folded[i] == (letter ? a[i] - 'a' + 'A' : a[i]));
    }
    require(same_name(a, b) == same_name(b, a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    const std::uint8_t choice = in.byte();
    const std::size_t limit = choice < std::size(kLimits) ? kLimits[choice] : choice;
    const int err = static_cast<std::int16_t>(in.u16());
    std::vector<std::string> fields(1);
    for (const char c : in.take(size)) {
        if (c == '\0')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    fields.resize(std::max<std::size_t>(fields.size(), 3));

    check_device_name(fields[0], limit);
    check_parent_and_leaf(fields[0]);
    check_mount_path(fields[1]);
    check_leaf(fields[1]);
    check_case(fields[1], fields[2]);
    require((errno_for(err, choice & 1, choice & 2) == 0) == (err == 0));
    return 0;
}
