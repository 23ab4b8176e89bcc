// simpleget: fetches the device file named like the PC path given as the
// only argument into that path.
#include <windows.h>

#include "dummy_form_win32.h"
#include "forms/application_win32.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    simpleget::forms::TApplication application(instance);
    application.create_main_form<simpleget::TDummyForm>();
    application.run();
    return 0;
}
