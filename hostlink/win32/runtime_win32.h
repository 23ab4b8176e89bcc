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
    Win32FramePlatform platform{host, engine, port};
    CallFrame frame{platform, engine};

    Runtime() { host.attach_engine(engine); }
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded.
Runtime& runtime();

}  // namespace hostlink::win32
