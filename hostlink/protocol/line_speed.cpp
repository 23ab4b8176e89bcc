#include "hostlink/protocol/line_speed.h"

#include "hostlink/protocol/device_facts.h"

namespace hostlink {

std::uint32_t baud_for_speed_code(std::int32_t speed_code) {
    const SpeedRow* row = speed_row_for_code(speed_code);
    return row != nullptr ? row->baud : kUnknownCodeBaud;
}

std::int32_t speed_code_for_baud(std::uint32_t baud) {
    const SpeedRow* row = speed_row_for_baud(baud);
    return row != nullptr ? row->code : -1;
}

std::uint8_t pulse_speed_byte(std::uint32_t baud) {
    // A rate the adapter has no byte for is set as the unknown codes' rate.
    const SpeedRow* row = speed_row_for_baud(baud);
    return (row != nullptr ? row : speed_row_for_baud(kUnknownCodeBaud))->pulse_byte;
}

}  // namespace hostlink
