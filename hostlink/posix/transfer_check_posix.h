// The PC-side pieces of a transfer's check above the block sum: scratch
// files for the extra fetches, and byte-for-byte comparison.
#pragma once

#include <optional>
#include <string>

#include "hostlink/protocol/link_host.h"

namespace hostlink::posix {

// An empty file made under a name nobody else has, removed when it goes.
class ScratchFile {
public:
    // In `folder` ("" for the system's folder of temporary files).
    explicit ScratchFile(const std::string& folder);
    ~ScratchFile();
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&& other) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // False when no file could be made (errno says why).
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    void remove();
    std::string path_;
};

// The folder a path names its file in ("." for a bare name).
std::string folder_of(const std::string& path);

// Whether two files hold the same bytes; nullopt when one cannot be read
// (errno says why).
std::optional<bool> same_bytes(const std::string& a, const std::string& b);

// Writes the whole of the file at `from` into `to`; false when reading or
// writing fails.
bool copy_bytes(const std::string& from, DownloadSink& to);

}  // namespace hostlink::posix
