/* An application that has the reader acknowledge its frame with ACK_Check
 * before it reads the reply: opens the line (T = 100 ms), writes the
 * power-up frame, waits for the acknowledgement (ACK_Check sends the frame
 * again after a wrong byte), then reads the reply to its terminator. Prints
 * each result, one a line. Built for Linux and for Windows (under Wine), so
 * that a record of one replays to the other.
 * Usage: ack_check_client PORT */
#include <tarvex.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    /* The power-up frame as the card library writes it: the block in hex text, then ETX. */
    static const unsigned char frame[] = "60046E02000008\x03";
    const int length = (int)sizeof frame - 1;
    unsigned char answer[4] = {0};
    unsigned char c = 0;
    int port, acknowledged, i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    port = atoi(argv[1]);
    COM_Initialize(port, 9600, 8, 'N', 1, 100);
    printf("COM_Open=%d\n", COM_Open(port));
    printf("COM_Write=%d\n", COM_Write(port, frame, (uint32_t)length) ? 1 : 0);
    acknowledged = ACK_Check(port, frame, answer, length) ? 1 : 0;
    printf("ACK_Check=%d answer=%02X\n", acknowledged, answer[0]);
    printf("reply=");
    for (i = 0; i < 64 && COM_Read(port, &c, 1); ++i) {
        printf("%02X", c);
        if (c == 0x03) break;
    }
    printf("\nCOM_Close=%d\n", COM_Close(port) ? 1 : 0);
    return 0;
}
