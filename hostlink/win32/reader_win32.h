// The receiving side of the COM port and the window side of an exchange:
// the reader thread that feeds the engine (through ThreadedLink), and the
// neighbours that carry out the engine's effects on the dialog and the
// reader (timers, the dialog's Cancel and progress bar, ending the dialog,
// starting and stopping the reader).
//
// Threads: start_reader, start_timer, dialog_enabled and ticked run on the
// dialog thread. transfer_progress, stop_timer, exchange_ended and
// stop_reader may also run on the reader thread;
// none of them blocks on the dialog thread, which may at that moment be
// waiting to feed the engine: work for the dialog's window is posted.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "hostlink/command/display_mode.h"
#include "hostlink/dialog/dialog_progress.h"
#include "hostlink/protocol/link_host.h"
#include "hostlink/win32/link_threads_win32.h"
#include "hostlink/win32/port_win32.h"

namespace hostlink::win32 {

// Private messages of the progress dialog, posted from the reader thread:
// the dialog's timers and EndDialog belong to the dialog's own thread.
inline constexpr UINT kStopTimerMessage = WM_APP + 0x48;  // wParam: timer id
inline constexpr UINT kEndDialogMessage = WM_APP + 0x49;

// The dialog's window timers that run the engine's two.
inline constexpr UINT_PTR kTickTimer = 1;
inline constexpr UINT_PTR kDeadlineTimer = 2;
constexpr UINT_PTR window_timer(LinkTimer t) { return t == LinkTimer::Tick ? kTickTimer : kDeadlineTimer; }

// The most bytes one read takes: one XMODEM block.
inline constexpr DWORD kReadChunk = 132;

class ReaderHost final : public ExchangeView, public ReaderControl {
public:
    explicit ReaderHost(SerialPort& port) : port_(port) {}
    ReaderHost(const ReaderHost&) = delete;
    ReaderHost& operator=(const ReaderHost&) = delete;

    void attach_link(ThreadedLink& link) { link_ = &link; }
    // WM_INITDIALOG: the window of this exchange and its progress bar (null
    // when the mode has none).
    void attach_dialog(HWND dialog, HWND progress_bar);
    void detach_dialog(HWND dialog);
    // WM_INITDIALOG, before the exchange starts: what its Cancel button and
    // bar will show.
    void show_progress_as(DisplayMode mode, const LinkPolicy& policy) { progress_.begin(mode, policy); }
    // The dialog clears it as it sets up: no reader of an earlier exchange may run on.
    void clear_running() { running_.store(false); }
    // After the dialog has returned; `closed_by_exchange` when it ended with
    // EndDialog(IDOK). No reader of the call runs on once this returns. A
    // dialog that ended otherwise (its owner was destroyed, WM_QUIT reached
    // the modal loop) while the exchange still ran ends the exchange as a
    // failure, with the port rules of every other end: the port is closed
    // after the end command and after a negotiation. An exchange that had
    // already reached its end keeps its result.
    void after_dialog(bool closed_by_exchange);

    // Whether the dialog window is enabled (it is created disabled).
    bool dialog_enabled();
    // True when this process may use the port: its own handle equals the
    // shared one (both closed counts).
    bool port_owned();

    // ExchangeView
    void start_timer(LinkTimer id, unsigned period_ms) override;
    void stop_timer(LinkTimer id) override;
    // Enables the Cancel button, then the window, when the dialog's rules say so.
    void ticked(bool waiting) override;
    // Steps the bar as far as the bytes done take it.
    void transfer_progress(std::int64_t done, std::int64_t total) override;
    void exchange_ended() override;

    // ReaderControl
    bool start_reader(std::uint8_t command_code) override;
    void stop_reader(bool close_port) override;

private:
    static DWORD WINAPI thread_main(LPVOID self);
    void run_reader();
    // Waits for the next comm event; the mask it brought (0 when woken
    // without one or when the reader is to leave).
    DWORD wait_comm_event(HANDLE port, OVERLAPPED& record);
    DWORD read_port(HANDLE port, OVERLAPPED& record, std::uint8_t* buffer, DWORD max);
    bool keep_reading() const { return running_.load(); }
    bool on_dialog_thread() const;
    bool on_reader_thread() const;
    // Dialog thread: waits for the reader thread to end and lets its handle go.
    void join_reader();

    SerialPort& port_;
    ThreadedLink* link_ = nullptr;

    std::atomic<HWND> dialog_{nullptr};
    std::atomic<HWND> progress_bar_{nullptr};
    DWORD dialog_thread_ = 0;
    // Carried out one step at a time (ThreadedLink), by either thread.
    dialog::DialogProgress progress_;

    std::atomic<bool> running_{false};
    // Set by the dialog thread when it starts a reader and cleared only by
    // the dialog thread once that reader has ended: a reader that ends the
    // exchange itself may still be on its last instructions, and whoever
    // comes next (the caller, the next exchange) waits for it.
    std::atomic<HANDLE> thread_{nullptr};
    std::atomic<DWORD> thread_id_{0};

    std::uint8_t read_buffer_[kReadChunk]{};
};

}  // namespace hostlink::win32
