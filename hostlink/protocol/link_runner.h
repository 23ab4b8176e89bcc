// Feeds a link engine from one thread: each input's effects are carried out
// before the next input comes, and what carrying them out owes the engine
// (the reader started, the next piece of a send, a failed write) is fed back
// at once. The POSIX library and the unit tests run the engine so; the Win32
// layer, with its reader and dialog threads, orders the same steps between
// them itself (hostlink/win32/link_threads_win32.h).
#pragma once

#include <cstdint>
#include <span>

#include "hostlink/protocol/link_effects.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/link_host.h"

namespace hostlink {

class LinkRunner {
public:
    // `trace` may be null: no trace.
    LinkRunner(LinkEngine& engine, LinkPort& port, ExchangeView& view, ReaderControl& reader, TraceSink* trace)
        : engine_(engine), neighbours_{port, view, reader, trace, nullptr, nullptr} {}
    LinkRunner(const LinkRunner&) = delete;
    LinkRunner& operator=(const LinkRunner&) = delete;

    // Starts an exchange; the call's PC files serve it until the next start.
    void start(const wire::RequestBlock& request, const ExchangeSetup& setup, bool port_owned);
    void received(std::span<const std::uint8_t> chunk);
    void timer(LinkTimer which);
    void cancel();
    void ended_from_outside();
    void line_lost();

    LinkEngine& engine() { return engine_; }

private:
    // Not reentrant: the neighbours never feed the engine themselves.
    template <class Input>
    void feed(Input input);

    LinkEngine& engine_;
    LinkNeighbours neighbours_;
    Effects out_;
};

}  // namespace hostlink
