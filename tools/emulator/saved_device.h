// A device that outlasts its process: the folder of the built-in emulator,
// which keeps what a real device keeps while it is off.
//
//   DIR/flash         the flash (a FlashFs folder)
//   DIR/clock-offset  how many seconds the device's clock is ahead of this
//                     computer's local time, as decimal text
//   DIR/system-file   the 512 bytes of the system file
//   DIR/in-use        locked while a process serves the device; names it
//
// One process at a time serves a folder, as one program at a time has a
// real device's port: a second one is refused with the first one's name.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hl::emu {

// Another process serves the folder; what() names it as it named itself.
class DeviceInUse : public std::runtime_error {
public:
    explicit DeviceInUse(const std::string& user) : std::runtime_error(user) {}
};

class SavedDevice {
public:
    // Creates the folder when missing and takes it for this process; `user`
    // is what a second process is told is using it (say, the command line).
    // Throws DeviceInUse, or std::runtime_error when the folder cannot be had.
    SavedDevice(std::filesystem::path dir, const std::string& user);
    ~SavedDevice();
    SavedDevice(const SavedDevice&) = delete;
    SavedDevice& operator=(const SavedDevice&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path flash_dir() const;

    // No flash yet: the folder's first use (or the first after forget()).
    bool is_new() const;
    // Fills the flash of a new folder: `fill` writes into an empty folder,
    // which becomes the flash only when it returns true, so that a fill cut
    // short leaves the folder new. Returns false (and why) when it fails.
    bool create_flash(const std::function<bool(const std::filesystem::path&, std::string*)>& fill, std::string* error);
    // Forgets the flash, the clock and the system file: the device as new.
    bool forget(std::string* error);

    // 0 when none was kept (or what was kept is not a number).
    int64_t clock_offset() const;
    bool keep_clock_offset(int64_t seconds) const;
    // Empty when none was kept (or what was kept is not 512 bytes).
    std::vector<uint8_t> system_file() const;
    bool keep_system_file(const std::array<uint8_t, 512>& data) const;

private:
    std::filesystem::path dir_;
    int lock_fd_ = -1;
};

}  // namespace hl::emu
