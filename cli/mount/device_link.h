// The device calls the mount needs, behind an interface so that the file-system logic can be
// exercised against an in-memory device.
#pragma once

#include <string>
#include <vector>

#include "hostlink/include/hostlink.h"

namespace hostlink::mount {

// What one call gave: the library's code (0, HL_E_*, or HL_E_DEVICE - s for a refusal with the
// device's status s) and what its last error said of it.
struct CallResult {
    int code = HL_OK;
    int count = 0;      // a listing: how many entries the device has
    int sys_errno = 0;  // the system call behind an HL_E_PC or HL_E_PORT, where known
    std::string text;   // one line of English, "" after a success
    // Set by the session: the call was sent a second time over a link made anew, so the first may
    // have been carried out before the line dropped.
    bool repeated = false;
    // Set by the session: nothing was sent, since the device is known to be out of reach and that
    // has been logged already.
    bool said = false;

    bool ok() const { return code >= 0; }
    bool refused() const { return HL_IS_DEVICE_STATUS(code); }
    int device_status() const { return refused() ? HL_DEVICE_STATUS(code) : 0; }
};

class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // hello_silence_seconds above 0 bounds the wait for the device's hello more tightly than the
    // link's own limits.
    virtual CallResult connect(int hello_silence_seconds) = 0;
    virtual CallResult disconnect() = 0;
    // False before connect, after disconnect, and once the line was lost.
    virtual bool connected() const = 0;
    // Fills entries (their number is the capacity) and gives the device's total in count.
    virtual CallResult list(const std::string& path, std::vector<hl_entry>& entries) = 0;
    virtual CallResult download(const std::string& device_name, const std::string& local_path) = 0;
    virtual CallResult upload(const std::string& local_path, const std::string& device_name) = 0;
    virtual CallResult remove(const std::string& name) = 0;
    virtual CallResult rename(const std::string& from, const std::string& to) = 0;
    virtual CallResult make_dir(const std::string& name) = 0;
    virtual CallResult remove_dir(const std::string& name) = 0;
    // Ends the running call early. Safe from any thread and from a signal handler.
    virtual void cancel() = 0;
};

}  // namespace hostlink::mount
