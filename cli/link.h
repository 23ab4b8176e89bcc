// One device as the commands see it: the library's per-device calls (hl_*)
// on one link, with its port, speed and time-outs already chosen. Each
// returns what the library returns: 0 (or a count) on success, a negative
// HL_E_* code on failure, a device status s as HL_E_DEVICE - s. One
// implementation calls the library; tests put another in its place, so
// the commands build and test without it (only hostlink.h's types are used).
#pragma once

#include <hostlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/clock_text.h"

namespace hostlink::cli {

using VersionBytes = std::array<uint8_t, 8>;
using SystemFile = std::array<uint8_t, 512>;
using FormatParams = std::array<int, 4>;

struct ChkdskResult {
    bool counted = false;         // the device answered with counts (mode 0)
    std::array<int, 2> counts{};  // when counted: files, folders
    int code = 0;                 // otherwise: its result byte and text
    std::string text;
};

// What the library says of the last call that failed (hl_last_error).
struct Failure {
    int code = 0;           // HL_E_*, or HL_E_DEVICE - status
    int device_status = 0;  // the device's status word, when it refused
    int sys_errno = 0;      // the errno of this computer's call that failed (port, file)
    std::string text;       // the library's words, one line; may be empty
};

// A listing, decoded by the library (its one reader of the device's entries).
struct Listing {
    std::vector<hl_entry> entries;  // as many as there was room for
    int total = 0;                  // entries the device has
    int dir_value = 0;
};

// Backup, restore or verify of one backup folder.
struct SyncRequest {
    enum class Kind { backup, restore, verify };
    Kind kind = Kind::backup;
    std::string local_dir;
    std::optional<std::string> device_dir;  // the device's bytes; none: the whole device (restore: where it came from)
    hl_sync_options options{};
};
// Called with each item; false stops the run as a cancel does.
using SyncReport = std::function<bool(const hl_sync_item&)>;

class Link {
public:
    virtual ~Link() = default;
    virtual int connect() = 0;
    virtual int disconnect() = 0;
    // Whether the link is still up: a lost line leaves it down.
    virtual bool connected() = 0;
    // The check of the transfers that follow (HL_VERIFY_*).
    virtual int set_verify(int mode) = 0;
    virtual int list(const std::string& path, std::size_t capacity, Listing& listing) = 0;
    virtual int download(const std::string& device_name, const std::string& local_path) = 0;
    virtual int upload(const std::string& local_path, const std::string& device_name) = 0;
    virtual int copy(const std::string& source, const std::string& target) = 0;
    virtual int rename(const std::string& old_name, const std::string& new_name) = 0;
    virtual int remove(const std::string& name) = 0;
    virtual int mkdir(const std::string& name) = 0;
    virtual int rmdir(const std::string& name) = 0;
    virtual int chdir(const std::string& name) = 0;
    // params: the four format parameters, or none for the standard format of that type.
    virtual int format(int type, const std::optional<FormatParams>& params) = 0;
    virtual int check_disk(int mode, ChkdskResult& result) = 0;
    virtual int get_clock(ClockBytes& clock) = 0;
    virtual int set_clock(const ClockBytes& clock) = 0;
    virtual int battery(int& value) = 0;
    virtual int version(VersionBytes& version) = 0;
    virtual int reset() = 0;
    virtual int read_sysfile(SystemFile& data) = 0;
    virtual int write_sysfile(const SystemFile& data) = 0;
    // 0: all done; above 0: items that failed (verify: or differ); below 0: what stopped the run.
    virtual int sync(const SyncRequest& request, const SyncReport& report, hl_sync_summary& summary) = 0;
    // Asked right after a call that failed.
    virtual Failure last_error() = 0;
};

}  // namespace hostlink::cli
