/* Builds against an installed libhostlink and calls it once. */
#include <hostlink.h>
#include <stdio.h>

int main(void) {
    if (hl_set_port_path(256, "/dev/null") != -1) return 1;
    puts(hl_strerror(HL_LINK_BUSY));
    return 0;
}
