/*
 * Turns each outside event into one engine input, then carries out the effects until no answer is
 * owed to the engine. Every entry point goes through feed() and shares out_, so a nested call
 * would clear effects still being carried out. start() stores the PC files first, since the first
 * effects may already need them.
 */
#include "hostlink/protocol/link_runner.h"

namespace hostlink {

template <class Input>
void LinkRunner::feed(Input input) {
    out_.clear();
    // Asked again at each input, so tracing can change during an exchange.
    engine_.trace().set_enabled(neighbours_.trace != nullptr && neighbours_.trace->on());
    input(out_);
    for (;;) {
        const Answer answer = carry_out(out_, neighbours_);
        carry_out_end(out_.ending(), neighbours_, answer);
        if (!answer) return;
        out_.clear();
        // An answer may produce new effects, hence the loop.
        engine_.on_answer(answer, out_);
    }
}

void LinkRunner::start(const wire::RequestBlock& request, const ExchangeSetup& setup, bool port_owned) {
    neighbours_.download = setup.download;
    neighbours_.upload = setup.upload;
    const StartFacts facts{port_owned, setup.command_name, setup.free_space};
    feed([&](Effects& out) { engine_.start(request, facts, out); });
}

void LinkRunner::received(std::span<const std::uint8_t> chunk) {
    feed([&](Effects& out) { engine_.on_received(chunk, out); });
}

void LinkRunner::tick(TimerId which, bool dialog_enabled) {
    feed([&](Effects& out) { engine_.on_tick(which, dialog_enabled, out); });
}

void LinkRunner::cancel() {
    feed([&](Effects& out) { engine_.on_cancel(out); });
}

void LinkRunner::dialog_closed() {
    feed([&](Effects& out) { engine_.on_dialog_closed(out); });
}

void LinkRunner::line_lost() {
    feed([&](Effects& out) { engine_.on_line_lost(out); });
}

}  // namespace hostlink
