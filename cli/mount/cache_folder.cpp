#include "cache_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hostlink::mount {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kPermissionBits = 07777;

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The folder itself, never a link to one: a name under /tmp may have been put there by anyone.
int check_or_fix(const std::string& path, uid_t uid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? EPERM : error;
    }
    struct stat st {};
    int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0 && st.st_uid != uid) error = EPERM;
    if (error == 0 && (st.st_mode & kPermissionBits) != kPrivateMode && ::fchmod(fd, kPrivateMode) != 0) error = errno;
    ::close(fd);
    return error;
}

}  // namespace

std::string cache_root_for(const Environment& environment, uid_t uid) {
    if (const char* xdg = environment("XDG_CACHE_HOME"); absolute(xdg)) return std::string(xdg) + "/hostlink/mount";
    if (const char* home = environment("HOME"); absolute(home)) return std::string(home) + "/.cache/hostlink/mount";
    return "/tmp/hostlink-mount-" + std::to_string(uid);
}

int make_private_folder(const std::string& path, uid_t uid) {
    if (path.empty() || path.front() != '/') return EINVAL;
    // The folders on the way that do not exist yet are made private as well.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (::mkdir(path.substr(0, slash).c_str(), kPrivateMode) != 0 && errno != EEXIST) return errno;
    }
    if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) return errno;
    return check_or_fix(path, uid);
}

}  // namespace hostlink::mount
