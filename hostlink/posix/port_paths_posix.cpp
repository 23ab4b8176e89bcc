#include "hostlink/posix/port_paths_posix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace hostlink::posix {

namespace {

std::mutex g_paths_lock;
std::array<std::string, kHighestPortNumber + 1> g_paths;

#if defined(__APPLE__)
// The n-th call-out device, in name order: macOS names USB adapters by their
// serial number, so there is no fixed name to count from.
std::optional<std::string> default_port_path(std::uint8_t port_number) {
    std::vector<std::string> names;
    if (DIR* dev = opendir("/dev")) {
        while (const dirent* entry = readdir(dev)) {
            const std::string name = entry->d_name;
            if (name.rfind("cu.", 0) == 0) names.push_back("/dev/" + name);
        }
        closedir(dev);
    }
    std::sort(names.begin(), names.end());
    if (port_number == 0 || port_number > names.size()) return std::nullopt;
    return names[port_number - 1u];
}
#else
// COMn is the n-th 8250 port, which Linux counts from 0.
std::optional<std::string> default_port_path(std::uint8_t port_number) {
    if (port_number == 0) return std::nullopt;
    return "/dev/ttyS" + std::to_string(port_number - 1);
}
#endif

// A folder we made ourselves, or one that is ours and private: a lock in a
// folder somebody else controls could be held against us.
bool usable_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0022) == 0;
}

}  // namespace

bool set_port_path(int port_number, const char* path) {
    if (port_number < kLowestPortNumber || port_number > kHighestPortNumber) return false;
    std::string value;
    if (path != nullptr) {
        value = path;
        if (value.empty() || value.size() > kMaxPortPathLength) return false;
    }
    std::lock_guard guard(g_paths_lock);
    g_paths[static_cast<std::size_t>(port_number)] = std::move(value);
    return true;
}

std::optional<std::string> port_path(std::uint8_t port_number) {
    {
        std::lock_guard guard(g_paths_lock);
        if (!g_paths[port_number].empty()) return g_paths[port_number];
    }
    return default_port_path(port_number);
}

std::optional<std::string> lock_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string folder = std::string(runtime) + "/hostlink";
        if (usable_private_folder(folder)) return folder;
    }
    std::string folder = "/tmp/hostlink-" + std::to_string(::geteuid());
    if (usable_private_folder(folder)) return folder;
    return std::nullopt;
}

std::optional<std::string> port_lock_path(const std::string& device_path) {
    const std::optional<std::string> folder = lock_folder();
    if (!folder) return std::nullopt;
    std::string name = device_path;
    if (char* real = ::realpath(device_path.c_str(), nullptr)) {
        name = real;
        std::free(real);
    }
    std::replace(name.begin(), name.end(), '/', '_');
    return *folder + "/port" + name + ".lock";
}

}  // namespace hostlink::posix
