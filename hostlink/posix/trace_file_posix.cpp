#include "hostlink/posix/trace_file_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace hostlink::posix {

TraceFile::~TraceFile() {
    std::lock_guard guard(lock_);
    close_locked();
}

void TraceFile::close_locked() {
    fd_open_.store(false, std::memory_order_relaxed);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TraceFile::open(const char* path) {
    std::lock_guard guard(lock_);
    close_locked();
    if (path == nullptr || *path == '\0') return true;
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    fd_open_.store(true, std::memory_order_relaxed);
    return true;
}

void TraceFile::open_from_environment() { open(std::getenv("HOSTLINK_TRACE")); }

void TraceFile::write(std::string_view lines) {
    std::lock_guard guard(lock_);
    while (fd_ >= 0 && !lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        ssize_t n;
        do {
            n = ::write(fd_, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(line.size())) close_locked();
    }
}

}  // namespace hostlink::posix
