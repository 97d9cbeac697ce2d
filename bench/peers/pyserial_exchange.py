"""The READ BINARY exchange through pyserial, as its users write it:
write the frame, then read_until the terminator. Prints the seconds of
every exchange, one number a line.

usage: pyserial_exchange.py DEVICE BAUD FRAME_HEX EXCHANGES ROUNDS
"""
import sys
import time

import serial


def main():
    device, baud, frame_hex, exchanges, rounds = sys.argv[1:6]
    frame = bytes.fromhex(frame_hex)
    exchanges, rounds = int(exchanges), int(rounds)
    with serial.Serial(device, int(baud), timeout=1.0) as port:
        for _ in range(rounds * exchanges):
            start = time.perf_counter()
            port.write(frame)
            reply = port.read_until(b"\x03")
            seconds = time.perf_counter() - start
            if not reply.endswith(b"\x03"):
                print("no reply", file=sys.stderr)
                return 1
            print(seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
