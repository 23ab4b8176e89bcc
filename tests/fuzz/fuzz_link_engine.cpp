// Feeds the link engine a device that the input plays: each write of the PC
// is answered (or not) with a unit the input chooses among those a device may
// send in the engine's state - a response, a block, a control byte, its
// corruptions - or, now and then, with arbitrary bytes; between answers the
// input ticks the clock, presses Cancel or pulls the line. The first bytes
// choose the command, the display mode and the options.
//
// Every input runs twice: the device's answers delivered whole, one read per
// answer, and byte by byte. A device's answers mean the same however the line
// cuts them into reads, so both runs must put the same bytes on the wire, end
// with the same outcome and write the same PC file (where arbitrary bytes were
// sent, the protocol itself reads differently by the read, and only the end
// is checked). AddressSanitizer catches any read outside the received bytes
// and any write outside the caller's buffers, which are allocated at their
// exact sizes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_link.h"

using namespace hostlink;
using namespace hostlink::testing;

namespace {

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    std::uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    Bytes take(std::size_t k) {
        k = std::min(k, n_ - pos_);
        Bytes b(d_ + pos_, d_ + pos_ + k);
        pos_ += k;
        return b;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

constexpr std::uint8_t kCommands[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 15, 16, 17, 18, 20};
constexpr std::int32_t kModes[] = {-3, -2, -1, 0, 1, 5};

class MemorySink : public DownloadSink {
public:
    bool write(std::span<const std::uint8_t> b) override {
        if (fails) return false;
        file.insert(file.end(), b.begin(), b.end());
        return true;
    }
    bool fails = false;
    Bytes file;
};

class ShortUpload : public UploadSource {
public:
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        if (fails) return -1;
        const std::size_t k = std::min<std::size_t>(n, left_);
        std::memset(dest, 0x5A, k);
        left_ -= k;
        return static_cast<std::ptrdiff_t>(k);
    }
    bool fails = false;

private:
    std::size_t left_ = 300;
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The device: answers a write of the PC with a unit fit for the state the
// engine is in after that write.
class Device {
public:
    Device(Input& in, EngineRig& rig) : in_(in), rig_(rig) {}

    Bytes answer(const Bytes& w) {
        if (in_.byte() % 16 == 0) return junk();
        const std::uint8_t choice = in_.byte();
        switch (rig_.engine.state()) {
            case LinkState::AwaitHello: return choice % 4 == 0 ? Bytes{} : Bytes{wire::CR, wire::LF};
            case LinkState::AwaitHelloAck:
                return choice % 3 == 0   ? Bytes{}
                       : choice % 3 == 1 ? Bytes{wire::ACK}
                                         : Bytes{wire::CR, wire::LF, wire::ACK};
            case LinkState::AwaitRequestAck:
                if (w.size() < 5) return {};  // the ACK of a listing page, before its next request
                switch (choice % 6) {
                    case 0: return {};
                    case 1: return Bytes{wire::CAN};
                    case 2: return Bytes{0x42};       // neither ACK nor CAN
                    case 3: return Bytes{wire::ACK};  // the answer comes later
                    default: return Bytes{wire::ACK} + response_to(w[0]);
                }
            case LinkState::AwaitResponse: return choice % 2 ? response_to(rig_.engine.command_code()) : Bytes{};
            case LinkState::ReceiveFileBlocks: return block_answer(choice);
            case LinkState::AwaitUploadStart:
            case LinkState::AwaitSysfileStart:
            case LinkState::AwaitUploadBlockAck:
            case LinkState::AwaitSysfileBlockAck: {
                constexpr std::uint8_t kReplies[] = {wire::ACK, wire::NAK, wire::ACK, wire::CAN, 0x33, 0};
                const std::uint8_t r = kReplies[choice % sizeof kReplies];
                return r == 0 ? Bytes{} : Bytes{r};
            }
            case LinkState::Ended: return {};
        }
        return {};
    }

    // The device may also speak on its own: an answer it owed.
    Bytes late_answer() {
        if (rig_.engine.state() != LinkState::AwaitResponse) return {};
        return response_to(rig_.engine.command_code());
    }

    bool junk_sent = false;

private:
    Bytes junk() {
        junk_sent = true;
        return in_.take(in_.byte() % 140);
    }

    Bytes response_to(std::uint8_t running) {
        const std::uint8_t pick = in_.byte();
        // Mostly the command's own answer; now and then another's, or one
        // with no handler passed over before the real one.
        std::uint8_t code = pick % 8 == 0 ? in_.byte() % 20 : running;
        const std::uint16_t status = pick % 5 == 0 ? in_.byte() : 0;
        Bytes data;
        if (code == command::Download) {
            data.resize(9);
            wire::put_u32(data.data(), in_.byte() * 4u);  // a file of a few blocks
            data[8] = in_.byte();
        } else {
            data = in_.take(in_.byte() % 5 == 0 ? 600 : in_.byte() % 60);
            if (data.size() > 514) data.resize(514);
        }
        Bytes r = response(code, status, data, in_.byte());
        if (pick % 11 == 0) r.back() ^= 0x55;  // damaged on the line
        if (pick % 13 == 0) r = response(19, 0, in_.take(3)) + r;
        return r;
    }

    Bytes block_answer(std::uint8_t choice) {
        switch (choice % 8) {
            case 0: return {};
            case 1: return Bytes{wire::EOT};
            case 2: return Bytes{wire::CAN};
            case 3: return Bytes{0x55};  // a stray byte
            default: {
                Bytes data = in_.take(128);
                std::uint8_t number = next_block_;
                if (choice % 8 == 4) number = in_.byte();  // repeated, lost, anything
                std::uint8_t block[wire::kBlockSize];
                wire::build_block(number, data, block);
                if (choice % 8 == 5) block[wire::kBlockSize - 1] ^= 0x01;  // bad sum
                if (number == next_block_ && choice % 8 != 5) ++next_block_;
                return Bytes(block, block + sizeof block);
            }
        }
    }

    Input& in_;
    EngineRig& rig_;
    std::uint8_t next_block_ = 1;
};

struct Run {
    std::vector<Bytes> writes;
    std::int32_t result = 0;
    Cause cause = Cause::Success;
    int closes = 0;
    Bytes file;
    bool junk = false;
    bool operator==(const Run&) const = default;
};

Run run(const std::uint8_t* data, std::size_t size, bool bytewise, bool traced) {
    Input in(data, size);
    EngineRig rig;
    rig.trace.enabled = traced;
    rig.link.port_open = true;
    const std::uint8_t code = kCommands[in.byte() % sizeof kCommands];
    const std::int32_t mode = kModes[in.byte() % (sizeof kModes / sizeof kModes[0])];
    const std::uint8_t options = in.byte();
    rig.engine.options().silence_limit_seconds = options % 4 == 0 ? options % 7 : 0;
    rig.engine.options().prompt_cancel = options & 0x80;
    rig.set_plain(code, in.byte());

    // The caller's buffers at their exact sizes.
    auto listing = std::make_unique<std::uint8_t[]>(22 * 3);
    auto out = std::make_unique<std::uint8_t[]>(512);
    auto text = std::make_unique<char[]>(513);
    int chk_code = 0;
    int counts[2] = {};
    auto sysfile = std::make_unique<std::uint8_t[]>(512);
    std::memset(sysfile.get(), 0x33, 512);
    MemorySink download;
    download.fails = options % 29 == 1;
    ShortUpload upload;
    upload.fails = options % 31 == 1;

    CommandResults& r = rig.engine.results();
    r.destination = code == command::Directory ? listing.get() : out.get();
    r.capacity_left = code == command::Directory ? 22 * 3 : 0;
    if (code == command::Version) r.destination = out.get() + 512 - 8;
    if (code == command::GetClock) r.destination = out.get() + 512 - 6;
    r.chkdsk_code = &chk_code;
    r.chkdsk_text = text.get();
    r.chkdsk_counts = counts;
    rig.engine.transfer().transfer_size = 512;
    transfer::MemorySource sysfile_source(sysfile.get(), 512);
    rig.setup.download = &download;
    rig.setup.upload = code == command::SetSysfile ? static_cast<UploadSource*>(&sysfile_source) : &upload;
    rig.setup.free_space = DiskSpace{512, options % 37 == 1 ? 0u : 1u << 20};

    Device device(in, rig);
    std::deque<Bytes> pending;
    rig.link.on_write = [&](const Bytes& w) {
        Bytes a = device.answer(w);
        if (!a.empty()) pending.push_back(std::move(a));
    };
    auto deliver_pending = [&] {
        while (!pending.empty() && !rig.closed()) {
            const Bytes unit = std::move(pending.front());
            pending.pop_front();
            if (bytewise) {
                rig.link.deliver_bytewise(unit);
            } else {
                rig.link.deliver(unit);
            }
        }
    };

    rig.start(mode);
    if (code == command::Negotiate) rig.link.on_write(Bytes{});  // the device's first hello
    while (!in.empty() && !rig.closed()) {
        deliver_pending();
        if (rig.closed()) break;
        switch (in.byte() % 8) {
            case 0: rig.runner.cancel(); break;
            case 1: {
                Bytes late = device.late_answer();
                if (!late.empty()) pending.push_back(std::move(late));
                break;
            }
            case 2:
                if (in.byte() % 8 == 0) rig.runner.line_lost();
                break;
            default: rig.link.tick(); break;
        }
    }
    // However it went, the exchange ends once the clock runs long enough, or
    // (where only Cancel bounds a wait) once the user presses Cancel.
    rig.link.on_write = nullptr;
    pending.clear();
    rig.link.ticks_until_closed(2 * 600 + 10);
    if (!rig.closed()) {
        rig.runner.cancel();
        rig.link.ticks_until_closed(2 * 600 + 10);
    }
    return Run{rig.link.writes,        rig.engine.result(), rig.engine.outcome().cause(),
               rig.link.dialog_closes, download.file,       device.junk_sent};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every eighth input length runs with the trace on, so that its
    // formatting sees arbitrary bytes too.
    const bool traced = size % 8 == 0;
    const Run whole = run(data, size, false, traced);
    const Run bytewise = run(data, size, true, traced);
    if (whole.closes != 1 || bytewise.closes != 1) __builtin_trap();
    if (!whole.junk && !bytewise.junk && !(whole == bytewise)) __builtin_trap();
    return 0;
}
