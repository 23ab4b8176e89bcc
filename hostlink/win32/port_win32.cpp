#include "hostlink/win32/port_win32.h"

#include <algorithm>
#include <cstdio>

#include "hostlink/protocol/adapter_lines.h"
#include "hostlink/protocol/line_speed.h"
#include "hostlink/win32/shared_state_win32.h"

namespace hostlink::win32 {

namespace {
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kDcbLength = 28;
static_assert(sizeof(DCB) == kDcbLength, "DCB layout");

// How long a stuck write gets after a transmit abort before its record is
// given up for good.
constexpr DWORD kAbortGraceMs = 500;

bool has(DWORD status, DWORD line) { return (status & line) != 0; }

ModemInputs modem_inputs(DWORD status) {
    return ModemInputs{has(status, MS_CTS_ON), has(status, MS_DSR_ON), has(status, MS_RING_ON),
                       has(status, MS_RLSD_ON)};
}

// The adapter sequences' primitives on the open COM port. The timed steps
// run at the highest thread priority: the busy wait alone cannot keep the
// 1 ms pulses when the scheduler takes the thread away; afterwards the
// thread is set to normal, not back to what it was.
class ComPortLines final : public ModemLines {
public:
    explicit ComPortLines(SerialPort& port) : port_(port) {}
    void set_dtr(bool on) override { EscapeCommFunction(port_.handle(), on ? SETDTR : CLRDTR); }
    void set_rts(bool on) override { EscapeCommFunction(port_.handle(), on ? SETRTS : CLRRTS); }
    ModemInputs read_inputs() override {
        DWORD status = 0;
        GetCommModemStatus(port_.handle(), &status);
        return modem_inputs(status);
    }
    void wait_ms(unsigned ms) override { delay_ms(ms); }
    void write_byte(std::uint8_t byte) override { port_.write_byte(byte); }
    bool set_baud(std::uint32_t baud) override {
        DCB dcb{};
        dcb.DCBlength = kDcbLength;
        if (!GetCommState(port_.handle(), &dcb)) return false;
        dcb.BaudRate = baud;
        return SetCommState(port_.handle(), &dcb) != 0;
    }
    void begin_timed_steps() override { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }
    void end_timed_steps() override { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL); }

private:
    SerialPort& port_;
};
}  // namespace

void port_name(std::uint8_t port_number, char (&name)[8]) {
    char prefix[4];
    wsprintfA(prefix, "%s", "COM");
    wsprintfA(name, "%s%d", prefix, static_cast<int>(port_number));
}

int delay_ms(unsigned ms) {
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency)) {
        std::fputs("NG!  no suport Performance Counter\n", stdout);
        std::fflush(stdout);
        return 0;
    }
    // 32-bit arithmetic throughout: the difference of the low halves is
    // right across a wrap of the counter.
    const std::uint32_t ticks_per_ms = static_cast<std::uint32_t>(frequency.LowPart) / 1000u;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const std::uint32_t start = now.LowPart;
    const std::uint32_t limit = ms * ticks_per_ms;
    do {
        QueryPerformanceCounter(&now);
    } while (static_cast<std::uint32_t>(now.LowPart - start) <= limit);
    return 1;
}

SerialPort::SerialPort() = default;

void SerialPort::set_port_settings(std::int32_t port_number, std::int32_t speed_code) {
    settings_ = PortSettings{};
    settings_.port_number = port_number_of(port_number);
    settings_.baud = static_cast<std::uint16_t>(baud_for_speed_code(speed_code));
}

HANDLE SerialPort::handle() const { return handle_from_value(own_port()); }

bool SerialPort::open_port() {
    char name[8];
    port_name(settings_.port_number, name);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    set_shared_port(handle_value(h));
    if (h == INVALID_HANDLE_VALUE) {
        set_own_port(kNoHandle);
        return false;
    }
    PurgeComm(h, kPurgeAll);
    set_own_port(handle_value(h));
    // The port counts as open from here, whatever the set-up makes of it.
    configure_port();
    return true;
}

void SerialPort::configure_port() {
    HANDLE h = handle();
    ComPortLines lines(*this);
    DWORD initial = 0;
    GetCommModemStatus(h, &initial);
    adapter_ = detect_adapter(lines, modem_inputs(initial));

    DCB dcb{};
    dcb.DCBlength = kDcbLength;
    GetCommState(h, &dcb);
    dcb.BaudRate = settings_.baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    const std::uint8_t flags = settings_.flow_flags;
    switch (adapter_) {
        case AdapterKind::HandshakeAdapter:
            dcb.fOutxDsrFlow = (flags & kFlowDtrDsr) ? 1 : 0;
            dcb.fDtrControl = (flags & kFlowDtrDsr) ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
            dcb.fOutxCtsFlow = (flags & kFlowRtsCts) ? 1 : 0;
            dcb.fRtsControl = (flags & kFlowRtsCts) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
            break;
        case AdapterKind::PulseSpeedAdapter:
            switch_adapter_speed(lines, settings_.baud);
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            dcb.fOutxDsrFlow = 0;
            dcb.fOutxCtsFlow = 0;
            break;
        case AdapterKind::LevelSpeedAdapter:
            if (const auto levels = level_adapter_lines(settings_.baud)) {
                dcb.fDtrControl = levels->dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
                dcb.fRtsControl = levels->rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            }
            dcb.fOutxDsrFlow = 0;
            dcb.fOutxCtsFlow = 0;
            break;
        case AdapterKind::UnknownAdapter: break;
    }
    dcb.fOutX = (flags & kFlowXonXoff) ? 1 : 0;
    dcb.fInX = (flags & kFlowXonXoff) ? 1 : 0;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    SetCommState(h, &dcb);
    line_baud_ = settings_.baud;
}

void SerialPort::close_port() {
    HANDLE h = handle();
    {
        std::lock_guard guard(write_lock_);
        finish_pending_locked();
    }
    EscapeCommFunction(h, CLRDTR);
    EscapeCommFunction(h, CLRRTS);
    PurgeComm(h, kPurgeAll);
    CloseHandle(h);
    set_shared_port(kNoHandle);
    set_own_port(kNoHandle);
    // Closing the handle has ended whatever writes were still stuck.
    std::lock_guard guard(write_lock_);
    reap_abandoned_locked();
}

void SerialPort::purge_receive() {
    HANDLE h = handle();
    if (h != INVALID_HANDLE_VALUE) PurgeComm(h, PURGE_RXCLEAR);
}

// ------------------------------------------------------------------ writes

void SerialPort::begin_exchange_writes() {
    std::lock_guard guard(write_lock_);
    finish_pending_locked();
    if (record_ == nullptr) record_ = new WriteRecord;
    record_->overlapped = OVERLAPPED{};
    if (write_event_ != nullptr) CloseHandle(write_event_);
    write_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void SerialPort::end_exchange_writes() {
    std::lock_guard guard(write_lock_);
    finish_pending_locked();
    reap_abandoned_locked();
    if (write_event_ != nullptr) {
        CloseHandle(write_event_);
        write_event_ = nullptr;
    }
}

BOOL SerialPort::write_bytes_result(std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(write_lock_);
    return write_locked(bytes, true);
}

BOOL SerialPort::write_byte(int value) {
    const std::uint8_t byte = static_cast<std::uint8_t>(value & 0xFF);
    return write_bytes_result({&byte, 1});
}

void SerialPort::write_block(std::span<const std::uint8_t> bytes) {
    std::lock_guard guard(write_lock_);
    write_locked(bytes, false);
}

// A write is allowed its time on the line at the configured rate, and a
// second more; a write that the line does not take (flow control held by a
// silent peer) must not hold the engine for ever.
DWORD SerialPort::write_wait_ms(std::size_t bytes) const {
    const DWORD baud = std::max<DWORD>(line_baud_, 300);
    return static_cast<DWORD>(bytes * 10u * 1000u / baud) + 1000u;
}

BOOL SerialPort::write_locked(std::span<const std::uint8_t> bytes, bool purge_first) {
    HANDLE h = handle();
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    if (purge_first) PurgeComm(h, PURGE_TXCLEAR);
    finish_pending_locked();

    reap_abandoned_locked();
    if (record_ == nullptr) record_ = new WriteRecord;
    // Writes outside an exchange (the speed switch while the port opens)
    // get an event of their own too.
    if (write_event_ == nullptr) write_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    WriteRecord& r = *record_;
    r.data.assign(bytes.begin(), bytes.end());
    r.overlapped = OVERLAPPED{};
    r.overlapped.hEvent = write_event_;
    const BOOL done = WriteFile(h, r.data.data(), static_cast<DWORD>(r.data.size()), nullptr, &r.overlapped);
    r.pending = !done && GetLastError() == ERROR_IO_PENDING;
    return done;
}

// Makes the write record free for the next write: waits for the write in
// flight, aborts it when it takes too long, and as a last resort sets the
// record aside so that the system may still finish with it.
void SerialPort::finish_pending_locked() {
    if (record_ == nullptr || !record_->pending) return;
    WriteRecord& r = *record_;
    auto wait = [&](DWORD budget_ms) {
        const DWORD start = GetTickCount();
        while (!HasOverlappedIoCompleted(&r.overlapped)) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= budget_ms) break;
            const DWORD slice = std::min<DWORD>(budget_ms - spent, 50);
            if (r.overlapped.hEvent != nullptr) {
                WaitForSingleObject(r.overlapped.hEvent, slice);
            } else {
                Sleep(slice);
            }
        }
        return HasOverlappedIoCompleted(&r.overlapped);
    };
    if (!wait(write_wait_ms(r.data.size()))) {
        PurgeComm(handle(), PURGE_TXABORT);
        wait(kAbortGraceMs);
    }
    if (HasOverlappedIoCompleted(&r.overlapped)) {
        DWORD n = 0;
        GetOverlappedResult(handle(), &r.overlapped, &n, FALSE);
        r.pending = false;
        return;
    }
    // The abandoned write still signals its event: the record keeps it and
    // closes it when it is freed, and the next write gets a fresh one so
    // that it is not woken by the old one.
    abandoned_.push_back(record_);
    record_ = new WriteRecord;
    write_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void SerialPort::reap_abandoned_locked() {
    std::erase_if(abandoned_, [](WriteRecord* r) {
        if (!HasOverlappedIoCompleted(&r->overlapped)) return false;
        if (r->overlapped.hEvent != nullptr) CloseHandle(r->overlapped.hEvent);
        delete r;
        return true;
    });
}

}  // namespace hostlink::win32
