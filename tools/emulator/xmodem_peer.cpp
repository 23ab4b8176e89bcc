/*
 * Runs the data phase in a child process: the constructor lays out the file and starts sx or rx,
 * the caller moves bytes through send() and output_fd() and shows them to the watch, and finish()
 * reaps the child and collects the result. A positive pid_ means the child is still to be reaped,
 * which decides what the destructor does.
 */
#include "xmodem_peer.h"

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace hl::emu {
namespace {

constexpr const char* kSx = "/usr/bin/sx";
constexpr const char* kRx = "/usr/bin/rx";
constexpr const char* kSendName = "send.bin";
constexpr const char* kReceiveName = "received.bin";

void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

XmodemPeer::XmodemPeer(const HandOver& h, const std::filesystem::path& dir, bool quiet)
    : kind_(h.kind), watch_(h.kind == HandOver::Send) {
    const bool send = h.kind == HandOver::Send;
    file_ = dir / (send ? kSendName : kReceiveName);
    std::error_code ec;
    // Clears a file left by an earlier run, so finish() does not take old data for a new result.
    std::filesystem::remove(file_, ec);
    if (send) write_file(file_, h.data);
    // 128-byte blocks with the 8-bit sum: sx answers the receiver's NAK with
    // them, rx asks with NAK (no -c) and neither uses 1K blocks (no -k).
    const std::vector<std::string> argv = {send ? kSx : kRx, "--xmodem", "--binary", "--quiet",
                                           file_.filename().string()};
    const PipedChild child = spawn_piped(argv, dir, quiet);
    pid_ = child.pid;
    to_ = child.to;
    from_ = child.from;
    // A read with nothing waiting then returns at once instead of stalling the loop that also
    // serves the line.
    fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
}

XmodemPeer::~XmodemPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

void XmodemPeer::send(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (to_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(to_);  // the peer has gone: what the PC still sends is lost
            to_ = -1;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void XmodemPeer::terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
}

bool XmodemPeer::finish(Bytes& received) {
    // -1 does not decode as a normal exit, so without a child to wait for the result is false.
    int status = -1;
    if (pid_ > 0) {
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Keeps the destructor from signalling a pid the system may have given to another process.
        pid_ = -1;
    }
    // Exit code 0 is not enough: the watch must also have seen the transfer end on the line.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && watch_.over();
    if (ok && kind_ == HandOver::Receive) {
        std::ifstream in(file_, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return ok;
}

}  // namespace hl::emu
