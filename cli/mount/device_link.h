// The device calls the mount needs, behind an interface so that the file-system logic can be
// exercised against an in-memory device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostlink::mount {

// What one library call gave: its return value, the code written through err, and whether
// that code is the device's own status (a status 2 or 3 has the value of kErrBadEntry or
// kErrTooLong).
struct CallResult {
    int rc = 0;
    int err = 0;
    bool from_device = false;
    bool ok() const { return rc >= 0; }
};

// Library result codes the mount reacts to (the values of hostlink.h's HL_*).
inline constexpr int kErrLinkFailed = -1;
inline constexpr int kErrCancelled = -3;
inline constexpr int kErrTimedOut = -5;
inline constexpr int kErrLinkBusy = -6;
inline constexpr int kErrSystem = -16;
inline constexpr int kErrBadEntry = 2;
inline constexpr int kErrTooLong = 3;

class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    virtual CallResult negotiate() = 0;
    virtual CallResult end() = 0;
    // Fills entries (its size is the capacity in bytes) and returns the listing total in rc.
    virtual CallResult list(const std::string& path, std::vector<std::uint8_t>& entries) = 0;
    virtual CallResult download(const std::string& device_name, const std::string& local_path) = 0;
    virtual CallResult upload(const std::string& local_path, const std::string& device_name) = 0;
    virtual CallResult remove(const std::string& name) = 0;
    virtual CallResult rename(const std::string& from, const std::string& to) = 0;
    virtual CallResult make_dir(const std::string& name) = 0;
    virtual CallResult remove_dir(const std::string& name) = 0;
    // Ends the running exchange early; safe from any thread.
    virtual void cancel() = 0;
    // A short English text for a result code.
    virtual std::string describe(int err) const = 0;
};

}  // namespace hostlink::mount
