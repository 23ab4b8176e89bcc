#include "saved_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace hl::emu {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFlash = "flash";
constexpr const char* kFlashBeingFilled = "flash.new";
constexpr const char* kClockOffset = "clock-offset";
constexpr const char* kSystemFile = "system-file";
constexpr const char* kInUse = "in-use";
constexpr std::size_t kSystemFileSize = 512;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Beside, then renamed over: a process stopped half-way leaves the old file.
bool write_whole(const fs::path& p, std::string_view data) {
    const fs::path part = p.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(part, p, ec);
    return !ec;
}

std::string why(const std::error_code& ec) { return ec.message(); }

}  // namespace

SavedDevice::SavedDevice(fs::path dir, const std::string& user) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw std::runtime_error("cannot make the emulator's folder " + dir_.string() + ": " + why(ec));
    const fs::path lock = dir_ / kInUse;
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) throw std::runtime_error("cannot open " + lock.string() + ": " + std::strerror(errno));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock_fd_);
        if (error == EWOULDBLOCK) {
            std::string other = read_all(lock);
            throw DeviceInUse(other.empty() ? "another process" : other);
        }
        throw std::runtime_error("cannot lock " + lock.string() + ": " + std::strerror(error));
    }
    const std::string text = user + " (pid " + std::to_string(::getpid()) + ")";
    // Who holds the lock is a courtesy to the next process; failing to say so changes nothing else.
    [[maybe_unused]] const bool said =
        ::ftruncate(lock_fd_, 0) == 0 &&
        ::pwrite(lock_fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

SavedDevice::~SavedDevice() { ::close(lock_fd_); }

fs::path SavedDevice::flash_dir() const { return dir_ / kFlash; }

bool SavedDevice::is_new() const {
    std::error_code ec;
    return !fs::is_directory(flash_dir(), ec);
}

bool SavedDevice::create_flash(const std::function<bool(const fs::path&, std::string*)>& fill, std::string* error) {
    const fs::path filling = dir_ / kFlashBeingFilled;
    std::error_code ec;
    fs::remove_all(filling, ec);
    if (!ec) fs::create_directory(filling, ec);
    if (ec) {
        if (error) *error = "cannot make " + filling.string() + ": " + why(ec);
        return false;
    }
    if (!fill(filling, error)) return false;
    fs::rename(filling, flash_dir(), ec);
    if (ec && error) *error = "cannot rename " + filling.string() + ": " + why(ec);
    return !ec;
}

bool SavedDevice::forget(std::string* error) {
    std::error_code ec;
    for (const char* name : {kFlash, kFlashBeingFilled, kClockOffset, kSystemFile}) {
        fs::remove_all(dir_ / name, ec);
        if (ec) {
            if (error) *error = "cannot remove " + (dir_ / name).string() + ": " + why(ec);
            return false;
        }
    }
    return true;
}

int64_t SavedDevice::clock_offset() const {
    const std::string text = read_all(dir_ / kClockOffset);
    int64_t seconds = 0;
    const auto end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, seconds);
    const bool whole = ec == std::errc() && (stop == end || (*stop == '\n' && stop + 1 == end));
    return whole ? seconds : 0;
}

bool SavedDevice::keep_clock_offset(int64_t seconds) const {
    return write_whole(dir_ / kClockOffset, std::to_string(seconds) + "\n");
}

std::vector<uint8_t> SavedDevice::system_file() const {
    const std::string data = read_all(dir_ / kSystemFile);
    if (data.size() != kSystemFileSize) return {};
    return std::vector<uint8_t>(data.begin(), data.end());
}

bool SavedDevice::keep_system_file(const std::array<uint8_t, 512>& data) const {
    return write_whole(dir_ / kSystemFile, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace hl::emu
