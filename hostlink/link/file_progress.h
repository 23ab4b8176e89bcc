// Hears of every byte a download writes and an upload reads: the exchange
// loop, for its progress.
#pragma once

#include <cstdint>

namespace hostlink {

class FileProgress {
public:
    virtual void note_file_bytes(std::int64_t bytes) = 0;

protected:
    ~FileProgress() = default;
};

}  // namespace hostlink
