// The library's module-level state in one place: one port, one reader, one
// trace file, one engine with the locks of its two threads, and one call
// frame per process.
#pragma once

#include <windows.h>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/catalogue.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/win32/frame_platform_win32.h"
#include "hostlink/win32/link_threads_win32.h"
#include "hostlink/win32/port_win32.h"
#include "hostlink/win32/reader_win32.h"
#include "hostlink/win32/trace_file_win32.h"

namespace hostlink::win32 {

struct Runtime {
    SerialPort port;
    ReaderHost host{port};
    TraceFile trace;
    LinkEngine engine{handle_response};
    ThreadedLink link{engine, port, host, host, &trace};
    Win32FramePlatform platform{host, link, port};
    CallFrame frame{platform, engine};

    Runtime() { host.attach_link(link); }
};

// Created on first use and never destroyed: nothing of it may run while the
// library is being unloaded.
Runtime& runtime();

}  // namespace hostlink::win32
