/* A program that does to the spy what real programs do to libraries they did
 * not write. It runs N exchanges (power up, read the serial number) on PORT
 * and prints how many succeeded as "exchanges=<k>", after one of:
 *   plain    nothing more;
 *   daemon   after its first serial call, closes descriptors 3 to 255 as a
 *            daemon does, opens data.txt in the current folder (which takes a
 *            freed number) and writes one line of text to it before the
 *            exchanges and after them;
 *   reuse    after its first serial call, closes descriptors 3 to 255 and
 *            only then opens the port, which takes a freed number.
 * Usage: spy_host PORT plain|daemon|reuse N */
#include <orvel.h>
#include <tarvex.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void close_inherited(void) {
    int fd;
    for (fd = 3; fd < 256; ++fd) close(fd);
}

int main(int argc, char **argv) {
    unsigned char serial[9] = {0};
    int port, n, i, ok = 0, data = -1;
    const char *mode;

    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT plain|daemon|reuse N\n", argv[0]);
        return 2;
    }
    port = atoi(argv[1]);
    mode = argv[2];
    n = atoi(argv[3]);
    COM_Initialize(port, 9600, 8, 'N', 1, 200);
    if (strcmp(mode, "plain") != 0) {
        (void)IsOpened(port); /* the spy opens its record on the first call */
        close_inherited();
    }
    if (strcmp(mode, "daemon") == 0) {
        data = open("data.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (data < 0 || write(data, "before\n", 7) != 7) return 3;
    }
    if (COM_Open(port) != 1) {
        printf("COM_Open failed\n");
        return 1;
    }
    for (i = 0; i < n; ++i) {
        if (Gcr400PowerOn(port) == 0 && OrvelGetInfo(port, 0x80, 0x02, 0xA1, serial) == 0) ++ok;
    }
    COM_Close(port);
    if (data >= 0 && (write(data, "after\n", 6) != 6 || close(data) != 0)) return 3;
    printf("exchanges=%d\n", ok);
    return ok == n ? 0 : 1;
}
