/* A payment terminal's card session, as the field records in records/ were
 * made of it: power the card up, read its serial number, select the purse
 * application 3F01, authenticate under the card's key, read the balance,
 * credit 500, debit an amount (125 unless given) and power the card down.
 * Prints one line a step and stops at the first step that fails, as the
 * `orvel` session of the records does (see make_records.sh).
 * Usage: terminal PORT [AMOUNT] */
#include <orvel.h>
#include <tarvex.h>

#include <stdio.h>
#include <stdlib.h>

static const unsigned char kKeyA[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static const unsigned char kKeyB[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

static int step(const char *what, int result) {
    printf("%s: %d\n", what, result);
    return result;
}

static int session(int port, int amount) {
    unsigned char serial[9], key1[9], key2[9], balance[4], tail[3], status[3];
    const unsigned char no_data[8] = {0};
    const unsigned char credit[3] = {0x00, 0x01, 0xF4}; /* 500 */
    char debit[32];

    if (step("power-on", Gcr400PowerOn(port))) return 1;
    if (step("serial number", OrvelGetInfo(port, 0x80, 0x02, 0xA1, serial))) return 1;
    printf("serial: ");
    for (int i = 0; i < 8; i++) printf("%02X", serial[i]);
    printf("\n");
    if (step("select 3F01", OrvelSelFil(port, 0x00, 0x00, 0x02, 0x3F01))) return 1;
    if (step("authenticate", OrvelAuth(port, kKeyA, kKeyB, key1, key2))) return 1;
    if (step("balance", OrvelRdBal(port, 0x80, 0x00, no_data, balance, tail))) return 1;
    printf("balance: %ld\n", (long)balance[0] << 16 | (long)balance[1] << 8 | balance[2]);
    if (step("credit 500", OrvelCredit(port, 0x80, 0x00, credit, no_data))) return 1;
    snprintf(debit, sizeof debit, "debit %d", amount);
    if (step(debit, OrvelDebit(port, 0x80, no_data, amount, status))) return 1;
    return step("power-off", Gcr400PowerOff(port)) != 0;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: terminal PORT [AMOUNT]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int amount = argc > 2 ? atoi(argv[2]) : 125;
    COM_Initialize(port, 9600, 8, 'N', 1, 500); /* port, baud, data bits, parity, stop bits, T */
    if (COM_Open(port) != 1) {
        fprintf(stderr, "COM%d did not open\n", port);
        return 1;
    }
    const int failed = session(port, amount);
    COM_Close(port);
    return failed;
}
