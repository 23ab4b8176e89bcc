#include "device_names.h"

#include <cerrno>

#include <vector>

#include "device_link.h"
#include "dir_entry.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::mount {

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

int errno_for(const CallResult& result) {
    switch (result.code) {
        case HL_OK: return 0;
        case HL_E_NAME: return ENAMETOOLONG;
        case HL_E_CANCELLED: return EINTR;
        case HL_E_BUSY: return EBUSY;
        // This computer's side (the cache folder full, say) says best what went wrong.
        case HL_E_PC: return result.sys_errno != 0 ? result.sys_errno : EIO;
        default: return EIO;  // the device's refusals, the link's failures, time-outs
    }
}

}  // namespace hostlink::mount
