/*
 * Turns each event of the dialog or reader thread into one engine input, and runs it to its
 * conclusion on the thread that brought it. The entry points wrap an engine call in a lambda for
 * `feed`, which repeats `step` until no answer is left.
 */
#include "hostlink/win32/link_threads_win32.h"

namespace hostlink::win32 {

template <class Input>
Answer ThreadedLink::step(Input input) {
    std::unique_lock guard(lock_);
    engine_.trace().set_enabled(neighbours_.trace != nullptr && neighbours_.trace->on());
    Effects& out = outboxes_[filling_];
    input(out);
    // Without effects the outbox is not swapped, and the next input records into the same one.
    if (out.empty()) return Answer{};
    std::unique_lock carrying(carry_lock_);
    // The other outbox was carried out by whoever held carry_lock_ before.
    filling_ ^= 1;
    // With `filling_` 0, `out` stays outbox 0 while outbox 1 is cleared for the next input.
    outboxes_[filling_].clear();
    guard.unlock();
    const Answer answer = carry_out(out, neighbours_);
    // The next holder of carry_lock_ clears this outbox: what the end needs
    // is taken along.
    const Ending ending = out.ending();
    carrying.unlock();
    carry_out_end(ending, neighbours_, answer);
    return answer;
}

template <class Input>
void ThreadedLink::feed(Input input) {
    Answer answer = step(input);
    while (answer) answer = step([&](Effects& out) { engine_.on_answer(answer, out); });
}

void ThreadedLink::start(const wire::RequestBlock& request, const ExchangeSetup& setup, bool port_owned) {
    {
        std::lock_guard guard(lock_);
        neighbours_.download = setup.download;
        neighbours_.upload = setup.upload;
    }
    const StartFacts facts{port_owned, setup.command_name, setup.free_space, setup.traced_mode};
    feed([&](Effects& out) { engine_.start(request, facts, out); });
}

void ThreadedLink::timer(LinkTimer which) {
    feed([&](Effects& out) { engine_.on_timer(which, out); });
}

void ThreadedLink::cancel() {
    // Can be recorded while the reader's effects are still going out; its own then wait for
    // `carry_lock_`.
    feed([&](Effects& out) { engine_.on_cancel(out); });
}

void ThreadedLink::ended_from_outside() {
    feed([&](Effects& out) { engine_.on_ended_from_outside(out); });
}

void ThreadedLink::received(std::span<const std::uint8_t> chunk) {
    feed([&](Effects& out) { engine_.on_received(chunk, out); });
}

}  // namespace hostlink::win32
