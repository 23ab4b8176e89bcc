/* A second process on the link, for the tests of the locks between
 * processes. Usage: link_client DEVICE hold | ver
 *   hold  negotiates, prints "nego <err>", then holds the port until its
 *         standard input closes, and ends the link ("end <err>").
 *   ver   one version exchange, prints "ver <err>".
 */
#include <hostlink.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kPort = 1, kMode = 3, kSpeed = HL_SPEED_38400 };

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    if (hl_set_port_path(kPort, argv[1]) != 0) return 2;
    int err = 0;
    if (strcmp(argv[2], "hold") == 0) {
        u_nego(NULL, kPort, kMode, kSpeed, &err);
        printf("nego %d\n", err);
        fflush(stdout);
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        u_end(NULL, kPort, kMode, kSpeed, &err);
        printf("end %d\n", err);
        return 0;
    }
    if (strcmp(argv[2], "ver") == 0) {
        unsigned char version[8];
        u_ver(NULL, kPort, kMode, kSpeed, version, &err);
        printf("ver %d\n", err);
        return 0;
    }
    return 2;
}
