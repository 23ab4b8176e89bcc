// Text log of both directions of the line, one line per chunk:
//   <ms> PC <hex bytes>     bytes the PC sent
//   <ms> DEV <hex bytes>    bytes the device sent
// Hex bytes are upper case, separated by one blank. Each line is flushed at
// once so that a test can read the log while the emulator runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace hl::emu {

class WireLog {
public:
    WireLog() = default;
    explicit WireLog(const std::string& path) { open(path); }
    ~WireLog();
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;

    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }
    void pc(uint64_t ms, std::span<const uint8_t> bytes) { write(ms, "PC", bytes); }
    void dev(uint64_t ms, std::span<const uint8_t> bytes) { write(ms, "DEV", bytes); }

private:
    void write(uint64_t ms, const char* who, std::span<const uint8_t> bytes);
    std::FILE* file_ = nullptr;
};

}  // namespace hl::emu
