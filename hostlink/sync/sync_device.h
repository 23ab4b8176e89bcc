// What a backup, a restore or a verify needs of a device, and nothing more:
// listings, transfers, folders and removals, each ending in a CallResult.
// The library's link implements it; the unit tests use a device in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostlink/protocol/device_facts.h"

namespace hostlink::sync {

inline constexpr std::uint8_t kAttrReadOnly = attribute::ReadOnly;
inline constexpr std::uint8_t kAttrFolder = attribute::Directory;

// One entry of a listing, decoded from the device's 22 bytes.
struct DeviceEntry {
    std::string name;  // the device's bytes (Shift-JIS), without a folder
    std::uint32_t size = 0;
    std::uint16_t dos_date = 0;  // the last change, the device's local time
    std::uint16_t dos_time = 0;
    std::uint8_t attributes = 0;

    bool is_folder() const { return (attributes & kAttrFolder) != 0; }
};

// The date and attributes an upload announces: a restored file gets the
// date it had when it was backed up.
struct UploadStamp {
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint8_t attributes = 0;
};

enum class CallStatus {
    Ok,
    Refused,     // the device said no, with its status word
    PcFailed,    // a file or folder of this computer
    LinkFailed,  // the link is gone or silent: the run ends
    Cancelled,   // someone asked to stop: the run ends
};

struct CallResult {
    CallStatus status = CallStatus::Ok;
    int code = 0;           // the link's own code for the failure (HL_E_*), handed to a C caller unchanged
    int device_status = 0;  // Refused: the device's status word, which has no meaning known here
    int sys_errno = 0;      // PcFailed: the errno, where known
    std::string text;       // one line of English: why

    bool ok() const { return status == CallStatus::Ok; }
    bool ends_run() const { return status == CallStatus::LinkFailed || status == CallStatus::Cancelled; }
};

class SyncDevice {
public:
    virtual ~SyncDevice() = default;
    // Every entry of a folder, asked for by the folder's own path as the
    // command line's "ls LOGS" does ("\\" is the root, "\\LOGS" a folder in it).
    virtual CallResult list(std::string_view folder, std::vector<DeviceEntry>& entries) = 0;
    // Fetches a file into local_path; on failure local_path is as it was.
    virtual CallResult download(std::string_view device_name, const std::string& local_path) = 0;
    // Sends local_path as device_name, replacing a file of that name.
    virtual CallResult upload(const std::string& local_path, std::string_view device_name,
                              const UploadStamp& stamp) = 0;
    virtual CallResult make_folder(std::string_view name) = 0;
    virtual CallResult remove_file(std::string_view name) = 0;
    virtual CallResult remove_folder(std::string_view name) = 0;
    // Whether the run should stop before its next call (a cancel that came
    // between two calls).
    virtual bool stop_requested() { return false; }
};

}  // namespace hostlink::sync
