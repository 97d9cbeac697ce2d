/* Prints, in hex, what OrvelRdBin reads from the card data file (short id 3,
 * 16 bytes) after selecting 0x3F01: the bytes a PC/SC client must see for
 * the same READ BINARY. usage: rdbin_reference PORT */
#include <stdio.h>
#include <stdlib.h>

#include "orvel.h"
#include "tarvex.h"

int main(int argc, char **argv) {
    enum { kLe = 16 };
    unsigned char out[kLe + 1];
    int port;
    int result;
    int i;
    if (argc != 2) {
        fprintf(stderr, "usage: rdbin_reference PORT\n");
        return 2;
    }
    port = atoi(argv[1]);
    COM_Initialize(port, 9600, 8, 'N', 1, 500);
    if (COM_Open(port) != 1) {
        fprintf(stderr, "COM%d did not open\n", port);
        return 1;
    }
    result = Gcr400PowerOn(port);
    if (result == 0) result = OrvelSelFil(port, 0x00, 0x00, 0x02, 0x3F01);
    if (result == 0) result = OrvelRdBin(port, 0x00, 0x83, 0x00, kLe, out);
    Gcr400PowerOff(port);
    COM_Close(port);
    if (result != 0) {
        fprintf(stderr, "card command failed: %d\n", result);
        return 1;
    }
    for (i = 0; i < kLe; ++i) printf("%02X", out[i]);
    printf("\n");
    return 0;
}
