/*
 * Checks the desktop side of the Wine test set-up: code page, Japanese fonts
 * behind the names the dialogs ask for, a window on the X display. Built as a
 * window program, like the download tool, to show that such a program's
 * standard output reaches the test too.
 *
 *   desktop_smoke locale   code pages and fonts, then exits
 *   desktop_smoke window   shows a window until it is closed (30 s at most)
 *
 * Prints "key=value" lines; texts from the system are printed in UTF-8.
 */
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static const wchar_t* const faces[] = {
    L"\xff2d\xff33 \xff30\x30b4\x30b7\x30c3\x30af", /* ＭＳ Ｐゴシック */
    L"MS PGothic",
    L"MS UI Gothic",
};

static const wchar_t sample[] = L"\x65e5\x672c\x8a9e\x30c6\x30ad\x30b9\x30c8"; /* 日本語テキスト */

static void utf8(const wchar_t* text, char* out, int size) {
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL)) out[0] = '\0';
}

static HFONT make_font(const wchar_t* face, int height) {
    return CreateFontW(-height, 0, 0, 0, FW_NORMAL, 0, 0, 0, SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

static int check_locale(void) {
    say("acp=%u\n", GetACP());
    say("oemcp=%u\n", GetOEMCP());

    /* "日本" in Shift-JIS must read back as the two characters. */
    wchar_t wide[8] = {0};
    int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "\x93\xfa\x96\x7b", 4, wide, 8);
    say("sjis_ok=%d\n", n == 2 && wide[0] == 0x65e5 && wide[1] == 0x672c);

    HDC dc = CreateCompatibleDC(NULL);
    for (size_t i = 0; i < sizeof faces / sizeof faces[0]; i++) {
        HFONT font = make_font(faces[i], 16);
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t got[LF_FACESIZE] = {0};
        char name[3 * LF_FACESIZE];
        GetTextFaceW(dc, LF_FACESIZE, got);
        utf8(got, name, sizeof name);
        WORD glyphs[8];
        int missing = -1;
        if (GetGlyphIndicesW(dc, sample, 7, glyphs, GGI_MARK_NONEXISTING_GLYPHS) == 7) {
            missing = 0;
            for (int k = 0; k < 7; k++) missing += glyphs[k] == 0xffff;
        }
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        say("font%u_face=%s\n", (unsigned)i, name);
        say("font%u_charset=%u\n", (unsigned)i, tm.tmCharSet);
        say("font%u_missing=%d\n", (unsigned)i, missing);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return 0;
}

static LRESULT CALLBACK window_proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_TIMER: /* nobody closed it: do not hang the test */ DestroyWindow(wnd); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcW(wnd, msg, wp, lp);
}

static int show_window(void) {
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"HlDesktopSmoke";
    if (!RegisterClassW(&wc)) return 2;
    HWND wnd = CreateWindowW(L"HlDesktopSmoke", L"desktop smoke", WS_OVERLAPPEDWINDOW, 40, 40, 360, 140, NULL, NULL,
                             wc.hInstance, NULL);
    HWND label =
        CreateWindowW(L"STATIC", sample, WS_CHILD | WS_VISIBLE, 16, 24, 320, 40, wnd, NULL, wc.hInstance, NULL);
    if (!wnd || !label) return 3;
    HFONT font = make_font(faces[0], 24);
    SendMessageW(label, WM_SETFONT, (WPARAM)font, TRUE);
    ShowWindow(wnd, SW_SHOWNORMAL);
    UpdateWindow(wnd);
    SetTimer(wnd, 1, 30000, NULL);
    say("window=shown\n");

    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DeleteObject(font);
    say("window=closed\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "locale") == 0) return check_locale();
    if (argc == 2 && strcmp(argv[1], "window") == 0) return show_window();
    say("usage: desktop_smoke locale | window\n");
    return 1;
}
