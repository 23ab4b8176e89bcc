/*
 * Every public input becomes a lambda run by one shared loop: the engine writes effects, the
 * neighbours carry them out, and their answer goes back to the engine until none is owed.
 */
#include "hostlink/protocol/link_runner.h"

namespace hostlink {

template <class Input>
void LinkRunner::feed(Input input) {
    out_.clear();
    // Read again at each input, so a trace switched on or off meanwhile counts from the next one.
    engine_.trace().set_enabled(neighbours_.trace != nullptr && neighbours_.trace->on());
    input(out_);
    for (;;) {
        const Answer answer = carry_out(out_, neighbours_);
        // Runs before the return, so an ending is carried out even when no answer is owed.
        carry_out_end(out_.ending(), neighbours_, answer);
        if (!answer) return;
        out_.clear();
        engine_.on_answer(answer, out_);
    }
}

void LinkRunner::start(const wire::RequestBlock& request, const ExchangeSetup& setup, bool port_owned) {
    // Set before feeding, since the loop hands these neighbours to the very first effects.
    neighbours_.download = setup.download;
    neighbours_.upload = setup.upload;
    const StartFacts facts{port_owned, setup.command_name, setup.free_space, setup.traced_mode};
    feed([&](Effects& out) { engine_.start(request, facts, out); });
}

void LinkRunner::received(std::span<const std::uint8_t> chunk) {
    feed([&](Effects& out) { engine_.on_received(chunk, out); });
}

void LinkRunner::timer(LinkTimer which) {
    feed([&](Effects& out) { engine_.on_timer(which, out); });
}

void LinkRunner::cancel() {
    feed([&](Effects& out) { engine_.on_cancel(out); });
}

void LinkRunner::ended_from_outside() {
    feed([&](Effects& out) { engine_.on_ended_from_outside(out); });
}

void LinkRunner::line_lost() {
    feed([&](Effects& out) { engine_.on_line_lost(out); });
}

}  // namespace hostlink
