#include "hostlink/posix/file_lock_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hostlink::posix {

namespace {
constexpr mode_t kLockFileMode = 0600;
// Each loss of a race with a holder that let go (and removed the file) costs one.
constexpr int kLockAttempts = 8;

// Without O_CLOEXEC a program started by exec would inherit the descriptor and keep the lock
// alive.
int open_lock_file(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
}

int flock_retrying(int fd, int operation) {
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Whether the locked descriptor is still the file at path: a holder that let
// go may have removed it (or another taker made a new one) in between.
bool is_file_at(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}
}  // namespace

bool FileLock::try_lock(const std::string& path) {
    unlock();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open_lock_file(path);
        if (fd < 0) return false;
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        if (is_file_at(fd, path)) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        ::close(fd);  // removed by the holder that let go: lock the file now at path
    }
    return false;
}

void FileLock::unlock() {
    if (fd_ < 0) return;
    // Removed while still held, so no lock file stays behind for each port
    // ever tried; takers check that what they locked is still at the path.
    ::unlink(path_.c_str());
    // Closing the only descriptor of the open file drops the lock.
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace hostlink::posix
