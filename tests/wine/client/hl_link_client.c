/*
 * hl_link_client - runs a list of hostlink calls in one process and prints
 * one parsable line per call. See README.md beside this file.
 *
 *   hl_link_client [setting | command]...
 *
 * Settings (apply to the commands after them):
 *   port=N  mode=N  speed=N  owner=none|window|doomed:MS|meddler:MS
 * Commands: NAME[:ARG,ARG,...], the export's name without "u_", e.g.
 *   nego  end  reset  ver  gtime  gpower  gsysfile
 *   del:NAME  mkdir:NAME  rmdir:NAME  chdir:NAME
 *   copy:SRC,DST  ren:OLD,NEW  dir:PATH,CAPACITY
 *   format:P1,P2,P3,P4,TYPE  stdform:TYPE  chkdsk:MODE
 *   stime:HEX12  ssysfile[:HEX]  download:DEVICE,LOCAL  upload:LOCAL,DEVICE
 * Process control:
 *   echo:TEXT  sleep:MS  hold:FILE  wait-stdin  exit:CODE  terminate
 *   squat:NAME  quit-in:MS
 *
 * In arguments, %XX stands for the byte 0xXX (for commas, percent signs and
 * bytes outside ASCII).
 */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostlink/include/hostlink.h"

#define MAX_ARGS 8
/* Room for the 1024 hex digits of a 512-byte block plus slack. split_args refuses an argument
   longer than 1039 characters, because one place is kept for the NUL. */
#define ARG_SIZE (2 * 512 + 16) /* a whole system file as hex */
/* Put into the integer outputs before a call, so that a printed -999 shows the library left that
   value alone. */
#define ERR_UNSET (-999)
/* Does the same for byte buffers: a run of "cc" in the output marks bytes the call did not write. */
#define FILL 0xCC

/* run() reads these four when a command starts, so a setting affects the commands to its right and
   none before it. */
static int g_port = 1;
static int g_mode = 5;
static int g_speed = 5;
static HWND g_owner = NULL;

/* The flush matters when stdout is a pipe, where the C library would otherwise hold lines back. A
   reader sees each line at once, and "terminate" cannot lose what was already printed. */
static void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

/* Does not return. Callers count on that: they go straight on to use the index or value they have
   just checked. The exit code is 2. */
static void usage_error(const char* what, const char* token) {
    say("USAGE %s: %s\n", what, token);
    exit(2);
}

/* The -1 also covers the terminating NUL, which lets split_args look at p[1] and then p[2] without
   running past the end of the text. */
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Splits "a,b,c" into args, resolving %XX escapes. Returns the count. */
static int split_args(const char* text, char args[MAX_ARGS][ARG_SIZE]) {
    int count = 0;
    size_t len = 0;
    /* No colon gives zero arguments, while a colon with nothing after it gives one empty argument.
       So "nego" passes need(n, 0, ...) and "nego:" is refused. */
    if (text == NULL) return 0;
    args[0][0] = '\0';
    count = 1;
    for (const char* p = text; *p; p++) {
        char c = *p;
        /* Commas are tested before escapes are decoded, so an escaped comma stays inside its
           argument: "a%2Cb,c" gives "a,b" and "c". */
        if (c == ',') {
            if (count == MAX_ARGS) usage_error("too many arguments", text);
            args[count - 1][len] = '\0';
            count++;
            len = 0;
            continue;
        }
        /* A percent sign without two hex digits after it is kept as it stands. */
        if (c == '%' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
            /* For "%41" this is 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and
               the loop's own p++ steps over the percent sign. */
            c = (char)(hex_digit(p[1]) * 16 + hex_digit(p[2]));
            p += 2;
        }
        if (len + 1 >= ARG_SIZE) usage_error("argument too long", text);
        args[count - 1][len++] = c;
    }
    args[count - 1][len] = '\0';
    return count;
}

/* HEX text into bytes; the rest of out stays as it is. */
static void parse_hex(const char* text, unsigned char* out, size_t size) {
    size_t n = strlen(text);
    /* For a 6-byte buffer up to 12 digits pass. Fewer are accepted too and fill just the front, so
       callers set the whole buffer beforehand. */
    if (n % 2 != 0 || n / 2 > size) usage_error("bad hex", text);
    for (size_t i = 0; i < n / 2; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) usage_error("bad hex", text);
        out[i] = (unsigned char)(hi * 16 + lo);
    }
}

/* Adds one field to a line opened by start_line. It neither ends nor flushes the line; end_line
   does both. */
static void print_hex(const char* key, const unsigned char* bytes, size_t n) {
    printf(" %s=", key);
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
}

static void start_line(const char* name, int ret, int err) { printf("u_%s ret=%d err=%d", name, ret, err); }

static void end_line(void) {
    printf("\n");
    fflush(stdout);
}

/* Base 0 lets the prefix pick the base: "16", "0x10" and "020" all give 16. Empty text and
   trailing characters are refused. A long has 32 bits on Windows, so the cast loses nothing, and
   text beyond that range arrives clamped by strtol. */
static int to_int(const char* text) {
    char* end = NULL;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0') usage_error("not a number", text);
    return (int)v;
}

static void need(int have, int want, const char* token) {
    if (have != want) usage_error("wrong number of arguments", token);
}

#define DOOM_TIMER 1
#define MEDDLE_TIMER 2

static HWND g_meddler = NULL;   /* the owner window of owner=meddler */
static HWND g_bystander = NULL; /* the owner its nested call names */
/* Set before the nested call and not after it, since that call may pump messages itself and let
   another timer tick in. */
static int g_meddled = 0;
/* Handles already reported, so that a dialog that stays open over several ticks gives one DIALOG
   line. */
static HWND g_dialogs_seen[16];
static int g_dialog_count = 0;

/* EnumThreadWindows callback. It returns TRUE on each path because FALSE would stop the
   enumeration before the remaining windows are seen. */
static BOOL CALLBACK report_dialog(HWND w, LPARAM lp) {
    char cls[16];
    (void)lp;
    /* "#32770" is the class name Windows gives to standard dialog boxes. A longer class name is
       cut to fit cls and still cannot match. */
    if (!GetClassNameA(w, cls, sizeof cls) || strcmp(cls, "#32770") != 0) return TRUE;
    for (int i = 0; i < g_dialog_count; i++)
        if (g_dialogs_seen[i] == w) return TRUE;
    if (g_dialog_count < (int)(sizeof g_dialogs_seen / sizeof g_dialogs_seen[0])) g_dialogs_seen[g_dialog_count++] = w;
    HWND owner = GetWindow(w, GW_OWNER);
    say("DIALOG owner=%s\n", owner == g_meddler ? "meddler" : owner == g_bystander ? "bystander" : "other");
    return TRUE;
}

/* Runs inside the modal loop of the library's dialog: once, a nested call
   that names another owner; every time, the owner of each new dialog. */
static void meddle(void) {
    if (!g_meddled) {
        int err = ERR_UNSET;
        g_meddled = 1;
        int ret = u_reset(g_bystander, g_port, g_mode, g_speed, &err);
        /* Printed while the outer call is still running, so this line comes out before the outer
           call's own line. */
        start_line("reset", ret, err);
        end_line();
    }
    EnumThreadWindows(GetCurrentThreadId(), report_dialog, 0);
}

static LRESULT CALLBACK owner_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    /* A doomed owner destroys itself, and with it the dialogs it owns. */
    if (m == WM_TIMER && wp == DOOM_TIMER) {
        /* The timer would repeat, so it is stopped while the window still exists. */
        KillTimer(w, DOOM_TIMER);
        DestroyWindow(w);
        return 0;
    }
    /* This timer is left running, so meddle() is called again on later ticks and can notice
       dialogs that open after the first one. */
    if (m == WM_TIMER && wp == MEDDLE_TIMER) {
        meddle();
        return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

/* Posts WM_QUIT to the thread's queue: whatever modal loop runs then meets it. */
static void CALLBACK post_quit(HWND w, UINT m, UINT_PTR id, DWORD now) {
    (void)m;
    (void)now;
    /* The timer was made without a window, so w is NULL and id is the number the system chose.
       Killing it here makes the timer fire once. */
    KillTimer(w, id);
    PostQuitMessage(0);
}

static HWND make_owner_window(void) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = owner_proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "HlLinkClientOwner";
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    /* The result is not checked because a second registration of the same class fails harmlessly:
       the first one stays in force and CreateWindowA uses it. "owner=meddler" relies on this, as
       it makes two windows. */
    RegisterClassA(&wc);
    HWND w = CreateWindowA("HlLinkClientOwner", "hl_link_client", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 480, 320,
                           NULL, NULL, wc.hInstance, NULL);
    return w;
}

/* Expects a token that contains '='; main checks this before calling. */
static void setting(const char* token) {
    const char* eq = strchr(token, '=');
    const char* value = eq + 1;
    if (strncmp(token, "port=", 5) == 0)
        g_port = to_int(value);
    else if (strncmp(token, "mode=", 5) == 0)
        g_mode = to_int(value);
    else if (strncmp(token, "speed=", 6) == 0)
        g_speed = to_int(value);
    else if (strcmp(token, "owner=none") == 0)
        g_owner = NULL;
    else if (strcmp(token, "owner=window") == 0)
        g_owner = make_owner_window();
    else if (strncmp(token, "owner=doomed:", 13) == 0) {
        g_owner = make_owner_window();
        /* The time runs from this setting, not from the next command. WM_TIMER is delivered when a
           message loop runs, and this program has none of its own, so with "owner=doomed:100
           sleep:500 nego" the window is still there when nego starts. */
        SetTimer(g_owner, DOOM_TIMER, (UINT)to_int(token + 13), NULL);
    } else if (strncmp(token, "owner=meddler:", 14) == 0) {
        g_owner = g_meddler = make_owner_window();
        /* A second, separate window, so that report_dialog can tell from a dialog's owner which of
           the two calls it belongs to. */
        g_bystander = make_owner_window();
        SetTimer(g_owner, MEDDLE_TIMER, (UINT)to_int(token + 14), NULL);
    } else
        usage_error("unknown setting", token);
}

/* Polls every 50 ms with no time limit. Any existing path ends the wait, a directory included. */
static void wait_for_file(const char* path) {
    while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) Sleep(50);
}

static void wait_for_stdin_end(void) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    DWORD got = 0;
    /* Input is thrown away. The loop ends at end of file (zero bytes read) or when ReadFile fails,
       as it does once the other end of a pipe is closed. */
    while (ReadFile(in, buf, sizeof buf, &got, NULL) && got > 0) {
    }
}

/* One command; returns 0, or 1 for an unknown name. */
static int run(const char* token) {
    char name[64];
    char args[MAX_ARGS][ARG_SIZE];
    /* The first colon ends the name and later ones belong to the arguments: "upload:C:\a,b" gives
       "upload", "C:\a" and "b". */
    const char* colon = strchr(token, ':');
    size_t name_len = colon ? (size_t)(colon - token) : strlen(token);
    if (name_len >= sizeof name) usage_error("unknown command", token);
    memcpy(name, token, name_len);
    name[name_len] = '\0';
    int n = split_args(colon ? colon + 1 : NULL, args);
    int err = ERR_UNSET;
    int ret;
    const int P = g_port, M = g_mode, S = g_speed;
    HWND O = g_owner;

    if (strcmp(name, "echo") == 0) {
        say("%s\n", colon ? colon + 1 : "");
    } else if (strcmp(name, "sleep") == 0) {
        need(n, 1, token);
        Sleep((DWORD)to_int(args[0]));
    } else if (strcmp(name, "hold") == 0) {
        need(n, 1, token);
        wait_for_file(args[0]);
    } else if (strcmp(name, "wait-stdin") == 0) {
        wait_for_stdin_end();
    } else if (strcmp(name, "exit") == 0) {
        need(n, 1, token);
        /* ExitProcess does not return to main, so the closing line has to be printed here. */
        say("DONE\n");
        ExitProcess((UINT)to_int(args[0]));
    } else if (strcmp(name, "terminate") == 0) {
        /* Ends without unloading the library, as a killed process does. */
        TerminateProcess(GetCurrentProcess(), 99);
    } else if (strcmp(name, "squat") == 0) {
        /* Takes a kernel object name with an event, kept to the end. */
        need(n, 1, token);
        /* The handle is deliberately not closed: the name lasts as long as a handle to the object
           is open, here until the process ends. */
        if (CreateEventA(NULL, TRUE, FALSE, args[0]) == NULL) usage_error("cannot create the event", token);
    } else if (strcmp(name, "quit-in") == 0) {
        need(n, 1, token);
        /* Returns at once. The quit message arrives during a later command that pumps messages,
           since the callback runs from message dispatch. */
        SetTimer(NULL, 0, (UINT)to_int(args[0]), post_quit);
    } else if (strcmp(name, "nego") == 0) {
        need(n, 0, token);
        ret = u_nego(O, P, M, S, &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "end") == 0) {
        need(n, 0, token);
        ret = u_end(O, P, M, S, &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "reset") == 0) {
        need(n, 0, token);
        ret = u_reset(O, P, M, S, &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "ver") == 0) {
        unsigned char version[8];
        need(n, 0, token);
        memset(version, FILL, sizeof version);
        ret = u_ver(O, P, M, S, version, &err);
        start_line(name, ret, err);
        print_hex("version", version, sizeof version);
        end_line();
    } else if (strcmp(name, "gtime") == 0) {
        unsigned char clock[6];
        need(n, 0, token);
        memset(clock, FILL, sizeof clock);
        ret = u_gtime(O, P, M, S, clock, &err);
        start_line(name, ret, err);
        print_hex("clock", clock, sizeof clock);
        end_line();
    } else if (strcmp(name, "stime") == 0) {
        unsigned char clock[6];
        need(n, 1, token);
        /* Digits left out count as zero bytes: "stime:0102" sends 01 02 00 00 00 00. */
        memset(clock, 0, sizeof clock);
        parse_hex(args[0], clock, sizeof clock);
        ret = u_stime(O, P, M, S, clock, &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "gpower") == 0) {
        int battery = ERR_UNSET;
        need(n, 0, token);
        ret = u_gpower(O, P, M, S, &battery, &err);
        start_line(name, ret, err);
        printf(" battery=%d", battery);
        end_line();
    } else if (strcmp(name, "gsysfile") == 0) {
        unsigned char data[512];
        need(n, 0, token);
        memset(data, FILL, sizeof data);
        ret = u_gsysfile(O, P, M, S, data, &err);
        start_line(name, ret, err);
        print_hex("sys_data", data, sizeof data);
        end_line();
    } else if (strcmp(name, "ssysfile") == 0) {
        unsigned char data[512];
        /* Without an argument the block is a counting pattern, 00 to ff twice over, as the cast
           wraps 256 back to 0. */
        if (n == 0) {
            for (int i = 0; i < 512; i++) data[i] = (unsigned char)i;
        } else {
            need(n, 1, token);
            memset(data, 0, sizeof data);
            parse_hex(args[0], data, sizeof data);
        }
        ret = u_ssysfile(O, P, M, S, data, &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "del") == 0 || strcmp(name, "mkdir") == 0 || strcmp(name, "rmdir") == 0 ||
               strcmp(name, "chdir") == 0) {
        need(n, 1, token);
        if (strcmp(name, "del") == 0)
            ret = u_del(O, P, M, S, args[0], &err);
        else if (strcmp(name, "mkdir") == 0)
            ret = u_mkdir(O, P, M, S, args[0], &err);
        else if (strcmp(name, "rmdir") == 0)
            ret = u_rmdir(O, P, M, S, args[0], &err);
        else
            ret = u_chdir(O, P, M, S, args[0], &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "copy") == 0 || strcmp(name, "ren") == 0) {
        need(n, 2, token);
        if (strcmp(name, "copy") == 0)
            ret = u_copy(O, P, M, S, args[0], args[1], &err);
        else
            ret = u_ren(O, P, M, S, args[0], args[1], &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "dir") == 0) {
        need(n, 2, token);
        int capacity = to_int(args[1]);
        /* The call gets the capacity as given, zero or negative included, while the buffer size is
           held at zero or more. */
        size_t size = capacity > 0 ? (size_t)capacity : 0;
        /* The extra byte keeps the request above zero when size is 0, so there is still a real
           buffer to pass. It is not printed. */
        unsigned char* entries = malloc(size + 1);
        int dir_value = ERR_UNSET;
        memset(entries, FILL, size + 1);
        ret = u_dir(O, P, M, S, args[0], entries, capacity, &dir_value, &err);
        start_line(name, ret, err);
        printf(" dir_value=%d", dir_value);
        print_hex("entries", entries, size);
        end_line();
        free(entries);
    } else if (strcmp(name, "format") == 0) {
        need(n, 5, token);
        ret = u_format(O, P, M, S, to_int(args[0]), to_int(args[1]), to_int(args[2]), to_int(args[3]), to_int(args[4]),
                       &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "stdform") == 0) {
        need(n, 1, token);
        ret = u_stdform(O, P, M, S, to_int(args[0]), &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "chkdsk") == 0) {
        int code = ERR_UNSET;
        char text[HL_CHKDSK_TEXT_SIZE];
        int counts[2] = {ERR_UNSET, ERR_UNSET};
        need(n, 1, token);
        /* Zeroed rather than filled with FILL, because strlen below needs a NUL even when the call
           writes no text. */
        memset(text, 0, sizeof text);
        ret = u_chkdsk(O, P, M, S, to_int(args[0]), &code, text, counts, &err);
        start_line(name, ret, err);
        printf(" code=%d counts=%d,%d", code, counts[0], counts[1]);
        /* Hex keeps the result on one line with clear field borders, whatever spaces, line breaks
           or non-ASCII bytes the text holds. */
        print_hex("text", (const unsigned char*)text, strlen(text));
        end_line();
    } else if (strcmp(name, "download") == 0) {
        need(n, 2, token);
        ret = u_download(O, P, M, S, args[0], args[1], &err);
        start_line(name, ret, err);
        end_line();
    } else if (strcmp(name, "upload") == 0) {
        need(n, 2, token);
        ret = u_upload(O, P, M, S, args[0], args[1], &err);
        start_line(name, ret, err);
        end_line();
    } else {
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    say("PID %lu\n", (unsigned long)GetCurrentProcessId());
    /* Tokens are checked as they are reached, so a mistake in a later one stops the program after
       the earlier commands have run. */
    for (int i = 1; i < argc; i++) {
        const char* token = argv[i];
        const char* eq = strchr(token, '=');
        const char* colon = strchr(token, ':');
        /* An '=' makes a setting unless a colon comes first: "owner=doomed:500" is a setting,
           "echo:a=b" a command. */
        if (eq && (!colon || eq < colon)) {
            setting(token);
        } else if (run(token) != 0) {
            usage_error("unknown command", token);
        }
    }
    say("DONE\n");
    return 0;
}
