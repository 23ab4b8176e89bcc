// The device as the commands see it: the library's 21 calls with the
// port, display mode and speed already chosen. Each returns the library's
// result code (0: success). One implementation calls the library; tests
// may put another in its place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/clock_text.h"

namespace hostlink::cli {

using VersionBytes = std::array<uint8_t, 8>;
using SystemFile = std::array<uint8_t, 512>;

struct ChkdskResult {
    bool counted = false;         // the device answered with counts (its subcode 0)
    std::array<int, 2> counts{};  // when counted: files, folders
    int code = 0;                 // otherwise: its result byte and text
    std::string text;
};

// What the library says of a failed call, asked right after it.
struct FailureFacts {
    bool from_device = false;  // err is the device's own status word (2 and 3 included)
    std::string text;          // the library's words for err
    std::string cause;         // why, where the library knows more than err says; may be empty
};

struct Listing {
    std::vector<uint8_t> entries;  // as many whole entries as fitted
    int total = 0;                 // entries the device announced
    int dir_value = 0;
};

class Link {
public:
    virtual ~Link() = default;
    virtual int nego() = 0;
    virtual int end() = 0;
    virtual int copy(const std::string& source, const std::string& target) = 0;
    virtual int del(const std::string& name) = 0;
    // capacity_entries: how many entries the buffer holds.
    virtual int dir(const std::string& path, std::size_t capacity_entries, Listing& listing) = 0;
    virtual int format(const std::array<int, 4>& params, int type) = 0;
    virtual int stdform(int type) = 0;
    virtual int ren(const std::string& old_name, const std::string& new_name) = 0;
    virtual int reset() = 0;
    virtual int ver(VersionBytes& version) = 0;
    virtual int download(const std::string& device_name, const std::string& local_path) = 0;
    virtual int upload(const std::string& local_path, const std::string& device_name) = 0;
    virtual int mkdir(const std::string& name) = 0;
    virtual int rmdir(const std::string& name) = 0;
    virtual int chdir(const std::string& name) = 0;
    virtual int gtime(ClockBytes& clock) = 0;
    virtual int stime(const ClockBytes& clock) = 0;
    virtual int gpower(int& battery) = 0;
    virtual int gsysfile(SystemFile& data) = 0;
    virtual int ssysfile(const SystemFile& data) = 0;
    virtual int chkdsk(int mode, ChkdskResult& result) = 0;
    // What the library says of err, the result of the call just made.
    virtual FailureFacts explain(int err) = 0;
};

}  // namespace hostlink::cli
