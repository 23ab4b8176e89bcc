/*
 * Checks the conversions between speed codes, baud rates and pulse bytes in both directions, with
 * their fallbacks, and the reduction of a port number to one byte.
 */
#include <gtest/gtest.h>

#include "hostlink/protocol/line_speed.h"

namespace hostlink {
namespace {

TEST(LineSpeed, EveryCodeHasItsRateAndPulseByte) {
    struct Row {
        std::int32_t code;
        std::uint32_t baud;
        std::uint8_t pulse_byte;
    };
    // Each code up halves the rate and adds one to the pulse byte, which is the code plus 0x0F: 3
    // gives 0x12.
    const Row rows[] = {
        {3, 38400, 0x12}, {4, 19200, 0x13}, {5, 9600, 0x14}, {6, 4800, 0x15},
        {7, 2400, 0x16},  {8, 1200, 0x17},  {9, 600, 0x18},  {10, 300, 0x19},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(baud_for_speed_code(r.code), r.baud) << "code " << r.code;
        EXPECT_EQ(speed_code_for_baud(r.baud), r.code) << r.baud;
        EXPECT_EQ(pulse_speed_byte(r.baud), r.pulse_byte) << r.baud;
    }
}

TEST(LineSpeed, UnknownCodesAndRatesFallBackTo9600) {
    for (std::int32_t code : {0, 1, 2, 11, -1, 255, 0x7FFFFFFF})
        EXPECT_EQ(baud_for_speed_code(code), 9600u) << "code " << code;
    // The pulse byte falls back to that of 9600, so an unknown rate shows only in the -1.
    for (std::uint32_t baud : {0u, 110u, 57600u, 115200u}) {
        EXPECT_EQ(pulse_speed_byte(baud), 0x14) << baud;
        EXPECT_EQ(speed_code_for_baud(baud), -1) << baud;
    }
}

TEST(LineSpeed, OnlyThePortNumbersLowByteCounts) {
    EXPECT_EQ(port_number_of(1), 1);
    EXPECT_EQ(port_number_of(255), 255);
    // 256 is 0x100, whose low byte is 0.
    EXPECT_EQ(port_number_of(256), 0);
    EXPECT_EQ(port_number_of(257), 1);
    EXPECT_EQ(port_number_of(-1), 255);
}

}  // namespace
}  // namespace hostlink
