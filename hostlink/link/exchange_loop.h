// The exchange view and reader control of a link: no dialog and no reader
// thread. One exchange runs on the caller's thread in a loop of bounded reads
// of the transport, woken by its bytes, the cancel or the deadline of the
// engine's next timer; the loop is the reader (it feeds the engine what
// arrives) and the clock (it runs the timers, on the transport's clock, and
// the cancel), and exchange_ended ends it. One
// thread feeds the engine, so nothing here needs a lock but the progress
// callback's, which another thread may change.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "hostlink/link/call_cancel.h"
#include "hostlink/link/file_progress.h"
#include "hostlink/link/transport.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/link_runner.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

// The most bytes one read takes: one XMODEM block.
inline constexpr std::size_t kReadChunk = 132;

// What the caller's progress callback gets.
struct ProgressReport {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::string step;
    bool operator==(const ProgressReport&) const = default;
};

using ProgressCallback = void (*)(void* context, long long done, long long total, const char* step);

class ExchangeLoop final : public ExchangeView, public ReaderControl, public FileProgress {
public:
    ExchangeLoop(Transport& port, LinkEngine& engine, TraceSink& trace, CallCancel& cancel)
        : port_(port), engine_(engine), cancel_(cancel), runner_(engine, port, *this, *this, &trace) {}
    ExchangeLoop(const ExchangeLoop&) = delete;
    ExchangeLoop& operator=(const ExchangeLoop&) = delete;

    void set_progress_callback(ProgressCallback callback, void* context);
    // While set, the exchanges that run are a transfer's check, and their
    // progress says so.
    void set_verifying(bool on) { verifying_ = on; }

    // Runs one exchange from the engine's start to its end.
    void run(wire::RequestBlock& request, const ExchangeSetup& setup);

    // Bytes written to the PC file of the running download, for the progress
    // report until the engine gives its own.
    void note_file_bytes(std::int64_t bytes) override;

    // ExchangeView
    void start_timer(LinkTimer id, unsigned period_ms) override;
    void stop_timer(LinkTimer id) override;
    void step_entered(LinkState step) override { step_ = step; }
    void transfer_progress(std::int64_t done, std::int64_t total) override;
    void exchange_ended() override;

    // ReaderControl
    bool start_reader(std::uint8_t command_code) override;
    void stop_reader(bool close_port) override;

private:
    struct Timer {
        std::optional<std::int64_t> due;  // on the transport's clock
        std::int64_t period = 0;
        bool periodic = true;
    };

    // This process may use the port of the exchange: it has it open, or the
    // command may open it and nobody else holds it.
    bool port_owned(std::uint8_t command_code);
    void wait_and_dispatch();
    // Until the next timer is due; a line that is never quiet still lets
    // the cancel and the timers in between two of its reads.
    int wait_timeout_ms() const;
    // The port hung up: an unplugged adapter, a device gone away.
    void lose_line();
    void fire_due_timers();
    void fire_if_due(Timer& timer, LinkTimer id);
    void deliver_cancel();
    void report_progress();

    Transport& port_;
    LinkEngine& engine_;
    CallCancel& cancel_;
    LinkRunner runner_;

    bool closed_ = true;
    bool reading_ = false;
    bool port_hung_up_ = false;
    bool cancel_delivered_ = false;
    Timer tick_;
    Timer deadline_;

    std::string name_;
    LinkState step_ = LinkState::Ended;
    std::uint8_t command_code_ = 0;
    bool downloading_ = false;
    std::int64_t engine_done_ = -1;
    std::int64_t file_done_ = 0;
    std::int64_t total_ = 0;
    ProgressReport reported_;
    bool reported_once_ = false;
    bool verifying_ = false;

    std::mutex callback_lock_;
    ProgressCallback callback_ = nullptr;
    void* callback_context_ = nullptr;

    std::uint8_t read_buffer_[kReadChunk]{};
};

}  // namespace hostlink
