/* How fast a PC end reacts on the line, measured inside its own process:
 * loaded with LD_PRELOAD into the native drivers or the reference PC
 * (Python), it times read() and write() on terminals only. (Writes that the
 * C library makes itself, as stdio's, are not seen: rx and sx.)
 *
 *   upload:   from the read() that brings the device's ACK to the write()
 *             that starts the next block (SOH);
 *   download: from the read() that completes a block (132 bytes or more
 *             since the PC last wrote) to the write() of its ACK.
 *
 * At exit it appends to the file HL_REACTION_LOG one line per direction
 * that it saw, in microseconds:
 *
 *   ack_to_block n=2048 median=21 p90=26 mean=30 max=2310
 *   block_to_ack n=2048 median=18 p90=22 mean=25 max=1900
 *
 * The time between is the program's own (its library, its system calls such
 * as a flush or an ioctl, its scheduling once awake); the wake-up that
 * brings the read() back is not in it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kAck = 0x06, kSoh = 0x01, kBlockBytes = 132, kMaxSamples = 1 << 18, kMaxFd = 1024 };
enum { kTtyUnknown = 0, kTty = 1, kNotTty = 2 };

typedef struct {
    long long* us_x1000; /* nanoseconds */
    int count;
} samples;

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static unsigned char tty_state[kMaxFd];
static long long ack_read_at;  /* upload: when the ACK was read, 0 when none is pending */
static long long last_read_at; /* download: when the last bytes were read */
static long long read_since_write;
static samples ack_to_block, block_to_ack;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void add_sample(samples* s, long long ns) {
    if (!s->us_x1000) s->us_x1000 = malloc(sizeof(long long) * kMaxSamples);
    if (s->us_x1000 && s->count < kMaxSamples) s->us_x1000[s->count++] = ns;
}

/* Only the line counts: files and pipes are left alone. The answer is kept
 * per descriptor until it is closed. */
static int is_line(int fd) {
    if (fd < 0 || fd >= kMaxFd) return isatty(fd);
    if (tty_state[fd] == kTtyUnknown) tty_state[fd] = isatty(fd) ? kTty : kNotTty;
    return tty_state[fd] == kTty;
}

static void bind_real(void) {
    if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
}

static void note_read(const unsigned char* data, ssize_t n) {
    const long long t = now_ns();
    /* The device's answer to a block comes alone: one byte (two at most when
     * a late EOT is repeated). */
    if (n <= 2 && memchr(data, kAck, (size_t)n)) ack_read_at = t;
    read_since_write += n;
    last_read_at = t;
}

static void note_write(const unsigned char* data, size_t n) {
    const long long t = now_ns();
    if (n > 0 && data[0] == kSoh && ack_read_at) add_sample(&ack_to_block, t - ack_read_at);
    if (n == 1 && data[0] == kAck && read_since_write >= kBlockBytes) add_sample(&block_to_ack, t - last_read_at);
    ack_read_at = 0;
    read_since_write = 0;
}

ssize_t read(int fd, void* buf, size_t count) {
    bind_real();
    const ssize_t n = real_read(fd, buf, count);
    if (n > 0 && is_line(fd)) note_read(buf, n);
    return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
    bind_real();
    if (count > 0 && is_line(fd)) note_write(buf, count);
    return real_write(fd, buf, count);
}

int close(int fd) {
    bind_real();
    if (fd >= 0 && fd < kMaxFd) tty_state[fd] = kTtyUnknown;
    return real_close(fd);
}

static int by_value(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

static void report(FILE* out, const char* what, samples* s) {
    if (s->count == 0) return;
    qsort(s->us_x1000, (size_t)s->count, sizeof s->us_x1000[0], by_value);
    long long sum = 0;
    for (int i = 0; i < s->count; ++i) sum += s->us_x1000[i];
    fprintf(out, "%s n=%d median=%lld p90=%lld mean=%lld max=%lld\n", what, s->count, s->us_x1000[s->count / 2] / 1000,
            s->us_x1000[s->count * 9 / 10] / 1000, sum / s->count / 1000, s->us_x1000[s->count - 1] / 1000);
}

__attribute__((destructor)) static void write_report(void) {
    const char* path = getenv("HL_REACTION_LOG");
    if (!path || (!ack_to_block.count && !block_to_ack.count)) return;
    FILE* out = fopen(path, "a");
    if (!out) return;
    report(out, "ack_to_block", &ack_to_block);
    report(out, "block_to_ack", &block_to_ack);
    fclose(out);
}
