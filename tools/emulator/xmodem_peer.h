// hl-emulator's outside XMODEM peer: lrzsz's sx (the device sends a file) or
// rx (the device receives one) as a child process, its standard input and
// output joined to the line by PtyServer's loop. Its files live in a
// scratch folder of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bytes.h"
#include "device.h"
#include "xmodem.h"

namespace hl::emu {

class XmodemPeer {
public:
    // After the data phase is over on the line, the peer has this long to
    // leave before it is ended.
    static constexpr uint64_t kExitGraceMs = 2000;

    // Starts sx or rx for the hand-over in `dir` (which must exist). Throws
    // std::runtime_error when it cannot.
    XmodemPeer(const HandOver& h, const std::filesystem::path& dir, bool quiet);
    ~XmodemPeer();
    XmodemPeer(const XmodemPeer&) = delete;
    XmodemPeer& operator=(const XmodemPeer&) = delete;

    int input_fd() const { return to_; }     // the peer's standard input
    int output_fd() const { return from_; }  // the peer's standard output
    XmodemEndWatch& watch() { return watch_; }

    // Writes the PC's bytes to the peer (drops them when it has gone).
    void send(std::span<const uint8_t> bytes);
    // Ends the peer by its pid (SIGTERM) when it overstays.
    void terminate();
    // After its output has closed: waits for it and says whether it completed
    // the transfer; `received` gets the file it wrote (a Receive).
    bool finish(Bytes& received);

private:
    HandOver::Kind kind_;
    std::filesystem::path file_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    XmodemEndWatch watch_;
};

}  // namespace hl::emu
