/*
 * Compares two files byte for byte and copies a file into a sink, both a piece at a time through a
 * descriptor that closes itself, and makes scratch files that are unlinked when their owner goes.
 * A scratch file is held by name only: its descriptor is closed at creation, so its user opens the
 * path again. An empty path means nothing is owned, which is also how a failed creation shows.
 */
#include "hostlink/posix/transfer_check_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace hostlink::posix {

namespace {

// Read a piece at a time: the files may be as large as the device's flash.
constexpr std::size_t kPieceBytes = 64 * 1024;

// An open descriptor, closed when it goes.
class ReadFd {
public:
    explicit ReadFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ReadFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    bool open() const { return fd_ >= 0; }
    // Fills `into` unless the file ends first; the bytes read, or -1.
    ssize_t fill(std::span<std::uint8_t> into) {
        // One read may return less than asked, so this loops until the piece is full; same_bytes
        // relies on it, taking unequal counts as unequal files.
        std::size_t got = 0;
        while (got < into.size()) {
            const ssize_t n = ::read(fd_, into.data() + got, into.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    }

private:
    int fd_;
};

std::string scratch_folder(const std::string& folder) {
    if (!folder.empty()) return folder;
    std::error_code ec;
    const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : system.string();
}

}  // namespace

ScratchFile::ScratchFile(const std::string& folder) {
    std::string name = scratch_folder(folder) + "/.hostlink-check-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    path_ = std::move(name);
}

ScratchFile::~ScratchFile() { remove(); }

// Emptying the source's path_ keeps its destructor from unlinking the file that now belongs here.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void ScratchFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

std::string folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare "a.bin" has no parent and gives "."; "/x/a.bin" gives "/x".
    return parent.empty() ? std::string(".") : parent.string();
}

std::optional<bool> same_bytes(const std::string& a, const std::string& b) {
    ReadFd fa(a), fb(b);
    if (!fa.open() || !fb.open()) return std::nullopt;
    std::vector<std::uint8_t> pa(kPieceBytes), pb(kPieceBytes);
    for (;;) {
        const ssize_t na = fa.fill(pa);
        const ssize_t nb = fb.fill(pb);
        if (na < 0 || nb < 0) return std::nullopt;
        // Files of 70000 and 65536 bytes with the same start match on the first pass, then yield
        // 4464 and 0 and differ here.
        if (na != nb || std::memcmp(pa.data(), pb.data(), static_cast<std::size_t>(na)) != 0) return false;
        if (na == 0) return true;
    }
}

// False means a read error or a refusal by the sink, which may already hold earlier pieces; an
// empty file succeeds without a write.
bool copy_bytes(const std::string& from, DownloadSink& to) {
    ReadFd in(from);
    if (!in.open()) return false;
    std::vector<std::uint8_t> piece(kPieceBytes);
    for (;;) {
        const ssize_t n = in.fill(piece);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!to.write(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)))) return false;
    }
}

}  // namespace hostlink::posix
