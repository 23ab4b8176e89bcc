// The adapter sequences against a fake line wired like each kind of adapter:
// what each wiring is detected as, and every line change, wait and byte in
// order, as both platforms carry them out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hostlink/protocol/adapter_lines.h"

namespace hostlink {
namespace {

// Outputs start on, as a port opened by the platform has them. An input
// either follows its partner output or stays at a fixed level.
struct Wiring {
    bool cts_follows_rts = false;
    bool dsr_follows_dtr = false;
    ModemInputs fixed;  // the inputs that do not follow
};

// Logs "RTS0", "DTR1", "wait10", "read", "byte14", "baud9600", and "{" "}"
// around the timed steps, blank-separated.
class FakeLines final : public ModemLines {
public:
    explicit FakeLines(Wiring w, bool takes_baud = true) : wiring_(w), takes_baud_(takes_baud) {}

    ModemInputs inputs() const {
        ModemInputs in = wiring_.fixed;
        if (wiring_.cts_follows_rts) in.cts = rts_;
        if (wiring_.dsr_follows_dtr) in.dsr = dtr_;
        return in;
    }
    const std::string& log() const { return log_; }

    void set_dtr(bool on) override {
        dtr_ = on;
        add(on ? "DTR1" : "DTR0");
    }
    void set_rts(bool on) override {
        rts_ = on;
        add(on ? "RTS1" : "RTS0");
    }
    ModemInputs read_inputs() override {
        add("read");
        return inputs();
    }
    void wait_ms(unsigned ms) override { add("wait" + std::to_string(ms)); }
    void write_byte(std::uint8_t byte) override {
        char text[8];
        std::snprintf(text, sizeof text, "byte%02X", byte);
        add(text);
    }
    bool set_baud(std::uint32_t baud) override {
        add("baud" + std::to_string(baud));
        return takes_baud_;
    }
    void begin_timed_steps() override { add("{"); }
    void end_timed_steps() override { add("}"); }

private:
    void add(const std::string& event) { log_ += (log_.empty() ? "" : " ") + event; }

    Wiring wiring_;
    bool takes_baud_;
    bool dtr_ = true;
    bool rts_ = true;
    std::string log_;
};

constexpr ModemInputs kAllOff{};

TEST(AdapterLines, EachWiringIsDetectedWithItsLineChanges) {
    struct Case {
        const char* name;
        Wiring wiring;
        AdapterKind kind;
        const char* events;
    };
    const Case cases[] = {
        {"both looped back",
         {true, true, kAllOff},
         AdapterKind::HandshakeAdapter,
         "RTS0 { wait10 read } RTS1 DTR0 { wait10 read } DTR1"},
        {"RTS/CTS only, DSR off",
         {true, false, kAllOff},
         AdapterKind::LevelSpeedAdapter,
         "RTS0 { wait10 read } RTS1 DTR1 { wait10 read } DTR0"},
        // DSR on and not following: DTR is driven off, and back on.
        {"RTS/CTS only, DSR on",
         {true, false, {false, true, false, false}},
         AdapterKind::LevelSpeedAdapter,
         "RTS0 { wait10 read } RTS1 DTR0 { wait10 read } DTR1"},
        // Nothing follows: DTR is never touched; any input already on is
        // something unknown.
        {"nothing, all off", {false, false, kAllOff}, AdapterKind::PulseSpeedAdapter, "RTS1 { wait10 read } RTS0"},
        {"nothing, CTS on",
         {false, false, {true, false, false, false}},
         AdapterKind::UnknownAdapter,
         "RTS0 { wait10 read } RTS1"},
        {"nothing, DSR on",
         {false, false, {false, true, false, false}},
         AdapterKind::UnknownAdapter,
         "RTS1 { wait10 read } RTS0"},
        {"nothing, RING on",
         {false, false, {false, false, true, false}},
         AdapterKind::UnknownAdapter,
         "RTS1 { wait10 read } RTS0"},
        {"nothing, DCD on",
         {false, false, {false, false, false, true}},
         AdapterKind::UnknownAdapter,
         "RTS1 { wait10 read } RTS0"},
    };
    for (const Case& c : cases) {
        FakeLines lines(c.wiring);
        // The platform reads the status just before, with the outputs as the
        // open left them (on).
        const ModemInputs initial = lines.inputs();
        EXPECT_EQ(detect_adapter(lines, initial), c.kind) << c.name;
        EXPECT_EQ(lines.log(), c.events) << c.name;
    }
}

TEST(AdapterLines, SpeedSwitchPulsesAndSendsTheSpeedByte) {
    struct Case {
        std::uint32_t baud;
        const char* speed_byte;
    };
    const Case cases[] = {{9600, "byte14"}, {19200, "byte13"}, {38400, "byte12"}};
    for (const Case& c : cases) {
        FakeLines lines({});
        EXPECT_TRUE(switch_adapter_speed(lines, c.baud)) << c.baud;
        EXPECT_EQ(lines.log(), std::string("baud9600 { DTR0 RTS0 wait100 RTS1 wait2 DTR1 wait1 RTS0 wait1 byte14 "
                                           "wait20 RTS1 wait1 DTR1 RTS0 wait1 ") +
                                   c.speed_byte + " wait20 RTS1 }")
            << c.baud;
    }
}

TEST(AdapterLines, SpeedSwitchTouchesNothingWhenTheProgrammingRateIsRefused) {
    FakeLines lines({}, /*takes_baud=*/false);
    EXPECT_FALSE(switch_adapter_speed(lines, 38400));
    EXPECT_EQ(lines.log(), "baud9600");
}

}  // namespace
}  // namespace hostlink
