/*
 * LD_PRELOAD shim that turns a pseudo-terminal into a serial port with
 * modem-control lines, for running the Windows binaries under Wine.
 *
 * A pty has no RTS/DTR/CTS/DSR: TIOCMGET fails on it, and with it Wine's
 * GetCommModemStatus, EscapeCommFunction, SetCommState and WaitCommEvent.
 * This shim answers the modem-control ioctls itself and wires the inputs to
 * the outputs the way an adapter on the line would (loopbacks, fixed levels).
 *
 * A pty may also drop bytes the peer has not read yet when the transmit queue
 * is flushed (those still in the kernel's flip buffer), which a real UART
 * would long have sent; so transmit flushes are ignored on emulated ports and
 * a combined flush clears the input only.
 *
 * The line rate a program sets (tcsetattr, TCSETS*) is logged as well, so
 * that a test can tell at which rate the lines moved.
 *
 * Environment:
 *   HL_SHIM_WIRING      wiring of every emulated port (default "pulse"):
 *                       a preset name or a list such as "cts=rts,dsr=1".
 *   HL_SHIM_WIRING_<n>  wiring of /dev/pts/<n> only, same syntax.
 *   HL_SHIM_INITIAL     output levels when a port is first seen
 *                       (default "rts=1,dtr=1", as an open serial tty has).
 *   HL_SHIM_PTY         optional comma-separated pty paths: only these are
 *                       emulated (default: every pty slave).
 *   HL_SHIM_LOG         file that gets one line per change of the lines.
 *   HL_SHIM_DISK_FREE   optional number of bytes: every file system reports
 *                       at most that much free space (fstatfs, which Wine's
 *                       GetDiskFreeSpace asks), as a nearly full disk does.
 *
 * Log line: "<ms> RTS=r DTR=d CTS=c DSR=s RI=i DCD=k BAUD=b pty=/dev/pts/N pid=P why=W"
 * with <ms> the CLOCK_MONOTONIC time in milliseconds (three decimals) and W
 * "init" for the first sight of a port, "baud" for a change of the rate,
 * else the ioctl that changed the lines (TIOCMSET, TIOCMBIS, TIOCMBIC).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Where an input line takes its level from. */
enum source { SRC_OFF, SRC_ON, SRC_RTS, SRC_DTR, SRC_NOT_RTS, SRC_NOT_DTR };

enum input { IN_CTS, IN_DSR, IN_RI, IN_DCD, IN_COUNT };

struct wiring {
    enum source in[IN_COUNT];
};

struct port {
    int used;
    dev_t rdev;
    int rts;
    int dtr;
    unsigned int baud;
    struct wiring wiring;
};

/* The kernel's termios2 (x86 and most others), for the exact output rate. */
struct kernel_termios2 {
    unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[19];
    unsigned int c_ispeed, c_ospeed;
};
#define KERNEL_TCGETS2 _IOR('T', 0x2A, struct kernel_termios2)
#define KERNEL_TCSETS2 _IOW('T', 0x2B, struct kernel_termios2)
#define KERNEL_TCSETSW2 _IOW('T', 0x2C, struct kernel_termios2)
#define KERNEL_TCSETSF2 _IOW('T', 0x2D, struct kernel_termios2)

#define MAX_PORTS 16
#define MAX_FILTER 8

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static struct port ports[MAX_PORTS];
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_tcflush)(int, int);
static int (*real_tcsetattr)(int, int, const struct termios*);
static dev_t filter[MAX_FILTER];
static int filter_count = -1; /* -1: no filter, every pty slave */
static int log_fd = -1;
static int (*real_fstatfs)(int, struct statfs*);
static int (*real_fstatfs64)(int, struct statfs64*);
static long long disk_free = -1; /* bytes; -1: as the file system says */

static const char* const input_names[IN_COUNT] = {"cts", "dsr", "ri", "dcd"};

static void init(void) {
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    real_tcflush = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
    real_tcsetattr = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
    real_fstatfs = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
    real_fstatfs64 = (int (*)(int, struct statfs64*))dlsym(RTLD_NEXT, "fstatfs64");

    const char* free_text = getenv("HL_SHIM_DISK_FREE");
    if (free_text && *free_text) disk_free = atoll(free_text);

    const char* log = getenv("HL_SHIM_LOG");
    if (log && *log) log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    const char* only = getenv("HL_SHIM_PTY");
    if (only && *only) {
        char buf[512];
        snprintf(buf, sizeof buf, "%s", only);
        filter_count = 0;
        for (char *save = NULL, *tok = strtok_r(buf, ",", &save); tok && filter_count < MAX_FILTER;
             tok = strtok_r(NULL, ",", &save)) {
            struct stat st;
            if (stat(tok, &st) == 0 && S_ISCHR(st.st_mode)) filter[filter_count++] = st.st_rdev;
        }
    }
}

/* Unix98 pty slaves use majors 136 to 143. */
static int is_pty_slave(dev_t rdev) {
    unsigned int maj = major(rdev);
    return maj >= 136 && maj <= 143;
}

static unsigned int pty_number(dev_t rdev) { return (major(rdev) - 136) * 256 + minor(rdev); }

static int parse_source(const char* s, enum source* out) {
    static const struct {
        const char* name;
        enum source src;
    } names[] = {
        {"0", SRC_OFF},   {"off", SRC_OFF}, {"1", SRC_ON},         {"on", SRC_ON},
        {"rts", SRC_RTS}, {"dtr", SRC_DTR}, {"!rts", SRC_NOT_RTS}, {"!dtr", SRC_NOT_DTR},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        if (strcasecmp(s, names[i].name) == 0) {
            *out = names[i].src;
            return 1;
        }
    }
    return 0;
}

/* A preset name, or "line=source" pairs; unnamed inputs are off. */
static struct wiring parse_wiring(const char* text) {
    static const struct {
        const char* name;
        struct wiring w;
    } presets[] = {
        {"handshake", {{SRC_RTS, SRC_DTR, SRC_OFF, SRC_OFF}}},
        {"level", {{SRC_RTS, SRC_OFF, SRC_OFF, SRC_OFF}}},
        {"pulse", {{SRC_OFF, SRC_OFF, SRC_OFF, SRC_OFF}}},
        {"unknown", {{SRC_OFF, SRC_ON, SRC_OFF, SRC_OFF}}},
    };
    struct wiring w = {{SRC_OFF, SRC_OFF, SRC_OFF, SRC_OFF}};
    if (!text || !*text) return w;
    for (size_t i = 0; i < sizeof presets / sizeof presets[0]; i++)
        if (strcasecmp(text, presets[i].name) == 0) return presets[i].w;

    char buf[256];
    snprintf(buf, sizeof buf, "%s", text);
    for (char *save = NULL, *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        char* eq = strchr(tok, '=');
        if (!eq) continue;
        *eq = '\0';
        const char* line = tok;
        if (strcasecmp(line, "rng") == 0)
            line = "ri";
        else if (strcasecmp(line, "car") == 0 || strcasecmp(line, "cd") == 0 || strcasecmp(line, "rlsd") == 0)
            line = "dcd";
        for (int k = 0; k < IN_COUNT; k++) {
            enum source src;
            if (strcasecmp(line, input_names[k]) == 0 && parse_source(eq + 1, &src)) w.in[k] = src;
        }
    }
    return w;
}

static int level_of(const struct port* p, enum input k) {
    switch (p->wiring.in[k]) {
        case SRC_ON: return 1;
        case SRC_RTS: return p->rts;
        case SRC_DTR: return p->dtr;
        case SRC_NOT_RTS: return !p->rts;
        case SRC_NOT_DTR: return !p->dtr;
        case SRC_OFF: break;
    }
    return 0;
}

static int modem_bits(const struct port* p) {
    int bits = 0;
    if (p->rts) bits |= TIOCM_RTS;
    if (p->dtr) bits |= TIOCM_DTR;
    if (level_of(p, IN_CTS)) bits |= TIOCM_CTS;
    if (level_of(p, IN_DSR)) bits |= TIOCM_DSR;
    if (level_of(p, IN_RI)) bits |= TIOCM_RNG;
    if (level_of(p, IN_DCD)) bits |= TIOCM_CAR;
    return bits;
}

static void log_state(const struct port* p, const char* why) {
    if (log_fd < 0) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[200];
    int n = snprintf(line, sizeof line,
                     "%lld.%03ld RTS=%d DTR=%d CTS=%d DSR=%d RI=%d DCD=%d BAUD=%u pty=/dev/pts/%u pid=%d why=%s\n",
                     (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000, (ts.tv_nsec / 1000) % 1000, p->rts, p->dtr,
                     level_of(p, IN_CTS), level_of(p, IN_DSR), level_of(p, IN_RI), level_of(p, IN_DCD), p->baud,
                     pty_number(p->rdev), (int)getpid(), why);
    if (n > 0) {
        ssize_t done = write(log_fd, line, (size_t)n);
        (void)done;
    }
}

static unsigned int current_baud(int fd) {
    struct kernel_termios2 t;
    if (real_ioctl(fd, KERNEL_TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

/* The emulated port behind fd, or NULL when fd is no emulated pty. Called with the lock held. */
static struct port* port_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !is_pty_slave(st.st_rdev)) return NULL;
    if (filter_count >= 0) {
        int listed = 0;
        for (int i = 0; i < filter_count; i++) listed |= filter[i] == st.st_rdev;
        if (!listed) return NULL;
    }
    struct port* free_slot = NULL;
    for (int i = 0; i < MAX_PORTS; i++) {
        if (ports[i].used && ports[i].rdev == st.st_rdev) return &ports[i];
        if (!ports[i].used && !free_slot) free_slot = &ports[i];
    }
    if (!free_slot) return NULL;

    struct port* p = free_slot;
    p->used = 1;
    p->rdev = st.st_rdev;
    char name[48];
    snprintf(name, sizeof name, "HL_SHIM_WIRING_%u", pty_number(st.st_rdev));
    const char* wiring = getenv(name);
    p->wiring = parse_wiring(wiring ? wiring : getenv("HL_SHIM_WIRING"));

    const char* init_text = getenv("HL_SHIM_INITIAL");
    p->rts = 1;
    p->dtr = 1;
    if (init_text && *init_text) {
        /* "rts=0,dtr=1": two fixed levels, in the words the wiring uses. */
        char buf[128];
        snprintf(buf, sizeof buf, "%s", init_text);
        for (char *save = NULL, *tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
            char* eq = strchr(tok, '=');
            enum source src;
            if (!eq) continue;
            *eq = '\0';
            if (!parse_source(eq + 1, &src) || (src != SRC_ON && src != SRC_OFF)) continue;
            if (strcasecmp(tok, "rts") == 0)
                p->rts = src == SRC_ON;
            else if (strcasecmp(tok, "dtr") == 0)
                p->dtr = src == SRC_ON;
        }
    }
    p->baud = current_baud(fd);
    log_state(p, "init");
    return p;
}

/* Applies a TIOCMSET/BIS/BIC to the outputs; inputs cannot be driven. */
static void set_outputs(struct port* p, unsigned long request, int bits) {
    int rts = p->rts, dtr = p->dtr;
    const char* why = "TIOCMSET";
    if (request == TIOCMSET) {
        p->rts = (bits & TIOCM_RTS) != 0;
        p->dtr = (bits & TIOCM_DTR) != 0;
    } else if (request == TIOCMBIS) {
        why = "TIOCMBIS";
        if (bits & TIOCM_RTS) p->rts = 1;
        if (bits & TIOCM_DTR) p->dtr = 1;
    } else {
        why = "TIOCMBIC";
        if (bits & TIOCM_RTS) p->rts = 0;
        if (bits & TIOCM_DTR) p->dtr = 0;
    }
    if (rts != p->rts || dtr != p->dtr) log_state(p, why);
}

/* Logs a change of the line rate of an emulated port. */
static void note_baud(int fd) {
    int saved = errno;
    pthread_mutex_lock(&lock);
    struct port* p = port_of(fd);
    if (p) {
        unsigned int baud = current_baud(fd);
        if (baud != p->baud) {
            p->baud = baud;
            log_state(p, "baud");
        }
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    pthread_once(&once, init);
    if (!real_ioctl) {
        errno = ENOSYS;
        return -1;
    }

    switch (request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TCFLSH: break;
        case TCSETS:
        case TCSETSW:
        case TCSETSF:
        case KERNEL_TCSETS2:
        case KERNEL_TCSETSW2:
        case KERNEL_TCSETSF2: {
            int r = real_ioctl(fd, request, arg);
            if (r == 0) note_baud(fd);
            return r;
        }
        default: return real_ioctl(fd, request, arg);
    }

    pthread_mutex_lock(&lock);
    struct port* p = port_of(fd);
    if (!p) {
        pthread_mutex_unlock(&lock);
        return real_ioctl(fd, request, arg);
    }
    if (request == TCFLSH) {
        pthread_mutex_unlock(&lock);
        long queue = (long)arg;
        if (queue == TCOFLUSH) return 0;
        return real_ioctl(fd, TCFLSH, queue == TCIOFLUSH ? (long)TCIFLUSH : queue);
    }
    int* bits = arg;
    if (!bits) {
        pthread_mutex_unlock(&lock);
        errno = EFAULT;
        return -1;
    }
    if (request == TIOCMGET)
        *bits = modem_bits(p);
    else
        set_outputs(p, request, *bits);
    pthread_mutex_unlock(&lock);
    return 0;
}

int tcflush(int fd, int queue) {
    pthread_once(&once, init);
    if (!real_tcflush) {
        errno = ENOSYS;
        return -1;
    }
    pthread_mutex_lock(&lock);
    struct port* p = port_of(fd);
    pthread_mutex_unlock(&lock);
    if (!p) return real_tcflush(fd, queue);
    if (queue == TCOFLUSH) return 0;
    return real_tcflush(fd, queue == TCIOFLUSH ? TCIFLUSH : queue);
}

int tcsetattr(int fd, int actions, const struct termios* t) {
    pthread_once(&once, init);
    if (!real_tcsetattr) {
        errno = ENOSYS;
        return -1;
    }
    int r = real_tcsetattr(fd, actions, t);
    if (r == 0) note_baud(fd);
    return r;
}

/* Free blocks of a file system, capped at HL_SHIM_DISK_FREE bytes. */
#define CAP_FREE(st)                                                                \
    do {                                                                            \
        if (disk_free >= 0 && (st)->f_bsize > 0) {                                  \
            unsigned long long cap = (unsigned long long)disk_free / (st)->f_bsize; \
            if ((unsigned long long)(st)->f_bavail > cap) (st)->f_bavail = cap;     \
            if ((unsigned long long)(st)->f_bfree > cap) (st)->f_bfree = cap;       \
        }                                                                           \
    } while (0)

int fstatfs(int fd, struct statfs* st) {
    pthread_once(&once, init);
    if (!real_fstatfs) {
        errno = ENOSYS;
        return -1;
    }
    int r = real_fstatfs(fd, st);
    if (r == 0) CAP_FREE(st);
    return r;
}

int fstatfs64(int fd, struct statfs64* st) {
    pthread_once(&once, init);
    if (!real_fstatfs64) {
        errno = ENOSYS;
        return -1;
    }
    int r = real_fstatfs64(fd, st);
    if (r == 0) CAP_FREE(st);
    return r;
}
