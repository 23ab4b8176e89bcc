// Feeds arbitrary reads, timer messages and cancels to the link engine. The
// input is a little program: the first bytes choose the command and the
// display mode, then each operation byte either delivers a chunk of raw bytes,
// delivers a well-formed response (so that every state can be reached
// despite the checksums), ticks the clock or presses Cancel. AddressSanitizer
// catches any read outside the received bytes and any write outside the
// caller's buffers, which are allocated at their exact sizes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_link.h"
#include "hostlink/protocol/wire_trace.h"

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

class NullDownload : public DownloadSink {
public:
    bool write(std::span<const std::uint8_t> b) override {
        volatile std::uint8_t sink = 0;
        for (auto x : b) sink = static_cast<std::uint8_t>(sink ^ x);  // touch every byte handed over
        return true;
    }
    std::optional<DiskSpace> free_space() override { return DiskSpace{512, 1u << 20}; }
};

class ShortUpload : public UploadSource {
public:
    std::ptrdiff_t read(std::uint8_t* dest, std::size_t n) override {
        const std::size_t k = std::min<std::size_t>(n, left_);
        std::memset(dest, 0x5A, k);
        left_ -= k;
        return static_cast<std::ptrdiff_t>(k);
    }

private:
    std::size_t left_ = 300;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every eighth input length runs with the trace on, so that its
    // formatting sees arbitrary bytes too.
    const bool traced = size % 8 == 0;
    if (traced != hostlink::trace::enabled()) hostlink::trace::set_file(traced ? "/dev/null" : nullptr);
    Input in(data, size);
    EngineRig rig;
    rig.link.port_open = true;
    const std::uint8_t code = kCommands[in.byte() % sizeof kCommands];
    const std::int32_t mode = kModes[in.byte() % (sizeof kModes / sizeof kModes[0])];
    rig.set_plain(code, in.byte());

    // The caller's buffers at their exact sizes.
    auto listing = std::make_unique<std::uint8_t[]>(22 * 3);
    auto out = std::make_unique<std::uint8_t[]>(512);
    auto text = std::make_unique<char[]>(513);
    int chk_code = 0;
    int counts[2] = {};
    auto sysfile = std::make_unique<std::uint8_t[]>(512);
    std::memset(sysfile.get(), 0x33, 512);
    NullDownload download;
    ShortUpload upload;

    CommandResults& r = rig.engine.results();
    r.destination = code == command::Directory ? listing.get() : out.get();
    r.capacity_left = code == command::Directory ? 22 * 3 : 0;
    if (code == command::Version) r.destination = out.get() + 512 - 8;
    if (code == command::GetClock) r.destination = out.get() + 512 - 6;
    r.chkdsk_code = &chk_code;
    r.chkdsk_text = text.get();
    r.chkdsk_counts = counts;
    TransferState& t = rig.engine.transfer();
    t.download = &download;
    transfer::MemorySource sysfile_source(sysfile.get(), 512);
    t.upload = code == command::SetSysfile ? static_cast<UploadSource*>(&sysfile_source) : &upload;
    t.transfer_size = 512;

    rig.start(mode);
    while (!in.empty() && !rig.closed()) {
        switch (in.byte() % 5) {
            case 0: rig.link.deliver(in.take(in.byte() % 140)); break;
            case 1: {
                const std::uint8_t answer = in.byte();
                const std::uint16_t status = in.byte() % 4 == 0 ? in.byte() : 0;
                const std::uint8_t sub = in.byte();
                rig.link.deliver(response(answer, status, in.take(in.byte() * 3), sub));
                break;
            }
            case 2: rig.link.tick(); break;
            case 3: rig.engine.on_cancel(); break;
            case 4: {  // an XMODEM block with a good sum
                Bytes data = in.take(128);
                std::uint8_t block[wire::kBlockSize];
                wire::build_block(in.byte(), data, block);
                rig.link.deliver(Bytes(block, block + sizeof block));
                break;
            }
        }
    }
    // However it went, the exchange ends once the clock runs long enough, or
    // (where only Cancel bounds a wait) once the user presses Cancel.
    rig.link.ticks_until_closed(2 * 600 + 10);
    if (!rig.closed()) {
        rig.engine.on_cancel();
        rig.link.ticks_until_closed(2 * 600 + 10);
    }
    if (rig.link.dialog_closes != 1) __builtin_trap();
    return 0;
}
