/* An application as a C user writes it against the installed headers: open
 * the line, power the card up, read its serial number, select 3F01, then a
 * one-byte read with nothing waiting, timed. Prints each result, one a
 * line, and the time-out last as "timeout_ms=<ms>". Built for Linux and for
 * Windows (tests/windows/, under Wine). With "kill" (POSIX) it kills itself
 * with SIGKILL right after the selection, as a crash would end it.
 * Usage: spy_client PORT [kill] */
#include <orvel.h>
#include <tarvex.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

static double now_ms(void) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}
#else
#include <signal.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
#endif

int main(int argc, char **argv) {
    unsigned char serial[9] = {0};
    unsigned char byte = 0;
    double started, waited;
    int port, i;
    bool ok;

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s PORT [kill]\n", argv[0]);
        return 2;
    }
    port = atoi(argv[1]);
    /* T = 200 ms: a one-byte read waits 500 + 200 ms. */
    COM_Initialize(port, 9600, 8, 'N', 1, 200);
    printf("COM_Open=%d\n", COM_Open(port));
    printf("Gcr400PowerOn=%d\n", Gcr400PowerOn(port));
    printf("OrvelGetInfo=%d serial=", OrvelGetInfo(port, 0x80, 0x02, 0xA1, serial));
    for (i = 0; i < 8; ++i) printf("%02X", serial[i]);
    printf("\nOrvelSelFil=%d\n", OrvelSelFil(port, 0x00, 0x00, 0x02, 0x3F01));
#ifndef _WIN32
    if (argc == 3 && strcmp(argv[2], "kill") == 0) {
        fflush(stdout);
        raise(SIGKILL);
    }
#endif
    started = now_ms();
    ok = COM_Read(port, &byte, 1);
    waited = now_ms() - started;
    printf("COM_Read=%d\n", ok ? 1 : 0);
    printf("Gcr400PowerOff=%d\n", Gcr400PowerOff(port));
    printf("COM_Close=%d\n", COM_Close(port) ? 1 : 0);
    printf("timeout_ms=%.3f\n", waited);
    return 0;
}
