// A link on a serial device named by its path: the tty behind the seam,
// woken by the link's cancel pipe.
#pragma once

#include <memory>
#include <string>

#include "hostlink/link/device_link.h"

namespace hostlink::posix {

// nullptr when no cancel signal is left (too many links at once).
// shared_trace: a trace file several links write to (the 21 calls'), in
// place of the link's own.
std::unique_ptr<DeviceLink> make_port_link(std::string path, TraceSink* shared_trace = nullptr);

}  // namespace hostlink::posix
