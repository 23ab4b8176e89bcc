#include "hostlink/protocol/adapter_lines.h"

#include "hostlink/protocol/line_speed.h"

namespace hostlink {

namespace {

// What came back after an output was changed.
ModemInputs settled_inputs(ModemLines& lines) {
    lines.begin_timed_steps();
    lines.wait_ms(adapter::kLoopbackSettleMs);
    const ModemInputs after = lines.read_inputs();
    lines.end_timed_steps();
    return after;
}

bool any_input_on(const ModemInputs& in) { return in.cts || in.dsr || in.ring || in.carrier; }

}  // namespace

// A line "follows" when its status changes after the partner output has been
// driven to the opposite of that status.
AdapterKind detect_adapter(ModemLines& lines, const ModemInputs& initial) {
    lines.set_rts(!initial.cts);
    ModemInputs after = settled_inputs(lines);
    lines.set_rts(initial.cts);
    if (after.cts == initial.cts) {
        // Nothing looped back: a line already on means something we do not
        // know is attached, and it is left alone.
        return any_input_on(initial) ? AdapterKind::UnknownAdapter : AdapterKind::PulseSpeedAdapter;
    }

    lines.set_dtr(!initial.dsr);
    after = settled_inputs(lines);
    lines.set_dtr(initial.dsr);
    return after.dsr == initial.dsr ? AdapterKind::LevelSpeedAdapter : AdapterKind::HandshakeAdapter;
}

bool switch_adapter_speed(ModemLines& lines, std::uint32_t baud) {
    using namespace adapter;
    if (!lines.set_baud(kProgrammingBaud)) return false;
    lines.begin_timed_steps();
    lines.set_dtr(false);
    lines.set_rts(false);
    lines.wait_ms(kLinesLowMs);

    lines.set_rts(true);
    lines.wait_ms(kRtsLeadMs);
    lines.set_dtr(true);
    lines.wait_ms(kEdgeMs);
    lines.set_rts(false);
    lines.wait_ms(kEdgeMs);
    lines.write_byte(kSwitchCommandByte);
    lines.wait_ms(kControlByteMs);

    lines.set_rts(true);
    lines.wait_ms(kEdgeMs);
    lines.set_dtr(true);
    lines.set_rts(false);
    lines.wait_ms(kEdgeMs);
    lines.write_byte(pulse_speed_byte(baud));
    lines.wait_ms(kControlByteMs);

    lines.set_rts(true);
    lines.end_timed_steps();
    return true;
}

std::optional<LineLevels> level_adapter_lines(std::uint32_t baud) {
    switch (baud) {
        case 9600: return LineLevels{false, true};
        case 19200: return LineLevels{true, false};
        default: return std::nullopt;
    }
}

}  // namespace hostlink
