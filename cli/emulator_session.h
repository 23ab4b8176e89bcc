// `--emulator`: the emulated device on a pseudo-terminal, served from a
// thread of this process for as long as the session lives. Its flash, clock
// and system file are kept in a folder between runs (see saved_device.h).
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace hl::emu {
class PtyServer;
class SavedDevice;
}  // namespace hl::emu

namespace hostlink::cli {

struct EmulatorSetup {
    std::string dir;       // the emulator's folder
    std::string user;      // this run as another one is told it, e.g. "hostlink --emulator ls"
    bool reset = false;    // forget the flash, clock and system file and start with the samples
    std::string wire_log;  // when not empty, both directions of the line are logged there
};

class EmulatorSession {
public:
    // A new (or reset) folder gets the sample files first. Throws
    // hl::emu::DeviceInUse when another process serves the folder, and
    // std::runtime_error when the folder or the terminal cannot be had.
    explicit EmulatorSession(const EmulatorSetup& setup);
    ~EmulatorSession();
    EmulatorSession(const EmulatorSession&) = delete;
    EmulatorSession& operator=(const EmulatorSession&) = delete;

    // The terminal to use as the serial port.
    const std::string& port_path() const;

private:
    std::unique_ptr<hl::emu::SavedDevice> saved_;
    std::unique_ptr<hl::emu::PtyServer> server_;
    std::thread thread_;
};

}  // namespace hostlink::cli
