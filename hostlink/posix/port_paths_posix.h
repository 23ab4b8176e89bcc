// Which serial device a caller's port number names, and where the locks that
// keep processes apart live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hostlink::posix {

inline constexpr int kLowestPortNumber = 1;
inline constexpr int kHighestPortNumber = 255;
// Longest device path hl_set_port_path accepts, without the NUL.
inline constexpr std::size_t kMaxPortPathLength = 1023;

// Names (or with an empty path forgets) the device behind a port number.
// False for a number out of range or a path that is too long.
bool set_port_path(int port_number, const char* path);

// The device to open for a port number (the low byte of the caller's
// number): the path set for it, or the system's default. nullopt when
// there is none (port 0, or no such device on macOS).
std::optional<std::string> port_path(std::uint8_t port_number);

// The folder that holds the lock files: $XDG_RUNTIME_DIR/hostlink when that
// variable names a folder, else /tmp/hostlink-<uid>. Made (mode 0700) on
// first use; nullopt when it cannot be made or is not ours.
std::optional<std::string> lock_folder();

// The lock file of one device: the same device under two names (a symbolic
// link and its target) gets the same file.
std::optional<std::string> port_lock_path(const std::string& device_path);

}  // namespace hostlink::posix
