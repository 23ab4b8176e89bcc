// A hand-driven world for the link engine: a port that records what the PC
// writes, a dialog with two timers driven by a simulated 500 ms clock, and a
// reader that delivers the device's bytes when the test says so, all fed to
// the engine through a LinkRunner. Nothing sleeps; nothing runs on another
// thread unless a test starts one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostlink/command/catalogue.h"
#include "hostlink/command/command_table.h"
#include "hostlink/command/display_mode.h"
#include "hostlink/dialog/dialog_progress.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/link_runner.h"

namespace hostlink::testing {

using Bytes = std::vector<std::uint8_t>;

// The control bytes as the device sends them, one each.
inline const Bytes kAck = {wire::ACK};
inline const Bytes kNak = {wire::NAK};
inline const Bytes kCan = {wire::CAN};
inline const Bytes kEot = {wire::EOT};

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// A response packet with its checksum: code, subcode, status, data.
inline Bytes response(std::uint8_t code, std::uint16_t status, const Bytes& data = {}, std::uint8_t subcode = 0) {
    Bytes p{code, subcode, 0, 0, static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    wire::put_u16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    p.push_back(wire::packet_checksum(p));
    return p;
}

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// The trace's lines, kept in memory.
struct StringTrace : TraceSink {
    bool enabled = false;
    std::string text;
    bool on() const override { return enabled; }
    void write(std::string_view lines) override { text.append(lines); }
};

class FakeLink : public LinkPort, public ExchangeView, public ReaderControl {
public:
    // ---- LinkPort
    void write_bytes(std::span<const std::uint8_t> b) override { record(b, false); }
    void write_block(std::span<const std::uint8_t> b) override { record(b, true); }
    void purge_receive() override { ++purges; }

    // ---- ExchangeView and ReaderControl, with what the dialog makes of them
    void start_timer(LinkTimer id, unsigned period_ms) override {
        std::lock_guard g(lock);
        if (id == LinkTimer::Tick) {
            tick_running = true;
        } else {
            overall_running = true;
            overall_period_ms = period_ms;
            overall_elapsed_ms = 0;
        }
    }
    void stop_timer(LinkTimer id) override {
        std::lock_guard g(lock);
        (id == LinkTimer::Tick ? tick_running : overall_running) = false;
    }
    void ticked(bool waiting) override {
        if (look.enables_on_tick(waiting, window_enabled)) enable_cancel_and_dialog();
    }
    void transfer_progress(std::int64_t done, std::int64_t total) override {
        progress.emplace_back(done, total);
        progress_steps += look.bar_steps_for(done, total);
    }
    void exchange_ended() override { ++dialog_closes; }
    void enable_cancel_and_dialog() {
        cancel_enabled = true;
        window_enabled = true;
    }
    // The dialog shows the next exchange in `mode`: the window enabled at
    // once in the modes 0 and above, Cancel from the start of a negotiation
    // in the modes with texts.
    void show(DisplayMode mode, const LinkPolicy& policy, std::uint8_t code) {
        look.begin(mode, policy);
        window_enabled = mode.value() >= 0;
        if (code == command::Negotiate && mode.has_usable_cancel()) enable_cancel_and_dialog();
    }
    bool start_reader(std::uint8_t code) override {
        if (!port_open && (code == command::Negotiate || code == command::End)) port_open = port_can_open;
        if (!port_open || !reader_can_start) return false;
        reader_running = true;
        return true;
    }
    void stop_reader(bool close_port) override {
        ++stop_reader_calls;
        reader_running = false;
        if (close_port) port_open = false;
    }

    // ---- the test's side
    LinkRunner* runner = nullptr;

    // The reader: one read's worth of bytes.
    void deliver(const Bytes& chunk) {
        if (reader_running && runner) runner->received(chunk);
    }
    // Each byte in a read of its own.
    void deliver_bytewise(const Bytes& chunk) {
        for (std::uint8_t b : chunk) deliver(Bytes{b});
    }
    // One 500 ms step of the clock: timer messages as the dialog gets them.
    void tick() {
        bool tick_due, overall_due;
        {
            std::lock_guard g(lock);
            tick_due = tick_running;
            overall_elapsed_ms += kTickPeriodMs;
            overall_due = overall_running && overall_period_ms != 0 && overall_elapsed_ms % overall_period_ms == 0;
        }
        ++ticks;
        if (tick_due && runner) runner->timer(LinkTimer::Tick);
        if (overall_due && runner && overall_running) runner->timer(LinkTimer::Deadline);
        if (after_tick) after_tick();
    }
    void ticks_for(int n) {
        for (int i = 0; i < n; ++i) tick();
    }
    // Ticks until the dialog closes; returns how many were needed.
    int ticks_until_closed(int limit = 100000) {
        int n = 0;
        while (dialog_closes == 0 && n < limit) {
            tick();
            ++n;
        }
        return n;
    }

    Bytes wire() const {
        std::lock_guard g(lock);
        Bytes all;
        for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    std::size_t write_count() const {
        std::lock_guard g(lock);
        return writes.size();
    }
    Bytes last_write() const {
        std::lock_guard g(lock);
        return writes.empty() ? Bytes{} : writes.back();
    }
    void clear_writes() {
        std::lock_guard g(lock);
        writes.clear();
        block_writes = 0;
    }
    int count_writes(const Bytes& w) const {
        std::lock_guard g(lock);
        int n = 0;
        for (const auto& x : writes) n += x == w;
        return n;
    }

    // Called after every write, outside any engine call's return path: a
    // device model queues its answer here and the test delivers it.
    std::function<void(const Bytes&)> on_write;
    std::function<void()> after_tick;

    mutable std::mutex lock;
    std::vector<Bytes> writes;
    int block_writes = 0;
    int purges = 0;
    bool tick_running = false;
    bool overall_running = false;
    unsigned overall_period_ms = 0;
    unsigned overall_elapsed_ms = 0;
    bool window_enabled = false;
    bool cancel_enabled = false;
    int progress_steps = 0;
    dialog::DialogProgress look;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;  // done, total
    int dialog_closes = 0;
    bool owned = true;
    bool port_open = false;
    bool port_can_open = true;
    bool reader_can_start = true;
    bool reader_running = false;
    int stop_reader_calls = 0;
    int ticks = 0;

private:
    void record(std::span<const std::uint8_t> b, bool block) {
        Bytes w(b.begin(), b.end());
        {
            std::lock_guard g(lock);
            writes.push_back(w);
            block_writes += block;
        }
        if (on_write) on_write(w);
    }
};

// The engine with its world, ready to start one exchange.
struct EngineRig {
    FakeLink link;
    StringTrace trace;
    LinkEngine engine{handle_response};
    LinkRunner runner{engine, link, link, link, &trace};
    wire::RequestBlock block{};
    ExchangeSetup setup;

    EngineRig() { link.runner = &runner; }

    // Starts an exchange the way an export's dialog does; whether it runs.
    bool start(std::int32_t display_mode) {
        const LinkOptions options = engine.options();
        engine.policy() = policy_for(DisplayMode{display_mode}, block.command);
        engine.options() = options;
        link.show(DisplayMode{display_mode}, engine.policy(), block.command);
        setup.command_name = export_name(block.command);
        setup.traced_mode = display_mode;
        runner.start(block, setup, link.owned);
        return engine.running();
    }
    void set_plain(std::uint8_t code, std::uint8_t subcode = 0) {
        block = wire::RequestBlock{};
        block.command = code;
        block.subcode = subcode;
        block.set_length(code == command::Negotiate ? 0 : 4);
    }
    bool closed() const { return link.dialog_closes > 0; }
};

}  // namespace hostlink::testing
