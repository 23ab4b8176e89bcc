/* A second process on the link, for the tests of the locks between
 * processes. Usage: link_client DEVICE hold | ver
 *   hold  negotiates, prints "nego <err>", then holds the port until its
 *         standard input closes, and ends the link ("end <err>").
 *   ver   one version exchange, prints "ver <err>".
 *   fetch NAME LOCAL   negotiates ("nego <err>"), downloads, ends.
 *   handle-fetch NAME LOCAL   the same through a link object: prints
 *         "connect <rc>", then "download <rc>" when the download is over.
 */
#include <hostlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kPort = 1, kMode = 3, kSpeed = HL_SPEED_38400 };

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return 2;
    if (hl_set_port_path(kPort, argv[1]) != 0) return 2;
    int err = 0;
    if (strcmp(argv[2], "hold") == 0) {
        const int speed = argc == 4 ? atoi(argv[3]) : kSpeed;
        u_nego(NULL, kPort, kMode, speed, &err);
        printf("nego %d\n", err);
        fflush(stdout);
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        u_end(NULL, kPort, kMode, speed, &err);
        printf("end %d\n", err);
        return 0;
    }
    if (strcmp(argv[2], "ver") == 0) {
        unsigned char version[8];
        u_ver(NULL, kPort, kMode, kSpeed, version, &err);
        printf("ver %d\n", err);
        return 0;
    }
    if (strcmp(argv[2], "fetch") == 0 && argc == 5) {
        u_nego(NULL, kPort, kMode, kSpeed, &err);
        printf("nego %d\n", err);
        fflush(stdout);
        u_download(NULL, kPort, HL_MODE_PROGRESS_BAR, kSpeed, argv[3], argv[4], &err);
        printf("download %d\n", err);
        u_end(NULL, kPort, kMode, kSpeed, &err);
        return 0;
    }
    if (strcmp(argv[2], "handle-fetch") == 0 && argc == 5) {
        hl_link* link = hl_new(argv[1]);
        if (link == NULL) return 2;
        hl_set_speed(link, 38400);
        int rc = hl_connect(link);
        printf("connect %d\n", rc);
        fflush(stdout);
        if (rc == 0) {
            rc = hl_download(link, argv[3], argv[4]);
            printf("download %d\n", rc);
        }
        hl_free(link);
        return 0;
    }
    return 2;
}
