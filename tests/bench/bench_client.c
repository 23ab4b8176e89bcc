/* The benchmark's PC end through the native library: one link, one
 * transfer, the end of the link; then the process's peak resident memory.
 *
 *   bench_client PORT_PATH SPEED_CODE download DEVICE_NAME LOCAL_PATH
 *   bench_client PORT_PATH SPEED_CODE upload LOCAL_PATH DEVICE_NAME
 *
 * Prints "nego E", "download E" or "upload E", "end E" (the result codes)
 * and "maxrss_kib N", the peak resident memory of this program alone;
 * exits 0 when all three calls succeeded.
 */
#include <hostlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

enum { kPort = 1, kMode = HL_MODE_PROGRESS_BAR, kLinkMode = 5 };

/* Linux's VmHWM belongs to this program's own image; getrusage's maximum
 * survives exec and so may be the parent's (a Python benchmark's) size. */
static long peak_rss_kib(void) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
    }
    if (f) fclose(f);
    if (kib < 0) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        kib = ru.ru_maxrss;
    }
    return kib;
}

int main(int argc, char** argv) {
    if (argc != 6 || hl_set_port_path(kPort, argv[1]) != 0) {
        fprintf(stderr, "usage: bench_client PORT_PATH SPEED_CODE download|upload FROM TO\n");
        return 2;
    }
    const int speed = atoi(argv[2]);
    int err = 0, failed = 0;
    failed |= u_nego(NULL, kPort, kLinkMode, speed, &err) != 0;
    printf("nego %d\n", err);
    if (!failed) {
        if (strcmp(argv[3], "download") == 0) {
            failed |= u_download(NULL, kPort, kMode, speed, argv[4], argv[5], &err) != 0;
        } else {
            failed |= u_upload(NULL, kPort, kMode, speed, argv[4], argv[5], &err) != 0;
        }
        printf("%s %d\n", argv[3], err);
        failed |= u_end(NULL, kPort, kLinkMode, speed, &err) != 0;
        printf("end %d\n", err);
    }
    printf("maxrss_kib %ld\n", peak_rss_kib());
    return failed ? 1 : 0;
}
