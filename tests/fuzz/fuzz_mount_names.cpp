// Feeds arbitrary bytes to the mount's names: mount paths (UTF-8) to device
// names and back by the shared name rules, the names a listing gives, and
// case folding. Device names are Shift-JIS: a lead byte takes the next byte
// with it, even a backslash, and only a backslash that stands alone
// separates folders (device_reading.h). What must hold:
// - a mount path is refused for a reason that holds (a character the device
//   cannot hold, a component or the whole name too long, a name the device
//   would read as other folders), or becomes a device name the device reads
//   as the path's components in the device's bytes, each short enough for a
//   directory entry, within the limit; and the mount path the mount shows
//   for that device name maps to it again;
// - a name a listing gives, shown in the mount as one component, maps back
//   to that name;
// - case folding changes only single-byte ASCII letters, and two names are
//   the same name when they fold alike;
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
#include "device_reading.h"
#include "fuzz_input.h"
#include "hostlink/command/device_path.h"
#include "hostlink/command/dir_entry.h"
#include "hostlink/posix/device_names_posix.h"

using namespace hostlink::fuzz;
using hostlink::kDirEntryNameBytes;
namespace mount = hostlink::mount;
namespace names = hostlink::names;

namespace {

constexpr std::size_t kLimits[] = {mount::kMaxListName, mount::kMaxCreateName, mount::kMaxRenameName};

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

// The mount path the mount shows for a device name: each component in UTF-8.
std::string shown_path(std::string_view device_name) {
    std::string path;
    for (const std::string& component : path_components(device_name)) path += "/" + names::to_local(component);
    return path.empty() ? "/" : path;
}

// A refusal names a reason that holds: one component does not convert, one
// is too long, or (all converted) the whole is too long or is read by the
// device as other components. The first reason met is the one given.
void check_refusal(const mount::DeviceName& d, const std::vector<names::DeviceName>& converted, std::size_t limit) {
    require(d.name.empty());
    bool convertible = true;
    bool component_too_long = false;
    std::vector<std::string> parts;
    std::string joined;
    for (const names::DeviceName& c : converted) {
        convertible = convertible && c.ok();
        component_too_long = component_too_long || c.name.size() > kDirEntryNameBytes;
        parts.push_back(c.name);
        joined += "\\" + c.name;
    }
    if (d.error == EILSEQ) {
        require(!convertible && !d.problem.empty());
    } else if (d.error == ENAMETOOLONG) {
        require(component_too_long || (convertible && std::max<std::size_t>(joined.size(), 1) > limit));
    } else {
        require(d.error == EINVAL && convertible && path_components(joined) != parts);
    }
}

void check_device_name(const std::string& path, std::size_t limit) {
    const mount::DeviceName d = mount::to_device_name(path, limit);
    std::vector<names::DeviceName> converted;
    for (const std::string& component : mount_components(path)) converted.push_back(names::to_device(component));
    if (d.error != 0) {
        check_refusal(d, converted, limit);
        return;
    }
    require(!d.name.empty() && d.name[0] == '\\' && d.name.size() <= limit);
    const std::vector<std::string> read = path_components(d.name);
    require(read.size() == converted.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        require(converted[i].ok() && read[i] == converted[i].name && read[i].size() <= kDirEntryNameBytes);
    const mount::DeviceName again = mount::to_device_name(shown_path(d.name), limit);
    require(again.error == 0 && again.name == d.name);
}

// A listing's name, which the mount shows unless it could lead out of its folder.
void check_listed_name(const std::string& name) {
    const bool one_component = path_components(name) == std::vector<std::string>{name};
    if (!one_component || name.size() > kDirEntryNameBytes || !names::may_name_local_file(name)) return;
    const std::string shown = names::to_local(name);
    require(shown.find('/') == std::string::npos);
    const mount::DeviceName d = mount::to_device_name("/" + shown, mount::kMaxListName);
    require(d.error == 0 && d.name == "\\" + name);
}

void check_case(const std::string& a, const std::string& b) {
    const std::string folded = names::fold_case(a);
    require(folded == upper_case_letters(a) && names::fold_case(folded) == folded && names::same_name(a, folded));
    require(names::same_name(a, b) == (upper_case_letters(a) == upper_case_letters(b)));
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
    check_listed_name(fields[1]);
    check_case(fields[1], fields[2]);
    // A call fails as an errno exactly when it failed; the system's own errno where it said one.
    const int sys_errno = choice & 0x7F;
    mount::CallResult result;
    result.code = err;
    result.sys_errno = sys_errno;
    const int e = mount::errno_for(result);
    require((e == 0) == (err == HL_OK) && e >= 0);
    return 0;
}
