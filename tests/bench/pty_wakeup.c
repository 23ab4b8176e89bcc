/* The rig's own wake-ups: two processes pass one byte back and forth over a
 * pseudo-terminal, each waiting in poll() as the emulator and the PC ends
 * do. Every block of a transfer on the bench's line costs two such
 * hand-overs beyond the line time (the block to the device, its ACK to the
 * PC), whichever PC end runs.
 *
 *   pty_wakeup [ROUNDS]
 *
 * Prints "pty_handover n=N median=U p90=U mean=U max=U": half a round trip,
 * in microseconds.
 */
#define _GNU_SOURCE
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kDefaultRounds = 2000 };

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int await_byte(int fd) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    unsigned char b;
    if (poll(&p, 1, 5000) != 1) return -1;
    return read(fd, &b, 1) == 1 ? 0 : -1;
}

static void echo_forever(int fd) {
    const unsigned char b = 0x06;
    while (await_byte(fd) == 0) {
        if (write(fd, &b, 1) != 1) break;
    }
    _exit(0);
}

static int by_value(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : kDefaultRounds;
    int master, line;
    if (rounds < 1 || openpty(&master, &line, NULL, NULL, NULL) != 0) return 2;
    struct termios raw;
    tcgetattr(line, &raw);
    cfmakeraw(&raw);
    tcsetattr(line, TCSANOW, &raw);
    const pid_t child = fork();
    if (child == 0) {
        close(master);
        echo_forever(line);
    }
    close(line);
    long long* half = malloc(sizeof(long long) * (size_t)rounds);
    const unsigned char b = 0x01;
    long long sum = 0;
    for (int i = 0; i < rounds; ++i) {
        const long long t0 = now_ns();
        if (write(master, &b, 1) != 1 || await_byte(master) != 0) return 1;
        half[i] = (now_ns() - t0) / 2;
        sum += half[i];
    }
    close(master);
    waitpid(child, NULL, 0);
    qsort(half, (size_t)rounds, sizeof half[0], by_value);
    printf("pty_handover n=%d median=%lld p90=%lld mean=%lld max=%lld\n", rounds, half[rounds / 2] / 1000,
           half[rounds * 9 / 10] / 1000, sum / rounds / 1000, half[rounds - 1] / 1000);
    free(half);
    return 0;
}
