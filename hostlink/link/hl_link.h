// The object behind an hl_link handle, shared by the handle calls every
// platform exports (link_exports.cpp) and those a platform adds of its own
// (a link on a device path, backups).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "hostlink/include/hostlink.h"
#include "hostlink/link/device_link.h"

// What an hl_link is: the caller holds it, the library keeps the device.
struct hl_link {
    explicit hl_link(std::unique_ptr<hostlink::DeviceLink> d) : device(std::move(d)) {}

    std::unique_ptr<hostlink::DeviceLink> device;

    // hl_last_error's text, kept by the link so that it stays valid until
    // the next call on this link, whatever other links do.
    const char* error_text(const hostlink::LastCall& last) const;

    // The code of a call refused before it reached the device (not
    // connected, an argument refused): hl_last_error names it in place of
    // the last call that ran. 0 once a call runs.
    std::atomic<int> refused{0};

private:
    mutable std::mutex error_lock_;
    mutable std::string error_text_;
};
