// The procedure of the progress dialog that hosts every exchange. Its
// creation parameter is the DialogContext of the call: the dialog works on
// what it is given, so that a call nested in another call's dialog (from a
// window procedure the dialog reaches) cannot mix the two up.
#pragma once

#include <windows.h>

#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/protocol/wire.h"

namespace hostlink::win32 {

class ReaderHost;
class SerialPort;
class ThreadedLink;

struct DialogContext {
    wire::RequestBlock& request;
    const ExchangeSetup& setup;
    DisplayMode mode;
    ThreadedLink& link;
    ReaderHost& host;
    SerialPort& port;
};

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace hostlink::win32
