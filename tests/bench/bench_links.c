/* The benchmark's PC end through the per-device links (hl_link): one thread
 * per device, all at once, as an application that serves several devices
 * would do it. Each thread connects, waits for the others to be connected
 * (the device's hello comes when it comes), moves one file, disconnects.
 *
 *   bench_links BAUD download DEVICE_NAME LOCAL_PATH PORT_PATH...
 *   bench_links BAUD upload LOCAL_PATH DEVICE_NAME PORT_PATH...
 *
 * A download to LOCAL_PATH from the i-th port (from 1) goes to LOCAL_PATH.i.
 * Prints one line per device,
 *
 *   link I connect E transfer E disconnect E start S end S
 *
 * with the result codes and the transfer's start and end on the monotonic
 * clock (seconds), and exits 0 when every call of every device succeeded.
 */
#include <hostlink.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxDevices = 16, kPathSize = 4096 };

typedef struct {
    int index;
    const char* port;
    int baud;
    int upload;
    const char* from;
    char to[kPathSize];
    pthread_barrier_t* connected;
    int connect_rc, transfer_rc, disconnect_rc;
    double start, end;
} device_run;

static double monotonic_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* run_device(void* arg) {
    device_run* run = arg;
    hl_link* link = hl_new(run->port);
    run->connect_rc = run->transfer_rc = run->disconnect_rc = HL_E_ARGUMENT;
    if (link && hl_set_speed(link, run->baud) == 0) run->connect_rc = hl_connect(link);
    if (run->connect_rc != 0) fprintf(stderr, "link %d: %s\n", run->index, link ? hl_last_error(link).text : "");
    /* Every thread gets here, connected or not, so that none waits forever. */
    pthread_barrier_wait(run->connected);
    if (run->connect_rc == 0) {
        run->start = monotonic_seconds();
        run->transfer_rc = run->upload ? hl_upload(link, run->from, run->to) : hl_download(link, run->from, run->to);
        run->end = monotonic_seconds();
        if (run->transfer_rc != 0) fprintf(stderr, "link %d: %s\n", run->index, hl_last_error(link).text);
        run->disconnect_rc = hl_disconnect(link);
    }
    hl_free(link);
    return NULL;
}

int main(int argc, char** argv) {
    const int devices = argc - 5;
    if (devices < 1 || devices > kMaxDevices || (strcmp(argv[2], "download") != 0 && strcmp(argv[2], "upload") != 0)) {
        fprintf(stderr, "usage: bench_links BAUD download|upload FROM TO PORT_PATH...\n");
        return 2;
    }
    static device_run runs[kMaxDevices];
    pthread_t threads[kMaxDevices];
    pthread_barrier_t connected;
    pthread_barrier_init(&connected, NULL, (unsigned)devices);
    for (int i = 0; i < devices; ++i) {
        device_run* run = &runs[i];
        run->index = i + 1;
        run->port = argv[5 + i];
        run->baud = atoi(argv[1]);
        run->upload = strcmp(argv[2], "upload") == 0;
        run->from = argv[3];
        run->connected = &connected;
        if (run->upload) {
            snprintf(run->to, sizeof run->to, "%s", argv[4]);
        } else {
            snprintf(run->to, sizeof run->to, "%s.%d", argv[4], i + 1);
        }
    }
    for (int i = 0; i < devices; ++i) {
        /* A thread missing would leave the others at the barrier. */
        if (pthread_create(&threads[i], NULL, run_device, &runs[i]) != 0) {
            fprintf(stderr, "bench_links: no thread for device %d\n", i + 1);
            return 1;
        }
    }
    const int started = devices;
    int failed = 0;
    for (int i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
        const device_run* run = &runs[i];
        printf("link %d connect %d transfer %d disconnect %d start %.6f end %.6f\n", run->index, run->connect_rc,
               run->transfer_rc, run->disconnect_rc, run->start, run->end);
        failed |= run->connect_rc != 0 || run->transfer_rc != 0 || run->disconnect_rc != 0;
    }
    pthread_barrier_destroy(&connected);
    return failed ? 1 : 0;
}
