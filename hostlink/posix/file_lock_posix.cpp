/*
 * Holds a lock as one open descriptor under flock(); the lock file itself stays on disk after
 * unlocking.
 */
#include "hostlink/posix/file_lock_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace hostlink::posix {

namespace {
constexpr mode_t kLockFileMode = 0600;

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
}  // namespace

bool FileLock::try_lock(const std::string& path) {
    // The earlier lock goes first, so a failed call leaves nothing held, even for the same path.
    unlock();
    const int fd = open_lock_file(path);
    if (fd < 0) return false;
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void FileLock::unlock() {
    if (fd_ < 0) return;
    // Closing the only descriptor of the open file drops the lock.
    ::close(fd_);
    fd_ = -1;
}

}  // namespace hostlink::posix
