/*
 * Looks at and drives the windows of other programs in the same Wine
 * session, so that tests can read dialogs and press their buttons without
 * screen coordinates. Texts are printed in UTF-8.
 *
 *   wine_ui list                 every window: one line each (see below)
 *   wine_ui text HWND            the full text of a window (WM_GETTEXT)
 *   wine_ui click HWND           presses a button (BM_CLICK)
 *   wine_ui command HWND ID      sends WM_COMMAND ID (BN_CLICKED) to a window
 *   wine_ui close HWND           sends WM_CLOSE
 *   wine_ui syscommand HWND CMD  posts WM_SYSCOMMAND CMD (0xF060 SC_CLOSE: the
 *                                title bar's close box)
 *   wine_ui key HWND VK          posts a key press (WM_KEYDOWN, WM_KEYUP) to the
 *                                focus of HWND's thread (HWND when none has it)
 *   wine_ui keyto HWND VK        posts a key press to HWND itself, as if it had
 *                                the focus
 *   wine_ui watch PID MS [press ID AFTER_MS click|command]
 *                                follows the dialogs of process PID (below)
 *
 * "watch" polls every few milliseconds, for at most MS ms or until the
 * process PID has ended, the top-level dialogs (class #32770) of PID and
 * prints, with ms counted from its own start:
 *   WATCHING ms=N                           once, when it is ready
 *   DIALOG ms=N hwnd=0x..                   a new dialog of the process
 *   STATE ms=N dlg=V,E,I,HEX [ID=V,E,HEX[,POS,MIN,MAX]]...
 *                                           whenever anything below changed
 *   PRESS ms=N hwnd=0x.. how=click|command  the press asked for was posted
 *   GONE ms=N hwnd=0x..                     the dialog was destroyed
 *   END ms=N                                the watch is over
 * V, E, I: IsWindowVisible, IsWindowEnabled, IsIconic (0/1). HEX: the window
 * text as ANSI bytes (WM_GETTEXT in this process's code page), in hex, "-"
 * when empty. Children in Z order; progress bars add PBM_GETPOS and the range.
 * "press" posts BM_CLICK to control ID ("click") or WM_COMMAND ID to the
 * dialog ("command"), once, AFTER_MS after both the dialog and the control
 * were first seen enabled.
 *
 * A "list" line: hwnd=0x.. parent=0x.. pid=N class=.. id=N visible=0|1
 * enabled=0|1 rect=left,top,right,bottom text=..   (text last, to the end
 * of the line, with CR, LF and backslash shown as \r, \n and \\). HWND arguments take the
 * hwnd= values. Exit code 0 on success, 1 on a bad window, 2 on bad usage.
 */
#include <windows.h>
#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SEND_TIMEOUT_MS 5000

static void print_utf8(const wchar_t* text, int escape_newlines) {
    char buf[4 * 1024];
    for (const wchar_t* p = text; *p;) {
        int n = 0;
        while (p[n] && n < 1000 && (!escape_newlines || (p[n] != L'\r' && p[n] != L'\n' && p[n] != L'\\'))) n++;
        if (n) {
            int len = WideCharToMultiByte(CP_UTF8, 0, p, n, buf, sizeof buf, NULL, NULL);
            fwrite(buf, 1, (size_t)len, stdout);
            p += n;
        } else {
            fputs(*p == L'\r' ? "\\r" : *p == L'\n' ? "\\n" : "\\\\", stdout);
            p++;
        }
    }
}

/* WM_GETTEXT with a time-out, so a hung program cannot hang the test. */
static wchar_t* window_text(HWND wnd) {
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(wnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &len)) len = 0;
    wchar_t* text = calloc(len + 2, sizeof(wchar_t));
    if (!text) return NULL;
    DWORD_PTR got = 0;
    if (len && !SendMessageTimeoutW(wnd, WM_GETTEXT, len + 1, (LPARAM)text, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &got))
        text[0] = 0;
    return text;
}

static void describe(HWND wnd) {
    wchar_t cls[256] = {0};
    RECT r = {0};
    DWORD pid = 0;
    GetClassNameW(wnd, cls, 256);
    GetWindowRect(wnd, &r);
    GetWindowThreadProcessId(wnd, &pid);
    printf("hwnd=0x%llx parent=0x%llx pid=%lu class=", (unsigned long long)(ULONG_PTR)wnd,
           (unsigned long long)(ULONG_PTR)GetAncestor(wnd, GA_PARENT), pid);
    print_utf8(cls, 1);
    printf(" id=%ld visible=%d enabled=%d rect=%ld,%ld,%ld,%ld text=", (long)GetDlgCtrlID(wnd),
           IsWindowVisible(wnd) ? 1 : 0, IsWindowEnabled(wnd) ? 1 : 0, r.left, r.top, r.right, r.bottom);
    wchar_t* text = window_text(wnd);
    if (text) print_utf8(text, 1);
    free(text);
    printf("\n");
}

static BOOL CALLBACK each_child(HWND wnd, LPARAM unused) {
    (void)unused;
    describe(wnd);
    return TRUE;
}

static BOOL CALLBACK each_top(HWND wnd, LPARAM unused) {
    (void)unused;
    describe(wnd);
    EnumChildWindows(wnd, each_child, 0);
    return TRUE;
}

static HWND parse_hwnd(const char* s) {
    HWND wnd = (HWND)(ULONG_PTR)strtoull(s, NULL, 0);
    return IsWindow(wnd) ? wnd : NULL;
}

static int usage(void) {
    fprintf(stderr,
            "usage: wine_ui list | text HWND | click HWND | command HWND ID | close HWND | syscommand HWND CMD"
            " | key HWND VK | keyto HWND VK\n"
            "       wine_ui watch PID MS [press ID AFTER_MS click|command]\n");
    return 2;
}

/* ---- watch: the dialogs of one process, as they change ---- */

#define WATCH_LINE 16384
/* A dialog answers within a millisecond. Under Wine a message sent to a
   control just as its dialog is destroyed may stay unanswered until the
   time-out, which must not blind the watch to the next dialog for long. */
#define WATCH_SEND_TIMEOUT_MS 200

static LARGE_INTEGER g_watch_start, g_watch_freq;

static long long watch_ms(void) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (now.QuadPart - g_watch_start.QuadPart) * 1000 / g_watch_freq.QuadPart;
}

static void watch_say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("%s ms=%lld", fmt, watch_ms());
    const char* rest = va_arg(ap, const char*);
    if (rest) vprintf(rest, ap);
    va_end(ap);
    printf("\n");
    fflush(stdout);
}

struct find_dialog {
    DWORD pid;
    HWND found;
};

static BOOL CALLBACK find_dialog_of(HWND wnd, LPARAM lp) {
    struct find_dialog* f = (struct find_dialog*)lp;
    DWORD pid = 0;
    char cls[16] = {0};
    GetWindowThreadProcessId(wnd, &pid);
    if (pid == f->pid && GetClassNameA(wnd, cls, sizeof cls) && strcmp(cls, "#32770") == 0) {
        f->found = wnd;
        return FALSE;
    }
    return TRUE;
}

static void append(char* out, const char* fmt, ...) {
    size_t len = strlen(out);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + len, WATCH_LINE - len, fmt, ap);
    va_end(ap);
}

/* The ANSI text in hex; "-" when empty, "?" when the window did not answer. */
static void append_text_hex(char* out, HWND wnd) {
    char text[1024] = {0};
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutA(wnd, WM_GETTEXT, sizeof text, (LPARAM)text, SMTO_ABORTIFHUNG, WATCH_SEND_TIMEOUT_MS,
                             &got)) {
        append(out, "?");
        return;
    }
    if (!text[0]) append(out, "-");
    for (const char* p = text; *p; p++) append(out, "%02x", (unsigned char)*p);
}

static void append_number(char* out, HWND wnd, UINT msg, WPARAM wp) {
    DWORD_PTR value = 0;
    if (SendMessageTimeoutA(wnd, msg, wp, 0, SMTO_ABORTIFHUNG, WATCH_SEND_TIMEOUT_MS, &value))
        append(out, ",%d", (int)value);
    else
        append(out, ",?");
}

static void snapshot(HWND dlg, char* out) {
    out[0] = 0;
    append(out, "dlg=%d,%d,%d,", IsWindowVisible(dlg) ? 1 : 0, IsWindowEnabled(dlg) ? 1 : 0, IsIconic(dlg) ? 1 : 0);
    append_text_hex(out, dlg);
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char cls[64] = {0};
        append(out, " %d=%d,%d,", GetDlgCtrlID(c), IsWindowVisible(c) ? 1 : 0, IsWindowEnabled(c) ? 1 : 0);
        append_text_hex(out, c);
        if (GetClassNameA(c, cls, sizeof cls) && _stricmp(cls, "msctls_progress32") == 0) {
            append_number(out, c, PBM_GETPOS, 0);
            append_number(out, c, PBM_GETRANGE, TRUE);
            append_number(out, c, PBM_GETRANGE, FALSE);
        }
    }
}

static int watch(int argc, char** argv) {
    DWORD pid = strtoul(argv[2], NULL, 0);
    long long limit = strtoll(argv[3], NULL, 0);
    int press_id = 0, press_click = 1;
    long long press_after = 0;
    if (argc == 8 && strcmp(argv[4], "press") == 0 &&
        (strcmp(argv[7], "click") == 0 || strcmp(argv[7], "command") == 0)) {
        press_id = atoi(argv[5]);
        press_after = strtoll(argv[6], NULL, 0);
        press_click = strcmp(argv[7], "click") == 0;
    } else if (argc != 4) {
        return usage();
    }
    QueryPerformanceFrequency(&g_watch_freq);
    QueryPerformanceCounter(&g_watch_start);
    HANDLE proc = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!proc) {
        fprintf(stderr, "no such process: %lu\n", (unsigned long)pid);
        return 1;
    }
    static char last[WATCH_LINE], now[WATCH_LINE];
    HWND dlg = NULL;
    long long enabled_at = -1;
    int pressed = 0;
    watch_say("WATCHING", NULL);
    for (;;) {
        int ended = WaitForSingleObject(proc, 0) == WAIT_OBJECT_0;
        if (dlg && !IsWindow(dlg)) {
            watch_say("GONE", " hwnd=0x%llx", (unsigned long long)(ULONG_PTR)dlg);
            dlg = NULL;
        }
        if (!dlg) {
            struct find_dialog f = {pid, NULL};
            EnumWindows(find_dialog_of, (LPARAM)&f);
            if (f.found) {
                dlg = f.found;
                last[0] = 0;
                enabled_at = -1;
                watch_say("DIALOG", " hwnd=0x%llx", (unsigned long long)(ULONG_PTR)dlg);
            }
        }
        if (dlg) {
            snapshot(dlg, now);
            if (!IsWindow(dlg)) continue; /* destroyed while being read: report GONE, not a torn state */
            if (strcmp(now, last) != 0) {
                watch_say("STATE", " %s", now);
                strcpy(last, now);
            }
            HWND ctl = press_id && !pressed ? GetDlgItem(dlg, press_id) : NULL;
            if (ctl && enabled_at < 0 && IsWindowEnabled(dlg) && IsWindowEnabled(ctl)) enabled_at = watch_ms();
            if (ctl && enabled_at >= 0 && watch_ms() - enabled_at >= press_after) {
                BOOL ok = press_click ? PostMessageW(ctl, BM_CLICK, 0, 0)
                                      : PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(press_id, BN_CLICKED), (LPARAM)ctl);
                watch_say("PRESS", " hwnd=0x%llx how=%s ok=%d", (unsigned long long)(ULONG_PTR)dlg,
                          press_click ? "click" : "command", ok ? 1 : 0);
                pressed = 1;
            }
        }
        if (ended || watch_ms() >= limit) break;
        Sleep(2);
    }
    watch_say("END", NULL);
    CloseHandle(proc);
    return 0;
}

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY); /* texts keep their own CR LF */
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        EnumWindows(each_top, 0);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "watch") == 0) return watch(argc, argv);
    if (argc < 3) return usage();
    HWND wnd = parse_hwnd(argv[2]);
    if (!wnd) {
        fprintf(stderr, "no such window: %s\n", argv[2]);
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "text") == 0) {
        wchar_t* text = window_text(wnd);
        if (text) print_utf8(text, 0);
        free(text);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "click") == 0) return PostMessageW(wnd, BM_CLICK, 0, 0) ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "close") == 0) return PostMessageW(wnd, WM_CLOSE, 0, 0) ? 0 : 1;
    if (argc == 4 && strcmp(argv[1], "command") == 0) {
        WORD id = (WORD)strtoul(argv[3], NULL, 0);
        return PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0) ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "syscommand") == 0) {
        WPARAM cmd = (WPARAM)strtoul(argv[3], NULL, 0);
        return PostMessageW(wnd, WM_SYSCOMMAND, cmd, 0) ? 0 : 1;
    }
    if (argc == 4 && (strcmp(argv[1], "key") == 0 || strcmp(argv[1], "keyto") == 0)) {
        /* Posted to where the keyboard focus is (key) or to the window
           itself (keyto), so the program's message loop sees it as it would
           see a real key (dialog keys included). */
        UINT vk = (UINT)strtoul(argv[3], NULL, 0);
        GUITHREADINFO gui;
        memset(&gui, 0, sizeof gui);
        gui.cbSize = sizeof gui;
        HWND target = wnd;
        if (strcmp(argv[1], "key") == 0 && GetGUIThreadInfo(GetWindowThreadProcessId(wnd, NULL), &gui) && gui.hwndFocus)
            target = gui.hwndFocus;
        LPARAM scan = (LPARAM)MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) << 16;
        return PostMessageW(target, WM_KEYDOWN, vk, scan | 1) &&
                       PostMessageW(target, WM_KEYUP, vk, scan | 1 | (LPARAM)0xC0000000)
                   ? 0
                   : 1;
    }
    return usage();
}
