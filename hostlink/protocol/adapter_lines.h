// The adapters on the far end of the port, told apart by looping the
// modem-control lines back, and the pulse adapter's speed switch: the
// sequences of line changes, waits and control bytes, written once for every
// platform. The platform drives and reads the lines and does the waiting
// (ModemLines); nothing here reads a clock.
#pragma once

#include <cstdint>
#include <optional>

namespace hostlink {

enum class AdapterKind : int {
    UnknownAdapter = 0,      // lines and flow control left as the port had them
    HandshakeAdapter = 1,    // CTS follows RTS and DSR follows DTR
    PulseSpeedAdapter = 2,   // nothing looped back, every input line off
    LevelSpeedAdapter = 10,  // CTS follows RTS only: DTR/RTS levels select the speed
};

// The modem-status inputs at one moment.
struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ring = false;
    bool carrier = false;  // RLSD, DCD
};

// The primitives the sequences are made of, on the open port.
class ModemLines {
public:
    virtual ~ModemLines() = default;
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;
    // All off when the status cannot be read.
    virtual ModemInputs read_inputs() = 0;
    virtual void wait_ms(unsigned ms) = 0;
    virtual void write_byte(std::uint8_t byte) = 0;
    // False when the port does not take the rate.
    virtual bool set_baud(std::uint32_t baud) = 0;
    // Around the steps whose timing counts, so that a platform whose waits
    // can be late under load may raise the thread's priority meanwhile.
    virtual void begin_timed_steps() {}
    virtual void end_timed_steps() {}
};

namespace adapter {
// The loopback test reads the inputs this long after changing an output.
inline constexpr unsigned kLoopbackSettleMs = 10;
// The speed switch: both outputs low this long first, then RTS leads DTR,
// the edges around each control byte are this far apart, and each byte gets
// its time on the line at the programming rate before the next edge.
inline constexpr std::uint32_t kProgrammingBaud = 9600;
inline constexpr std::uint8_t kSwitchCommandByte = 0x14;
inline constexpr unsigned kLinesLowMs = 100;
inline constexpr unsigned kRtsLeadMs = 2;
inline constexpr unsigned kEdgeMs = 1;
inline constexpr unsigned kControlByteMs = 20;
}  // namespace adapter

// Drives RTS, then DTR, against the partner inputs of initial (the status
// read just before) and classifies what followed. Each output ends at the
// level its partner input had in initial; DTR is touched only when CTS
// followed RTS.
AdapterKind detect_adapter(ModemLines& lines, const ModemInputs& initial);

// Programs a PulseSpeedAdapter for baud: at the programming rate, two control
// bytes framed by DTR/RTS pulses. False, with no line touched, when the port
// does not take the programming rate.
bool switch_adapter_speed(ModemLines& lines, std::uint32_t baud);

// The output levels by which a LevelSpeedAdapter is set to baud; nullopt for
// a rate it has no levels for (the lines stay as they are).
struct LineLevels {
    bool dtr;
    bool rts;
};
std::optional<LineLevels> level_adapter_lines(std::uint32_t baud);

}  // namespace hostlink
