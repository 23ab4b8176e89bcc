// The emulated device served on a pseudo-terminal: the PC side opens the
// slave end as its serial port, the server answers on the master end.
//
//   hl::emu::PtyServer server(cfg, {});
//   std::thread t([&] { server.serve(); });
//   ... open server.slave_path() ...
//   server.request_stop();
//   t.join();
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "device.h"

namespace hl::emu {

struct PtyOptions {
    // Paces the device's output to baud/10 bytes per second; 0 sends at once.
    uint64_t baud = 0;
    // Both directions of the line, as in wire_log.h; empty: no log.
    std::string wire_log_path;
    // With a baud rate: the PC's bytes too reach the device only when their
    // 10 bits have passed, and the device's are written when their last bit
    // would arrive at the PC.
    bool pace_pc = false;
    // Non-empty: the XMODEM data phases are left to lrzsz's sx and rx, whose
    // files live in this existing folder (see xmodem_peer.h).
    std::filesystem::path xmodem_peer_dir;
    // The outside peer's own notes on standard error are dropped.
    bool quiet_peer = false;
};

class PtyServer {
public:
    // Opens the terminal and builds the device. Throws std::runtime_error
    // (or the device's std::invalid_argument) when either fails.
    PtyServer(Config config, PtyOptions options);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The terminal the PC opens, e.g. "/dev/pts/7".
    const std::string& slave_path() const;

    // Serves until request_stop(). With poll_mask, the wait for the line
    // runs with that signal mask (ppoll), so a program can keep its stop
    // signals blocked everywhere else without missing one.
    void serve(const sigset_t* poll_mask = nullptr);

    // Safe from any thread and from a signal handler.
    void request_stop();

    const Device& device() const;

    // With pace_pc: how late the paced line delivered the last byte of each
    // burst, either way ("device->PC ...; PC->device ..."); empty otherwise.
    // Read it once serve() has returned.
    std::string pacing_report() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hl::emu
