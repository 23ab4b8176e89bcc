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
 *
 * A "list" line: hwnd=0x.. parent=0x.. pid=N class=.. id=N visible=0|1
 * enabled=0|1 rect=left,top,right,bottom text=..   (text last, to the end
 * of the line, with CR, LF and backslash shown as \r, \n and \\). HWND arguments take the
 * hwnd= values. Exit code 0 on success, 1 on a bad window, 2 on bad usage.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SEND_TIMEOUT_MS 5000

static void print_utf8(const wchar_t *text, int escape_newlines)
{
    char buf[4 * 1024];
    for (const wchar_t *p = text; *p;) {
        int n = 0;
        while (p[n] && n < 1000 && (!escape_newlines || (p[n] != L'\r' && p[n] != L'\n' && p[n] != L'\\')))
            n++;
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
static wchar_t *window_text(HWND wnd)
{
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(wnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &len))
        len = 0;
    wchar_t *text = calloc(len + 2, sizeof(wchar_t));
    if (!text)
        return NULL;
    DWORD_PTR got = 0;
    if (len && !SendMessageTimeoutW(wnd, WM_GETTEXT, len + 1, (LPARAM)text, SMTO_ABORTIFHUNG, SEND_TIMEOUT_MS, &got))
        text[0] = 0;
    return text;
}

static void describe(HWND wnd)
{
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
    wchar_t *text = window_text(wnd);
    if (text)
        print_utf8(text, 1);
    free(text);
    printf("\n");
}

static BOOL CALLBACK each_child(HWND wnd, LPARAM unused)
{
    (void)unused;
    describe(wnd);
    return TRUE;
}

static BOOL CALLBACK each_top(HWND wnd, LPARAM unused)
{
    (void)unused;
    describe(wnd);
    EnumChildWindows(wnd, each_child, 0);
    return TRUE;
}

static HWND parse_hwnd(const char *s)
{
    HWND wnd = (HWND)(ULONG_PTR)strtoull(s, NULL, 0);
    return IsWindow(wnd) ? wnd : NULL;
}

static int usage(void)
{
    fprintf(stderr, "usage: wine_ui list | text HWND | click HWND | command HWND ID | close HWND\n");
    return 2;
}

int main(int argc, char **argv)
{
    _setmode(_fileno(stdout), _O_BINARY); /* texts keep their own CR LF */
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        EnumWindows(each_top, 0);
        return 0;
    }
    if (argc < 3)
        return usage();
    HWND wnd = parse_hwnd(argv[2]);
    if (!wnd) {
        fprintf(stderr, "no such window: %s\n", argv[2]);
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "text") == 0) {
        wchar_t *text = window_text(wnd);
        if (text)
            print_utf8(text, 0);
        free(text);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "click") == 0)
        return PostMessageW(wnd, BM_CLICK, 0, 0) ? 0 : 1;
    if (argc == 3 && strcmp(argv[1], "close") == 0)
        return PostMessageW(wnd, WM_CLOSE, 0, 0) ? 0 : 1;
    if (argc == 4 && strcmp(argv[1], "command") == 0) {
        WORD id = (WORD)strtoul(argv[3], NULL, 0);
        return PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0) ? 0 : 1;
    }
    return usage();
}
