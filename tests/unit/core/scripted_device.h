// A device on the far end of the line, scripted by the test: it acknowledges
// each request and answers it with the next queued reply, serves the blocks
// of a download one per ACK or NAK of the PC, takes the blocks of an upload or
// a system-file send, and answers the negotiation. Every write of the PC is
// logged with the simulated time it was made at.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace hostlink::testing {

// A 128-byte XMODEM block as the device builds it, padded with `fill`.
inline Bytes xmodem_block(std::uint8_t number, const Bytes& data, std::uint8_t fill = 0x1A) {
    Bytes b{wire::SOH, number, static_cast<std::uint8_t>(~number)};
    for (std::size_t i = 0; i < 128; ++i) b.push_back(i < data.size() ? data[i] : fill);
    unsigned sum = 0;
    for (std::size_t i = 3; i < 131; ++i) sum += b[i];
    b.push_back(static_cast<std::uint8_t>(sum));
    return b;
}

// Bytes 0, 1, 2, ... with a period that is no multiple of 128, so that a
// block in the wrong place shows.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    return b;
}

// The device's answer to a download request: size, FAT time, FAT date, attributes.
inline Bytes download_response(std::int32_t size, std::uint16_t time, std::uint16_t date, std::uint8_t attributes,
                               std::uint16_t status = 0) {
    Bytes data(9);
    wire::put_u32(data.data(), static_cast<std::uint32_t>(size));
    wire::put_u16(data.data() + 4, time);
    wire::put_u16(data.data() + 6, date);
    data[8] = attributes;
    return response(command::Download, status, data);
}

class ScriptedDevice {
public:
    enum class Phase { Command, DownloadStart, Download, UploadStart, Upload };
    struct Write {
        int tick;
        Bytes bytes;
    };

    // ---- the script
    // ACK and a response in one read, for the next request. A successful
    // answer to 8, 9 or 17 moves the device into that data phase.
    void respond(const Bytes& packet) {
        Bytes all{wire::ACK};
        all.insert(all.end(), packet.begin(), packet.end());
        Phase next = Phase::Command;
        const std::uint16_t status = wire::get_u16(packet.data() + 4);
        if (status == 0 && packet[0] == command::Download && packet.size() >= 16) next = Phase::DownloadStart;
        if (status == 0 && (packet[0] == command::Upload || packet[0] == command::SetSysfile))
            next = Phase::UploadStart;
        replies.push_back({all, next});
    }
    void respond(std::uint8_t code, std::uint16_t status, const Bytes& data = {}, std::uint8_t subcode = 0) {
        respond(response(code, status, data, subcode));
    }
    // Any bytes at all as the answer to the next request.
    void reply_raw(const Bytes& bytes) { replies.push_back({bytes, Phase::Command}); }
    // The blocks of `content` and the EOT, each the answer to one ACK or NAK.
    void serve_file(const Bytes& content, std::uint8_t fill = 0x1A) {
        for (std::size_t k = 0; k * 128 < content.size(); ++k) serve.push_back(block_of(content, k, fill));
        serve.push_back(Bytes{wire::EOT});
    }
    // Block k (counted from 0) of `content`, numbered as the k+1-th block.
    static Bytes block_of(const Bytes& content, std::size_t k, std::uint8_t fill = 0x1A) {
        const std::size_t from = k * 128;
        const std::size_t to = std::min(content.size(), from + 128);
        return xmodem_block(static_cast<std::uint8_t>(k + 1),
                            Bytes(content.begin() + static_cast<std::ptrdiff_t>(from),
                                  content.begin() + static_cast<std::ptrdiff_t>(to)),
                            fill);
    }

    // Download: answers to the PC's start NAK and each following ACK or NAK;
    // an empty entry, or none left, is silence.
    std::deque<Bytes> serve;
    // Upload and system file: answers to each block and EOT; ACK when none left.
    std::deque<Bytes> block_answers;
    // Whether the device asks for the upload with its NAK.
    bool start_nak = true;

    // ---- what the device saw
    std::vector<Bytes> requests;
    std::vector<Bytes> blocks;  // every block received, repetitions included
    std::vector<Write> log;     // every write of the PC
    int hellos = 0;             // hello answers received
    int eots = 0;
    int cans = 0;
    Phase phase = Phase::Command;

    void attach(FakePlatform& p) {
        clock_ = &p.link.ticks;
        p.device = [this](const Bytes& w) { return (*this)(w); };
    }

    Bytes operator()(const Bytes& w) {
        log.push_back({clock_ ? *clock_ : 0, w});
        if (w.empty()) return Bytes{wire::CR, wire::LF};  // the hello that starts a negotiation
        if (w == Bytes(wire::kHelloAnswer.begin(), wire::kHelloAnswer.end())) {
            ++hellos;
            return Bytes{wire::ACK};
        }
        if (w.size() == 1) return control(w[0]);
        if (phase == Phase::Upload && w.size() == wire::kBlockSize && w[0] == wire::SOH) {
            blocks.push_back(w);
            return next(block_answers, Bytes{wire::ACK});
        }
        requests.push_back(w);
        if (replies.empty()) return {};
        Reply r = replies.front();
        replies.pop_front();
        phase = r.next;
        return r.bytes;
    }

    // The PC's writes from the first one equal to `w` on (inclusive).
    std::vector<Write> writes_from(const Bytes& w) const {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].bytes == w) return {log.begin() + static_cast<std::ptrdiff_t>(i), log.end()};
        }
        return {};
    }
    int count(const Bytes& w) const {
        int n = 0;
        for (const auto& x : log) n += x.bytes == w;
        return n;
    }

private:
    struct Reply {
        Bytes bytes;
        Phase next;
    };

    Bytes control(std::uint8_t b) {
        if (b == wire::CAN) {
            ++cans;
            phase = Phase::Command;
            return {};
        }
        switch (phase) {
            case Phase::DownloadStart:
                if (b != wire::NAK) return {};  // the ACK of the response
                phase = Phase::Download;
                return next(serve, {});
            case Phase::Download: return (b == wire::ACK || b == wire::NAK) ? next(serve, {}) : Bytes{};
            case Phase::UploadStart:
                if (b != wire::ACK) return {};
                phase = Phase::Upload;
                return start_nak ? Bytes{wire::NAK} : Bytes{};
            case Phase::Upload:
                if (b != wire::EOT) return {};
                ++eots;
                return next(block_answers, Bytes{wire::ACK});
            case Phase::Command: break;
        }
        return {};
    }
    static Bytes next(std::deque<Bytes>& q, const Bytes& otherwise) {
        if (q.empty()) return otherwise;
        Bytes b = q.front();
        q.pop_front();
        return b;
    }

    std::deque<Reply> replies;
    const int* clock_ = nullptr;
};

using Delivery = FakePlatform::Delivery;

// Every way the device's bytes may reach the engine, as a test parameter:
// whole, byte by byte, and with bytes trailing in each read.
inline const auto kEveryDelivery = ::testing::Values(Delivery::Whole, Delivery::Bytewise, Delivery::Trailing);
inline std::string delivery_text(Delivery d) {
    switch (d) {
        case Delivery::Whole: return "Whole";
        case Delivery::Bytewise: return "Bytewise";
        case Delivery::Trailing: return "Trailing";
    }
    return "Unknown";
}
inline std::string delivery_name(const ::testing::TestParamInfo<Delivery>& info) { return delivery_text(info.param); }
inline void PrintTo(Delivery d, std::ostream* os) { *os << delivery_text(d); }

// A platform with the device attached, the port open, and the arguments every
// export takes first; the device's answers reach the engine as `delivery`
// cuts them into reads.
struct Bench {
    FakePlatform p;
    ScriptedDevice dev;
    CallArgs args{1, DisplayMode::kText, 3};
    CallFrame& frame = p.frame;

    explicit Bench(FakePlatform::Delivery delivery = FakePlatform::Delivery::Whole) {
        dev.attach(p);
        p.link.port_open = true;
        p.delivery = delivery;
    }
    // The request the PC sent last, without its checksum; empty when none.
    Bytes last_request_body() const {
        if (dev.requests.empty()) return {};
        const Bytes& r = dev.requests.back();
        return Bytes(r.begin(), r.end() - 1);
    }
};

}  // namespace hostlink::testing
