// The link engine fed from the Win32 layer's two threads: the reader thread
// with what the port receives, the dialog thread with the start, the timer
// messages, Cancel and the dialog's end from outside. The locks that order
// the engine's inputs and their effects between the two threads are here
// (the port orders its own writes, port_win32; the busy flag is the shared
// state's, shared_state_win32).
//
// lock_ makes each input take effect as a whole with respect to the others.
// An input's effects are carried out once lock_ is released, under
// carry_lock_, which is taken before lock_ is released: effects are carried
// out one step at a time and in the order of the steps, so bytes of two
// steps never interleave on the line. Two outboxes take turns, so that the
// next step may be recorded while the last one's effects are carried out.
// carry_lock_ is taken after lock_, never the other way round.
//
// The end of an exchange is carried out after carry_lock_ is released:
// stopping the reader from the dialog thread waits for the reader thread,
// which may be waiting for carry_lock_ to carry out its last step. Answers
// owed to the engine (the reader started, a piece read, a failed write) are
// fed back as an input of their own, after both locks are released.
//
// Portable C++ and no Windows header: the native unit tests run it with two
// real threads under ThreadSanitizer.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "hostlink/protocol/link_effects.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/wire.h"

namespace hostlink::win32 {

class ThreadedLink {
public:
    // `trace` may be null: no trace.
    ThreadedLink(LinkEngine& engine, LinkPort& port, ExchangeView& view, ReaderControl& reader, TraceSink* trace)
        : engine_(engine), neighbours_{port, view, reader, trace, nullptr, nullptr} {}
    ThreadedLink(const ThreadedLink&) = delete;
    ThreadedLink& operator=(const ThreadedLink&) = delete;

    // ---- dialog thread
    // The call's PC files serve the exchange until the next start; no reader
    // runs yet.
    void start(const wire::RequestBlock& request, const ExchangeSetup& setup, bool port_owned);
    void timer(LinkTimer which);
    void cancel();
    void ended_from_outside();

    // ---- reader thread
    void received(std::span<const std::uint8_t> chunk);

    // The engine itself, for the call before and after its dialog, when no
    // reader runs.
    LinkEngine& engine() { return engine_; }

private:
    // One input and its effects; what they owe the engine.
    template <class Input>
    Answer step(Input input);
    // The input, then the answers it is owed, each an input of its own.
    template <class Input>
    void feed(Input input);

    LinkEngine& engine_;
    LinkNeighbours neighbours_;
    std::mutex lock_;
    std::mutex carry_lock_;
    Effects outboxes_[2];
    int filling_ = 0;
};

}  // namespace hostlink::win32
