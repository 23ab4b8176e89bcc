// The procedure of the progress dialog that hosts every exchange. Its
// creation parameter is the request block of the call.
#pragma once

#include <windows.h>

namespace hostlink::win32 {

INT_PTR CALLBACK progress_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace hostlink::win32
