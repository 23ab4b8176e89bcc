// `--emulator`: the emulated device on a pseudo-terminal, served from a
// thread of this process for as long as the session lives.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace hl::emu {
class PtyServer;
}

namespace hostlink::cli {

class EmulatorSession {
public:
    // Seeds an empty or missing flash folder with sample files first.
    // Throws std::runtime_error when the folder or the terminal cannot be had.
    // wire_log: when not empty, both directions of the line are logged there.
    EmulatorSession(const std::string& flash_dir, const std::string& wire_log);
    ~EmulatorSession();
    EmulatorSession(const EmulatorSession&) = delete;
    EmulatorSession& operator=(const EmulatorSession&) = delete;

    // The terminal to use as the serial port.
    const std::string& port_path() const;

private:
    std::unique_ptr<hl::emu::PtyServer> server_;
    std::thread thread_;
};

}  // namespace hostlink::cli
