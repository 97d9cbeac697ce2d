/* Times one OrvelRdBin call from C: opens port N (mapped by the caller to
 * the simulator with TARVEX_COM<N>), powers the card up, makes COUNT calls
 * reading 8 bytes and prints the mean wall time of one call in nanoseconds.
 *
 * usage: rdbin_call_loop PORT COUNT */
#include <orvel.h>
#include <tarvex.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const long count = atol(argv[2]);
    if (port < 0 || port > 200 || count < 1) {
        fprintf(stderr, "PORT 0..200, COUNT at least 1\n");
        return 2;
    }
    COM_Initialize(port, 115200, 8, 'N', 1, 50);
    if (COM_Open(port) != 1) {
        fprintf(stderr, "COM%d did not open\n", port);
        return 1;
    }
    unsigned char out[9];
    int status = 0;
    if (Gcr400PowerOn(port) != 0) {
        fprintf(stderr, "power-up failed\n");
        status = 1;
    }
    const long long start = now_ns();
    for (long i = 0; i < count && status == 0; ++i) {
        if (OrvelRdBin(port, 0x00, 0x00, 0x00, 8, out) != 0) {
            fprintf(stderr, "OrvelRdBin failed at call %ld\n", i);
            status = 1;
        }
    }
    const long long elapsed = now_ns() - start;
    COM_Close(port);
    if (status == 0) printf("%lld\n", elapsed / count);
    return status;
}
