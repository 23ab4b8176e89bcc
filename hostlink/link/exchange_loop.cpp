#include "hostlink/link/exchange_loop.h"

#include <algorithm>
#include <cerrno>

#include "hostlink/command/step_texts.h"

namespace hostlink {

namespace {
// The longest single wait while a timer runs: the deadlines are looked at
// again after it even if a read slept through a clock change.
constexpr long long kLongestWaitMs = 60'000;
}  // namespace

void ExchangeLoop::set_progress_callback(ProgressCallback callback, void* context) {
    std::lock_guard guard(callback_lock_);
    callback_ = callback;
    callback_context_ = context;
}

void ExchangeLoop::run(wire::RequestBlock& request, const ExchangeSetup& setup) {
    port_.set_speed_code(request.speed_code());
    closed_ = false;
    reading_ = false;
    port_hung_up_ = false;
    cancel_delivered_ = false;
    tick_ = Timer{};
    deadline_ = Timer{};
    name_ = request_name({request.bytes(), wire::kHeaderSize + wire::kMaxPayload});
    downloading_ = request.command == command::Download;
    command_code_ = request.command;
    step_ = LinkState::Ended;
    engine_done_ = -1;
    file_done_ = 0;
    total_ = 0;
    reported_once_ = false;

    runner_.start(request, setup, port_owned(request.command));
    // A cancel raised before this exchange of the call (a negotiation's
    // probe took the wake-up) acts now, not at the first wake-up.
    deliver_cancel();
    report_progress();
    while (!closed_) {
        wait_and_dispatch();
        report_progress();
    }
    tick_ = Timer{};
    deadline_ = Timer{};
}

// ------------------------------------------------------------------ the loop

int ExchangeLoop::wait_timeout_ms() const {
    std::optional<std::int64_t> next;
    for (const Timer* t : {&tick_, &deadline_}) {
        if (t->due && (!next || *t->due < *next)) next = t->due;
    }
    const int longest = port_.longest_wait_ms();
    if (!next) return longest;
    const long long most = longest >= 0 ? std::min<long long>(longest, kLongestWaitMs) : kLongestWaitMs;
    return static_cast<int>(std::clamp<long long>(*next - port_.now_ms(), 0, most));
}

void ExchangeLoop::wait_and_dispatch() {
    const bool watch_port = reading_ && !port_hung_up_ && port_.is_open();
    const ReadResult got = port_.read_bytes(
        watch_port ? std::span<std::uint8_t>(read_buffer_) : std::span<std::uint8_t>(), wait_timeout_ms());
    deliver_cancel();
    if (!closed_ && watch_port) {
        if (got.count > 0) runner_.received({read_buffer_, got.count});
        if (got.line_lost) lose_line();
    }
    if (!closed_) fire_due_timers();
}

void ExchangeLoop::deliver_cancel() {
    if (closed_ || cancel_delivered_ || !cancel_.raised()) return;
    cancel_delivered_ = true;
    runner_.cancel();
}

// The engine ends the exchange at once, whatever it waited for: no time-out
// is needed to find out, and none would come in the modes without one.
void ExchangeLoop::lose_line() {
    if (port_hung_up_) return;
    port_hung_up_ = true;
    if (!closed_) runner_.line_lost();
}

void ExchangeLoop::fire_due_timers() {
    fire_if_due(tick_, LinkTimer::Tick);
    if (!closed_) fire_if_due(deadline_, LinkTimer::Deadline);
}

void ExchangeLoop::fire_if_due(Timer& timer, LinkTimer id) {
    const std::int64_t now = port_.now_ms();
    if (!timer.due || now < *timer.due) return;
    if (timer.periodic) {
        // Ticks missed while busy are not made up.
        std::int64_t next = *timer.due + timer.period;
        if (next <= now) next = now + timer.period;
        timer.due = next;
    } else {
        timer.due.reset();
    }
    runner_.timer(id);
}

// ----------------------------------------- ExchangeView and ReaderControl

void ExchangeLoop::start_timer(LinkTimer id, unsigned period_ms) {
    Timer& t = id == LinkTimer::Tick ? tick_ : deadline_;
    t.period = period_ms;
    t.periodic = id == LinkTimer::Tick;
    t.due = port_.now_ms() + t.period;
}

void ExchangeLoop::stop_timer(LinkTimer id) { (id == LinkTimer::Tick ? tick_ : deadline_).due.reset(); }

void ExchangeLoop::exchange_ended() {
    closed_ = true;
    tick_.due.reset();
    deadline_.due.reset();
}

// A closed port is claimed here by the commands that open it, so that a
// device held by another process is told apart from one that cannot be
// opened at all: only the first is "busy". No lock is looked at without being
// taken, so two callers never make each other busy.
bool ExchangeLoop::port_owned(std::uint8_t command_code) {
    if (port_.is_open()) return true;
    if (command_code != command::Negotiate && command_code != command::End) return true;
    return port_.open_port() || port_.open_failure() != OpenFailure::Busy;
}

bool ExchangeLoop::start_reader(std::uint8_t command_code) {
    // Only the negotiation and the end command open a closed port.
    if (!port_.is_open() && (command_code == command::Negotiate || command_code == command::End)) {
        port_.open_port();
    }
    reading_ = port_.is_open();
    port_hung_up_ = false;
    return reading_;
}

void ExchangeLoop::stop_reader(bool close_port) {
    reading_ = false;
    if (close_port && port_.is_open()) port_.close_port();
}

// ---------------------------------------------------------------- progress

void ExchangeLoop::transfer_progress(std::int64_t done, std::int64_t total) {
    engine_done_ = done;
    total_ = total;
}

void ExchangeLoop::note_file_bytes(std::int64_t bytes) { file_done_ += bytes; }

// Called between engine steps, never inside one: the callback runs outside
// them and may take its time.
void ExchangeLoop::report_progress() {
    ProgressReport now;
    // Once the exchange has ended, the last step stays what it was.
    if (step_ == LinkState::Ended) {
        now.step = reported_.step;
    } else {
        now.step = verifying_ ? verifying_text(name_) : step_text(command_code_, step_, name_);
    }
    const TransferState& t = engine_.transfer();
    const LinkState s = step_;
    const bool data_phase = s == LinkState::ReceiveFileBlocks || s == LinkState::AwaitUploadBlockAck ||
                            s == LinkState::AwaitSysfileBlockAck;
    if (engine_done_ >= 0) {
        now.done = engine_done_;
        now.total = total_;
    } else if (data_phase || file_done_ > 0) {
        // A send reads ahead of what the device has: only a download's file
        // bytes are bytes done.
        now.done = downloading_ ? file_done_ : 0;
        now.total = t.transfer_size;
    }
    if (reported_once_ && now == reported_) return;
    reported_ = now;
    reported_once_ = true;

    ProgressCallback callback;
    void* context;
    {
        std::lock_guard guard(callback_lock_);
        callback = callback_;
        context = callback_context_;
    }
    if (callback != nullptr) callback(context, now.done, now.total, now.step.c_str());
}

}  // namespace hostlink
