// XMODEM (128-byte blocks, 8-bit sum) for the device's side of the bulk
// transfers. Both ends are plain state machines: feed received bytes and the
// current time in milliseconds, collect the bytes to send. They also work
// against any other XMODEM peer, which is how they are checked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes.h"

namespace hl::emu {

enum class TransferStatus { Running, Done, Failed };

// Misbehaviours of the sending side; a block number K counts blocks from 1
// in the order of the data (the wire number is K modulo 256). -1 is off.
struct SendFaults {
    int64_t repeat_block = -1;  // block K goes out twice in a row
    int64_t skip_block = -1;    // block K is never sent
    int64_t eot_after = -1;     // EOT right after block K
    int64_t can_after = -1;     // CAN after block K is acknowledged (0: instead of block 1)
    int64_t silent_after = -1;  // nothing more after block K is acknowledged (0: nothing at all)
    bool extra_block = false;   // one more block (all fill bytes) before the EOT
    int64_t eot_pause_ms = -1;  // the EOT goes out only this long after the last block's ACK
};

struct ReceiveFaults {
    int64_t nak_block = -1;   // block K is refused once with NAK although it is good
    int64_t can_after = -1;   // CAN in answer to what follows block K (0: instead of the start NAK)
    bool no_eot_ack = false;  // the EOT is never acknowledged
};

class XmodemSender {
public:
    // How long the sender waits without hearing anything before it gives up.
    static constexpr uint64_t kIdleLimitMs = 60000;
    static constexpr int kMaxRetries = 10;

    XmodemSender(Bytes data, SendFaults faults, uint64_t now_ms);

    void on_byte(uint8_t b, uint64_t now_ms, Bytes& out);
    void on_time(uint64_t now_ms, Bytes& out);
    std::optional<uint64_t> deadline() const;

    TransferStatus status() const { return status_; }
    const std::string& outcome() const { return outcome_; }
    // Distinct blocks acknowledged so far (a repetition counts once).
    std::size_t blocks_acked() const { return blocks_acked_; }

private:
    struct Step {
        enum Kind { Block, Eot, Can, Silent, Pause } kind;
        std::size_t ordinal;  // block ordinal from 1 (Block); milliseconds (Pause)
    };
    enum class Phase { AwaitStart, AwaitAck, Quiet, Paused, Finished };

    void send_step(Bytes& out, uint64_t now_ms);
    void finish(TransferStatus s, std::string why);

    Bytes data_;
    std::vector<Step> plan_;
    std::size_t index_ = 0;
    Phase phase_ = Phase::AwaitStart;
    int retries_ = 0;
    uint64_t last_heard_ms_;
    uint64_t resume_at_ms_ = 0;  // Paused: when the next step goes out
    std::size_t blocks_acked_ = 0;
    std::size_t last_acked_ordinal_ = 0;
    TransferStatus status_ = TransferStatus::Running;
    std::string outcome_;
};

class XmodemReceiver {
public:
    static constexpr uint64_t kByteGapMs = 1000;     // a block stalls: NAK
    static constexpr uint64_t kBlockWaitMs = 10000;  // no block comes: NAK again
    static constexpr int kMaxRetries = 10;

    // With a size, exactly that many bytes are kept and an EOT before they have
    // all come is refused with CAN; without, every data byte is kept.
    XmodemReceiver(std::optional<uint32_t> size, ReceiveFaults faults);

    // Sends the NAK that asks the peer to start.
    void start(uint64_t now_ms, Bytes& out);
    void on_byte(uint8_t b, uint64_t now_ms, Bytes& out);
    void on_time(uint64_t now_ms, Bytes& out);
    std::optional<uint64_t> deadline() const;

    TransferStatus status() const { return status_; }
    const std::string& outcome() const { return outcome_; }
    const Bytes& data() const { return data_; }

private:
    enum class Phase { Idle, InBlock, IgnoringEot, Finished };

    void take_block(Bytes& out);
    void refuse(Bytes& out);
    void fail_with_can(std::string why, Bytes& out);
    void finish(TransferStatus s, std::string why);

    std::optional<uint32_t> size_;
    ReceiveFaults faults_;
    bool nak_fault_used_ = false;
    Phase phase_ = Phase::Idle;
    Bytes block_;
    Bytes data_;
    std::size_t next_ordinal_ = 1;
    int retries_ = 0;
    uint64_t last_ms_ = 0;
    TransferStatus status_ = TransferStatus::Running;
    std::string outcome_;
};

// Watches both directions of a data phase that an outside XMODEM peer runs
// for the device, to tell where it ends: the bytes the PC sends after that
// are the next request, not the peer's. The device sends when
// `device_sends` (the PC's ACK of the device's EOT ends it), otherwise it
// receives (the device's ACK of the PC's EOT ends it). A CAN from either side
// ends it too.
class XmodemEndWatch {
public:
    explicit XmodemEndWatch(bool device_sends) : device_sends_(device_sends) {}

    // A byte from the PC. True when it belongs to the data phase (and goes to
    // the peer); false once the phase is over.
    bool pc_byte(uint8_t b);
    // A byte from the peer, on its way to the PC.
    void peer_byte(uint8_t b);
    bool over() const { return over_; }

private:
    // Follows the block-carrying direction: SOH and 131 more bytes, or EOT.
    // Returns true for an EOT that starts a frame.
    bool frame_byte(uint8_t b);

    bool device_sends_;
    std::size_t block_left_ = 0;
    bool eot_seen_ = false;
    bool over_ = false;
};

}  // namespace hl::emu
