#include "device_names.h"

#include <cerrno>

#include "device_link.h"
#include "dir_entry.h"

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

// Device names are Shift-JIS: the byte after a lead byte belongs to the same character, even when
// it is 0x5C, the backslash.
bool sjis_lead(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Calls visit(index) for every byte that stands alone (not the second byte of a character).
template <typename Visit>
void for_each_single_byte(const std::string& name, Visit&& visit) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (sjis_lead(name[i]) && i + 1 < name.size()) {
            ++i;
            continue;
        }
        visit(i);
    }
}

}  // namespace

std::size_t last_separator(const std::string& device_name) {
    std::size_t last = std::string::npos;
    for_each_single_byte(device_name, [&](std::size_t i) {
        if (device_name[i] == '\\') last = i;
    });
    return last;
}

std::string device_leaf(const std::string& device_name) {
    const std::size_t separator = last_separator(device_name);
    return separator == std::string::npos ? device_name : device_name.substr(separator + 1);
}

DeviceName to_device_name(const std::string& mount_path, std::size_t max_bytes) {
    DeviceName out;
    bool ends_with_lead = false;  // the component before ends with a lead byte standing alone
    std::size_t start = 0;
    while (start < mount_path.size()) {
        std::size_t end = mount_path.find('/', start);
        if (end == std::string::npos) end = mount_path.size();
        const std::string component = mount_path.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        if (component.size() > kMaxComponentBytes) return {{}, ENAMETOOLONG};
        if (last_separator(component) != std::string::npos) return {{}, EINVAL};
        // The device would read that lead byte and the separator after it as one character.
        if (ends_with_lead) return {{}, EINVAL};
        out.name += '\\';
        out.name += component;
        ends_with_lead = false;
        for_each_single_byte(component, [&](std::size_t i) { ends_with_lead = sjis_lead(component[i]); });
    }
    if (out.name.empty()) out.name.push_back('\\');  // the root
    if (out.name.size() > max_bytes) return {{}, ENAMETOOLONG};
    return out;
}

std::string mount_path_of(const std::string& device_name) {
    std::string path = device_name;
    for_each_single_byte(device_name, [&](std::size_t i) {
        if (path[i] == '\\') path[i] = '/';
    });
    return path.empty() ? "/" : path;
}

std::string parent_of(const std::string& mount_path) {
    const std::size_t slash = mount_path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return mount_path.substr(0, slash);
}

std::string leaf_of(const std::string& mount_path) {
    const std::size_t slash = mount_path.find_last_of('/');
    return slash == std::string::npos ? mount_path : mount_path.substr(slash + 1);
}

std::string fold_case(const std::string& name) {
    std::string folded = name;
    for_each_single_byte(name, [&](std::size_t i) {
        if (folded[i] >= 'a' && folded[i] <= 'z') folded[i] = static_cast<char>(folded[i] - 'a' + 'A');
    });
    return folded;
}

bool same_name(const std::string& a, const std::string& b) { return fold_case(a) == fold_case(b); }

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
