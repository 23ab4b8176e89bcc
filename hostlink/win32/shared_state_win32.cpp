#include "hostlink/win32/shared_state_win32.h"

namespace hostlink::win32 {
namespace {

// Who set a shared value: a process id alone could belong to a later
// process by the time somebody looks, so its creation time goes with it.
struct Holder {
    DWORD pid;
    DWORD created_low;
    DWORD created_high;
};

struct SharedLinkState {
    volatile LONG busy;  // 1 while an exchange runs in any process
    volatile LONG port;  // handle value of the open COM port, -1 when closed
    Holder busy_holder;
    Holder port_holder;
};

// One copy for every process that has the library loaded: the section is
// marked shared in the image, and it must be initialised data, not bss.
__attribute__((section(".MYSEC"), shared, used)) SharedLinkState g_shared_link_state = {0, -1, {0, 0, 0}, {0, 0, 0}};

SharedLinkState& shared() { return g_shared_link_state; }

LONG g_own_port = kNoHandle;
HMODULE g_module = nullptr;
Holder g_self{};

Holder holder_of(HANDLE process, DWORD pid) {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    return Holder{pid, created.dwLowDateTime, created.dwHighDateTime};
}

const Holder& self() {
    if (g_self.pid == 0) g_self = holder_of(GetCurrentProcess(), GetCurrentProcessId());
    return g_self;
}

bool same(const Holder& a, const Holder& b) {
    return a.pid == b.pid && a.created_low == b.created_low && a.created_high == b.created_high;
}

bool is_self(const Holder& h) { return same(h, self()); }

// Whether the process that set a value still runs. A process we may not
// inspect is taken as running: only a provably gone holder frees a value.
bool holder_alive(const Holder& h) {
    if (h.pid == 0) return false;
    if (h.pid == GetCurrentProcessId()) return is_self(h);
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, h.pid);
    if (p == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    const bool same_process = same(holder_of(p, h.pid), h);
    CloseHandle(p);
    return running && same_process;
}

// The named mutex that guards the shared values. Every process creates or
// opens it by name and closes it again after each use.
class SharedLock {
public:
    explicit SharedLock(DWORD timeout_ms = INFINITE) : mutex_(CreateMutexA(nullptr, FALSE, "MUTEX_OBJECT")) {
        if (mutex_ != nullptr) {
            const DWORD w = WaitForSingleObject(mutex_, timeout_ms);
            // An abandoned mutex is owned now; its owner died mid-update of
            // two plain words, which the checks below tolerate.
            held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        }
    }
    ~SharedLock() {
        if (held_) ReleaseMutex(mutex_);
        if (mutex_ != nullptr) CloseHandle(mutex_);
    }
    // False when the mutex could not be created or waited for: what it
    // guards must then not be changed.
    bool held() const { return held_; }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    HANDLE mutex_;
    bool held_ = false;
};

// Lock held. The port value as it counts: a dead holder's handle died with it.
LONG effective_port_locked() {
    SharedLinkState& s = shared();
    if (s.port != kNoHandle && !holder_alive(s.port_holder)) {
        s.port_holder = Holder{};
        InterlockedExchange(&s.port, kNoHandle);
    }
    return s.port;
}

}  // namespace

bool claim_busy() {
    SharedLock lock;
    // Without the mutex two claims could both see the flag free.
    if (!lock.held()) return false;
    SharedLinkState& s = shared();
    if (s.busy != 0 && holder_alive(s.busy_holder)) return false;
    s.busy_holder = self();
    InterlockedExchange(&s.busy, 1);
    return true;
}

void release_busy() { InterlockedExchange(&shared().busy, 0); }

LONG shared_port() {
    if (shared().port == kNoHandle) return kNoHandle;
    SharedLock lock;
    return effective_port_locked();
}

void set_shared_port(LONG value) {
    SharedLock lock;
    SharedLinkState& s = shared();
    s.port_holder = value == kNoHandle ? Holder{} : self();
    InterlockedExchange(&s.port, value);
}

LONG own_port() { return g_own_port; }
void set_own_port(LONG value) { g_own_port = value; }

bool port_owned() {
    SharedLock lock;
    const LONG port = effective_port_locked();
    if (port != g_own_port) return false;
    return port == kNoHandle || is_self(shared().port_holder);
}

HMODULE module_handle() { return g_module; }

void keep_module_handle(HMODULE module) { g_module = module; }

// Learns this process's identity while nothing else runs.
void on_process_attach() { self(); }

void on_process_detach() {
    // The system closes this process's handles; the shared slot must not
    // keep naming one of them. A bounded wait: a process that ends must not
    // hang on a mutex held by a stuck one.
    SharedLock lock(2000);
    SharedLinkState& s = shared();
    if (g_own_port != kNoHandle && s.port == g_own_port && is_self(s.port_holder)) {
        s.port_holder = Holder{};
        InterlockedExchange(&s.port, kNoHandle);
    }
    // A process that ends in the middle of an exchange (from its own window
    // procedure, say) gives up the flag it holds.
    if (s.busy != 0 && is_self(s.busy_holder)) InterlockedExchange(&s.busy, 0);
}

}  // namespace hostlink::win32

// The library's entry point: keeps the module handle on every notification
// and gives up what this process holds when it unloads the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    hostlink::win32::keep_module_handle(instance);
    if (reason == DLL_PROCESS_ATTACH) hostlink::win32::on_process_attach();
    if (reason == DLL_PROCESS_DETACH) hostlink::win32::on_process_detach();
    return TRUE;
}
