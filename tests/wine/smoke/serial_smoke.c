/*
 * Exercises a COM port the way the link library uses it, to prove that the
 * Wine test set-up (pty, serial-line shim, Wine's serial driver) carries it.
 *
 *   serial_smoke COMn lines   modem-control lines only
 *   serial_smoke COMn full    lines, then writes, an event-driven read and
 *                             the wake-up of a pending wait by SetCommMask(0)
 *
 * Prints one "key=value" line per observation, flushed at once, so that the
 * test can follow and play the peer. "FAIL ..." lines name what went wrong;
 * the exit code is the number of failures (capped at 100), 200 when the
 * port cannot be opened.
 */
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static void fail(const char* what) {
    say("FAIL %s (error %lu)\n", what, GetLastError());
    failures++;
}

/* Waits for an overlapped operation; returns the byte count or -1. */
static long finish(HANDLE port, OVERLAPPED* ov, BOOL started, DWORD ms) {
    DWORD n = 0;
    if (!started) {
        if (GetLastError() != ERROR_IO_PENDING) return -1;
        if (WaitForSingleObject(ov->hEvent, ms) != WAIT_OBJECT_0) return -1;
    }
    if (!GetOverlappedResult(port, ov, &n, FALSE)) return -1;
    return (long)n;
}

static void check_lines(HANDLE port) {
    static const struct {
        const char* name;
        DWORD code;
    } steps[] = {{"CLRRTS", CLRRTS}, {"SETRTS", SETRTS}, {"CLRDTR", CLRDTR}, {"SETDTR", SETDTR}};
    DWORD status = 0;
    if (!GetCommModemStatus(port, &status)) fail("GetCommModemStatus");
    say("status_initial=0x%02lx\n", status);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        if (!EscapeCommFunction(port, steps[i].code)) fail(steps[i].name);
        status = 0;
        if (!GetCommModemStatus(port, &status)) fail("GetCommModemStatus");
        say("status_after_%s=0x%02lx\n", steps[i].name, status);
    }
}

static int write_all(HANDLE port, const char* text) {
    OVERLAPPED ov = {0};
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD len = (DWORD)strlen(text);
    BOOL done = WriteFile(port, text, len, NULL, &ov);
    long n = finish(port, &ov, done, 5000);
    CloseHandle(ov.hEvent);
    return n == (long)len;
}

/* Transmit purges between writes must not lose what was written before. */
static void check_writes(HANDLE port) {
    if (!PurgeComm(port, PURGE_TXCLEAR)) fail("PurgeComm TXCLEAR");
    if (!write_all(port, "abc")) fail("WriteFile abc");
    if (!PurgeComm(port, PURGE_TXCLEAR)) fail("PurgeComm TXCLEAR");
    if (!write_all(port, "def\n")) fail("WriteFile def");
    say("tx=done\n");
}

/* Waits for characters like the reader thread does and reads them. */
static void check_read(HANDLE port) {
    char got[64];
    DWORD total = 0;
    int first = 1;
    OVERLAPPED wait = {0};
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!SetCommMask(port, EV_RXCHAR)) fail("SetCommMask EV_RXCHAR");
    while (total < 3) {
        DWORD mask = 0;
        ResetEvent(wait.hEvent);
        BOOL done = WaitCommEvent(port, &mask, &wait);
        if (first) say("rx_wait=%s\n", done ? "immediate" : GetLastError() == ERROR_IO_PENDING ? "pending" : "error");
        if (finish(port, &wait, done, 10000) < 0) {
            fail("WaitCommEvent for EV_RXCHAR");
            break;
        }
        if (first) say("rx_mask=0x%lx\n", mask);
        if (!(mask & EV_RXCHAR)) continue;
        DWORD errors = 0;
        COMSTAT stat = {0};
        if (!ClearCommError(port, &errors, &stat)) fail("ClearCommError");
        if (first) say("rx_inque=%lu\n", stat.cbInQue);
        first = 0;
        DWORD want = stat.cbInQue;
        if (want > sizeof got - 1 - total) want = sizeof got - 1 - total;
        if (want == 0) continue;
        OVERLAPPED rd = {0};
        rd.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        BOOL ok = ReadFile(port, got + total, want, NULL, &rd);
        long n = finish(port, &rd, ok, 5000);
        CloseHandle(rd.hEvent);
        if (n < 0) {
            fail("ReadFile");
            break;
        }
        total += (DWORD)n;
    }
    got[total] = '\0';
    say("rx_data=%s\n", got);
    CloseHandle(wait.hEvent);
}

static DWORD WINAPI clear_mask_later(LPVOID port) {
    Sleep(300);
    if (!SetCommMask((HANDLE)port, 0)) say("FAIL SetCommMask 0 (error %lu)\n", GetLastError());
    return 0;
}

/* SetCommMask(0) from another thread must end a pending WaitCommEvent. */
static void check_wake(HANDLE port) {
    OVERLAPPED wait = {0};
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD mask = 0xdead;
    if (!SetCommMask(port, EV_RXCHAR)) fail("SetCommMask EV_RXCHAR");
    BOOL done = WaitCommEvent(port, &mask, &wait);
    if (done || GetLastError() != ERROR_IO_PENDING) {
        fail("WaitCommEvent did not pend");
        CloseHandle(wait.hEvent);
        return;
    }
    HANDLE thread = CreateThread(NULL, 0, clear_mask_later, port, 0, NULL);
    DWORD w = WaitForSingleObject(wait.hEvent, 5000);
    say("wake=%s\n", w == WAIT_OBJECT_0 ? "signalled" : "timeout");
    if (w == WAIT_OBJECT_0) {
        DWORD n = 0;
        BOOL ok = GetOverlappedResult(port, &wait, &n, FALSE);
        say("wake_result=%d wake_error=%lu wake_mask=0x%lx\n", ok, ok ? 0UL : GetLastError(), mask);
    } else {
        failures++;
        CancelIo(port);
    }
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(wait.hEvent);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        say("usage: serial_smoke COMn lines|full\n");
        return 201;
    }
    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        say("FAIL CreateFileA %s (error %lu)\n", argv[1], GetLastError());
        return 200;
    }
    say("open=ok\n");
    if (!PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) fail("PurgeComm all");

    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) fail("GetCommState");
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    if (!SetCommState(port, &dcb)) fail("SetCommState");

    check_lines(port);
    if (strcmp(argv[2], "full") == 0) {
        check_writes(port);
        check_read(port);
        check_wake(port);
    }

    if (!EscapeCommFunction(port, CLRDTR) || !EscapeCommFunction(port, CLRRTS)) fail("EscapeCommFunction on close");
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (!CloseHandle(port)) fail("CloseHandle");
    say("done failures=%d\n", failures);
    return failures > 100 ? 100 : failures;
}
