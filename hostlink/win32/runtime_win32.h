// The library's module-level state in one place: one port, one reader, one
// receive buffer, one engine and one call frame per process.
#pragma once

#include <windows.h>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/receive_buffer.h"
#include "hostlink/win32/frame_platform_win32.h"
#include "hostlink/win32/port_win32.h"
#include "hostlink/win32/reader_win32.h"

namespace hostlink::win32 {

struct Runtime {
    SerialPort port;
    ReaderHost host{port};
    ReceiveBuffer buffer;
    LinkEngine engine{port, host, host, buffer, handle_response};
    Win32FramePlatform platform{host};
    CallFrame frame{platform, engine};

    Runtime() {
        host.attach_engine(engine);
    }

    // Every exchange starts from the block's port number and speed code; no
    // reader of an earlier exchange may run on.
    void set_port_settings(std::int32_t port_number, std::int32_t speed_code) {
        port.set_port_settings(port_number, speed_code);
        host.clear_running();
    }
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded.
Runtime& runtime();

}  // namespace hostlink::win32
