// Advisory locks the kernel drops when their holder dies: flock() on a lock
// file, so a killed process never blocks the next one.
#pragma once

#include <string>

namespace hostlink::posix {

class FileLock {
public:
    FileLock() = default;
    ~FileLock() { unlock(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Exclusive, without waiting. False when another open file (in this or
    // another process) holds it, or when the file cannot be made.
    bool try_lock(const std::string& path);
    // Lets go and removes the lock file.
    void unlock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace hostlink::posix
