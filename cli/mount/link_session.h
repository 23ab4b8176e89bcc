// One link for the whole mount: every call runs alone (the line takes one exchange at a time), a
// link that dropped is made again and the call sent once more, a device out of reach fails the
// calls that follow quickly, and the mount's end stops the call that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "device_link.h"

namespace hostlink::mount {

// Making the link again in the middle of an operation waits this long for the device's hello (or
// less, by --timeout): a program waiting on a file should not wait the protocol's full minute.
inline constexpr int kReconnectHelloSeconds = 5;
// After a device that stayed silent, calls fail at once for this long before it is tried again.
inline constexpr std::chrono::seconds kReconnectPause{10};

class LinkSession {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Logger = std::function<void(const std::string&)>;
    using Call = std::function<CallResult(DeviceLink&)>;

    LinkSession(DeviceLink& link, Logger log, Clock clock);

    // The first link, with the library's own limits; the mount starts only when it is made.
    CallResult open();
    // Ends the link when it is up.
    CallResult close();
    // Runs one call. When it fails as a dropped link does (HL_E_LINK, HL_E_TIMED_OUT), the link is
    // made anew and the call sent once more (the result says so). A link that is down is made
    // again first, except within kReconnectPause of a device that stayed silent.
    CallResult run(const Call& call);
    // Counts the links made: what was listed over an earlier one may have changed since, as the
    // device was free meanwhile.
    std::uint64_t generation() const { return generation_.load(); }

    // The mount is ending: the running call is cancelled and later ones are refused, until
    // resume(). Async-signal-safe.
    void request_stop();
    bool stopping() const { return stop_.load(); }
    // Cancels the running call again: a call that began just as the stop came.
    void cancel_running() { link_.cancel(); }
    // Calls may run again (the last attempt to send what was written, at unmount).
    void resume() { stop_.store(false); }

private:
    static bool may_have_dropped(const CallResult& result);
    CallResult reconnect_locked();
    CallResult ending() const;

    DeviceLink& link_;
    Logger log_;
    Clock clock_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> generation_{0};
    // Guarded by mutex_.
    bool outage_said_ = false;
    std::optional<std::chrono::steady_clock::time_point> pause_until_;
    CallResult last_failure_;
};

}  // namespace hostlink::mount
