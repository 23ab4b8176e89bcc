// The cancel of one link's calls, as the exchange loop and the call frame
// see it. The platform keeps the requests (and whatever wakes a waiting
// read: a pipe, an event, nothing); a request is never lost: a call notes
// the count when it starts (forget_earlier) and counts as cancelled once the
// count has moved on.
#pragma once

#include <cstdint>

namespace hostlink {

class CallCancel {
public:
    // From any thread; a platform says whether from a signal handler too.
    virtual void raise() = 0;
    // At the start of a call: a request made before does not cancel it.
    virtual void forget_earlier() = 0;
    // Whether a request came since forget_earlier().
    virtual bool raised() const = 0;
    // Requests so far: a run of several calls notes it to see a cancel that
    // came between two of them.
    virtual std::uint64_t requests() const = 0;
    // Gives it back when its link goes; the link must no longer use it.
    virtual void release() = 0;

protected:
    ~CallCancel() = default;
};

}  // namespace hostlink
