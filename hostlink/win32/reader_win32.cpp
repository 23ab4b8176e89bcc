#include "hostlink/win32/reader_win32.h"

#include <commctrl.h>

#include <algorithm>

#include "hostlink/protocol/link_types.h"
#include "hostlink/win32/dialog_look_win32.h"
#include "hostlink/win32/shared_state_win32.h"

namespace hostlink::win32 {

namespace {

// How often a reader waiting for characters looks whether it is still
// wanted. Waking it is the job of SetCommMask(0); this only bounds the
// wait should a wake-up be lost.
constexpr DWORD kPollMs = 200;
// A read of bytes the driver already holds ends at once; this bounds it
// should it not.
constexpr DWORD kReadWaitMs = 1000;

// Waits for a thread to end while serving the messages that other threads
// send to this thread's windows: the thread waited for may be sending one.
void wait_letting_sent_messages_through(HANDLE thread) {
    for (;;) {
        const DWORD w = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE);
        if (w != WAIT_OBJECT_0 + 1) return;  // ended, or the wait itself failed
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

// Cancels one pending I/O of this thread's on the port. CancelIo would also
// cut short the writes this thread started from a step (ACK, NAK, a block);
// CancelIoEx cancels only the one named. It is looked up at run time so the
// library still loads on systems that lack it, where CancelIo is all there is.
void cancel_this_io(HANDLE port, OVERLAPPED* record) {
    using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
    static const auto cancel_io_ex = reinterpret_cast<CancelIoExFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelIoEx")));
    if (cancel_io_ex != nullptr) {
        cancel_io_ex(port, record);
    } else {
        CancelIo(port);
    }
}

struct Overlapped {
    OVERLAPPED record{};
    Overlapped() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() {
        if (record.hEvent != nullptr) CloseHandle(record.hEvent);
    }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    // All zeros but the event, which is reset.
    OVERLAPPED& fresh() {
        HANDLE event = record.hEvent;
        record = OVERLAPPED{};
        record.hEvent = event;
        if (event != nullptr) ResetEvent(event);
        return record;
    }
};

}  // namespace

// ------------------------------------------------------------ the dialog

void ReaderHost::attach_dialog(HWND dialog, HWND progress_bar) {
    dialog_thread_ = GetCurrentThreadId();
    dialog_.store(dialog);
    progress_bar_.store(progress_bar);
}

void ReaderHost::detach_dialog(HWND dialog) {
    HWND expected = dialog;
    if (dialog_.compare_exchange_strong(expected, nullptr)) progress_bar_.store(nullptr);
}

bool ReaderHost::on_dialog_thread() const { return GetCurrentThreadId() == dialog_thread_; }

bool ReaderHost::on_reader_thread() const { return GetCurrentThreadId() == thread_id_.load(); }

void ReaderHost::start_timer(LinkTimer id, unsigned period_ms) {
    // A window timer runs until killed; the deadline's first message ends the exchange.
    SetTimer(dialog_.load(), window_timer(id), period_ms, nullptr);
}

void ReaderHost::stop_timer(LinkTimer id) {
    HWND dialog = dialog_.load();
    if (dialog == nullptr) return;
    if (on_dialog_thread()) {
        KillTimer(dialog, window_timer(id));
    } else {
        PostMessageA(dialog, kStopTimerMessage, static_cast<WPARAM>(window_timer(id)), 0);
    }
}

bool ReaderHost::dialog_enabled() { return dialog::dialog_enabled(dialog_.load()); }

void ReaderHost::ticked(bool waiting) {
    if (progress_.enables_on_tick(waiting, dialog_enabled())) dialog::enable_cancel_and_dialog(dialog_.load());
}

void ReaderHost::transfer_progress(std::int64_t done, std::int64_t total) {
    for (std::int32_t n = progress_.bar_steps_for(done, total); n > 0; --n) dialog::progress_step(progress_bar_.load());
}

void ReaderHost::exchange_ended() {
    HWND dialog = dialog_.load();
    if (dialog == nullptr) return;
    if (on_dialog_thread()) {
        EndDialog(dialog, IDOK);
    } else {
        PostMessageA(dialog, kEndDialogMessage, 0, 0);
    }
}

bool ReaderHost::port_owned() { return win32::port_owned(); }

// ------------------------------------------------------- start and stop

void ReaderHost::join_reader() {
    HANDLE thread = thread_.load();
    if (thread == nullptr) return;
    wait_letting_sent_messages_through(thread);
    // Its id may be given to a later thread, a caller among them.
    thread_id_.store(0);
    thread_.store(nullptr);
    CloseHandle(thread);
}

bool ReaderHost::start_reader(std::uint8_t command_code) {
    HCURSOR previous = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    join_reader();

    // Only the negotiation and the end command open a closed port.
    if (shared_port() == kNoHandle && (command_code == command::Negotiate || command_code == command::End)) {
        port_.open_port();
    }
    if (shared_port() == kNoHandle) {
        running_.store(false);
        SetCursor(previous);
        return false;
    }
    SetCommMask(port_.handle(), EV_RXCHAR);
    port_.begin_exchange_writes();
    running_.store(true);

    // Suspended until its slots are filled: stop_reader must find it.
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &ReaderHost::thread_main, this, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        running_.store(false);
        port_.end_exchange_writes();
        port_.close_port();
        SetCursor(previous);
        return false;
    }
    thread_id_.store(id);
    thread_.store(thread);
    ResumeThread(thread);
    SetCursor(previous);
    return true;
}

void ReaderHost::stop_reader(bool close_port) {
    running_.store(false);
    HANDLE port = port_.handle();
    // Wakes a reader waiting for a comm event with an empty mask.
    if (port != INVALID_HANDLE_VALUE) SetCommMask(port, 0);

    // The reader that ends the exchange itself is about to return; the
    // dialog thread waits for it later.
    if (!on_reader_thread()) join_reader();
    port_.end_exchange_writes();
    if (close_port && port_.is_open()) port_.close_port();
}

void ReaderHost::after_dialog(bool closed_by_exchange) {
    if (closed_by_exchange) {
        join_reader();
        return;
    }
    // The reader first: once it is gone nothing else feeds the engine, and
    // an end it reached meanwhile has run in full (port rules included).
    stop_reader(false);
    link_->ended_from_outside();
}

// ------------------------------------------------------- the reader thread

DWORD WINAPI ReaderHost::thread_main(LPVOID self) {
    static_cast<ReaderHost*>(self)->run_reader();
    return 0;
}

void ReaderHost::run_reader() {
    HANDLE port = port_.handle();
    if (!SetCommMask(port, EV_RXCHAR)) return;

    Overlapped wait_record;
    Overlapped read_record;
    // The step that ends the exchange stops the reader (running_ false),
    // from this thread or the dialog's.
    while (keep_reading()) {
        const DWORD mask = wait_comm_event(port, wait_record.fresh());
        if (mask & EV_RXCHAR) {
            // Drain the driver before waiting again.
            for (;;) {
                const DWORD n = read_port(port, read_record.record, read_buffer_, kReadChunk);
                if (n > 0) link_->received({read_buffer_, n});
                if (!keep_reading() || n == 0) break;
            }
        }
    }
}

DWORD ReaderHost::wait_comm_event(HANDLE port, OVERLAPPED& record) {
    DWORD mask = 0;
    if (WaitCommEvent(port, &mask, &record)) return mask;
    if (GetLastError() != ERROR_IO_PENDING) {
        // The mask was cleared under us, or the port is gone: let the loop
        // look at the flags, without spinning.
        Sleep(kPollMs / 4);
        return 0;
    }
    for (;;) {
        WaitForSingleObject(record.hEvent, kPollMs);
        DWORD unused = 0;
        if (HasOverlappedIoCompleted(&record)) {
            return GetOverlappedResult(port, &record, &unused, FALSE) ? mask : 0;
        }
        if (!keep_reading()) {
            // `mask` is written when the wait ends: it must end here.
            cancel_this_io(port, &record);
            GetOverlappedResult(port, &record, &unused, TRUE);
            return 0;
        }
        // A driver that misses a wake-up (seen under Wine) must not leave
        // received bytes unread while the device waits for an answer.
        DWORD errors = 0;
        COMSTAT status{};
        if (ClearCommError(port, &errors, &status) && status.cbInQue != 0) {
            cancel_this_io(port, &record);
            GetOverlappedResult(port, &record, &unused, TRUE);
            return EV_RXCHAR;
        }
    }
}

DWORD ReaderHost::read_port(HANDLE port, OVERLAPPED& record, std::uint8_t* buffer, DWORD max) {
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(port, &errors, &status);
    const DWORD wanted = std::min(max, status.cbInQue);
    if (wanted == 0) return 0;

    HANDLE event = record.hEvent;
    record = OVERLAPPED{};
    record.hEvent = event;
    ResetEvent(event);
    DWORD got = 0;
    if (ReadFile(port, buffer, wanted, nullptr, &record)) {
        GetOverlappedResult(port, &record, &got, FALSE);
        return got;
    }
    if (GetLastError() == ERROR_IO_PENDING) {
        // Never leave a read pending on the buffer the next read reuses.
        if (WaitForSingleObject(event, kReadWaitMs) != WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&record)) {
            cancel_this_io(port, &record);
        }
        if (GetOverlappedResult(port, &record, &got, TRUE)) return got;
    }
    // Clears the port's error state so that reading can go on.
    ClearCommError(port, &errors, &status);
    return 0;
}

}  // namespace hostlink::win32
