#include "device_names.h"

#include <cerrno>

#include <vector>

#include "device_link.h"
#include "dir_entry.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::mount {

namespace {

// Status words of the device's refusals.
constexpr int kStatusNotFound = 4;
constexpr int kStatusExists = 5;
constexpr int kStatusBadName = 6;
constexpr int kStatusWrongKind = 7;
constexpr int kStatusNotEmpty = 8;
constexpr int kStatusBadRequest = 9;
constexpr int kStatusUnknownCommand = 10;

}  // namespace

DeviceName to_device_name(const std::string& mount_path, std::size_t max_bytes) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < mount_path.size()) {
        std::size_t end = mount_path.find('/', start);
        if (end == std::string::npos) end = mount_path.size();
        const std::string component = mount_path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        names::DeviceName converted = names::to_device(component);
        if (!converted.ok()) return {{}, EILSEQ, converted.problem};
        if (converted.name.size() > kMaxComponentBytes) return {{}, ENAMETOOLONG, {}};
        components.push_back(std::move(converted.name));
    }
    DeviceName out{"\\", 0, {}};  // the root
    for (const std::string& component : components) out.name = names::join(out.name, component);
    // Each component must stay one: not split at a '\' of its own, nor joined to the next by a lone lead byte.
    if (names::split(out.name) != components) return {{}, EINVAL, {}};
    if (out.name.size() > max_bytes) return {{}, ENAMETOOLONG, {}};
    return out;
}

int errno_for(int err, bool directory_expected, bool from_device) {
    // A device status with the value of one of our codes has no meaning we know.
    if (from_device && (err == kErrTooLong || err == kErrBadEntry)) return EIO;
    switch (err) {
        case 0: return 0;
        case kErrTooLong: return ENAMETOOLONG;
        case kErrCancelled: return EINTR;
        case kErrLinkBusy: return EBUSY;
        case kStatusNotFound: return ENOENT;
        case kStatusExists: return EEXIST;
        case kStatusBadName: return EINVAL;
        case kStatusWrongKind: return directory_expected ? ENOTDIR : EISDIR;
        case kStatusNotEmpty: return ENOTEMPTY;
        case kStatusBadRequest: return EINVAL;
        case kStatusUnknownCommand: return ENOSYS;
        default: return EIO;  // link failures, time-outs, PC-side and flash errors
    }
}

}  // namespace hostlink::mount
