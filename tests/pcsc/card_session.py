"""A PC/SC client session with pyscard, as an application would run it.

usage: card_session.py READER_NAME read [WAIT_SECONDS]
           selects 3F01, reads 16 bytes of the card data file (short id 3)
           and prints them in hex; waits up to WAIT_SECONDS for the card
       card_session.py READER_NAME interrupted PID SIGNAL MIN MAX
           selects 3F01, sends SIGNAL (KILL: the line goes away; STOP: the
           reader falls silent, CONT follows) to process PID, and checks
           that the next READ BINARY fails after MIN to MAX seconds
       card_session.py READER_NAME atr EXPECTED_HEX WAIT_SECONDS
           waits up to WAIT_SECONDS for a card whose ATR is EXPECTED_HEX,
           checks that pyscard's ATR parser reads it and finds T=0 offered,
           and that the card answers a READ BINARY
"""
import os
import signal
import sys
import time

from smartcard.ATR import ATR
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers

SELECT_3F01 = [0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01]
READ_BINARY = [0x00, 0xB0, 0x83, 0x00, 0x10]
GET_RESPONSE = [0x00, 0xC0, 0x00, 0x00]


def fail(message):
    print("card_session: " + message, file=sys.stderr)
    sys.exit(1)


def find_reader(name):
    for reader in readers():
        if str(reader).startswith(name):
            return reader
    fail("no reader named %r among %s" % (name, [str(r) for r in readers()]))


def connect(name, wait_seconds):
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            connection = find_reader(name).createConnection()
            connection.connect()
            return connection
        except (NoCardException, CardConnectionException) as error:
            if time.monotonic() > deadline:
                fail("no card in %r: %s" % (name, error))
            time.sleep(0.2)


def select_3f01(connection):
    data, sw1, sw2 = connection.transmit(SELECT_3F01)
    if sw1 != 0x61:
        fail("SELECT 3F01 answered %02X %02X" % (sw1, sw2))
    data, sw1, sw2 = connection.transmit(GET_RESPONSE + [sw2])
    if (sw1, sw2) != (0x90, 0x00) or data[:2] != [0x3F, 0x01]:
        fail("GET RESPONSE after SELECT answered %s %02X %02X" % (bytes(data).hex(), sw1, sw2))


def read(name, wait_seconds):
    connection = connect(name, wait_seconds)
    select_3f01(connection)
    data, sw1, sw2 = connection.transmit(READ_BINARY)
    if (sw1, sw2) != (0x90, 0x00):
        fail("READ BINARY answered %02X %02X" % (sw1, sw2))
    print(bytes(data).hex().upper())
    connection.disconnect()


def atr(name, expected_hex, wait_seconds):
    # After the reader's line came back the card may still be the previous
    # one for a moment: wait for the ATR asked for.
    expected = list(bytes.fromhex(expected_hex))
    deadline = time.monotonic() + wait_seconds
    while True:
        connection = connect(name, wait_seconds)
        got = connection.getATR()
        if got == expected:
            break
        connection.disconnect()
        if time.monotonic() > deadline:
            fail("the card's ATR is %s, not %s" % (bytes(got).hex().upper(), expected_hex))
        time.sleep(0.2)
    parsed = ATR(got)  # raises on a malformed ATR (IndexError and the like)
    if not parsed.isT0Supported():
        fail("pyscard finds no T=0 in %s" % bytes(got).hex().upper())
    data, sw1, sw2 = connection.transmit(READ_BINARY)
    if (sw1, sw2) != (0x90, 0x00):
        fail("READ BINARY answered %02X %02X" % (sw1, sw2))
    print("ATR %s: historical bytes %s" % (bytes(got).hex().upper(), bytes(parsed.getHistoricalBytes()).hex().upper()))
    connection.disconnect()


def task_states(pid):
    """The state letters of PID's threads; empty once it is gone."""
    states = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                states.append(stat.read().rsplit(")", 1)[1].split()[0])
    except OSError:
        pass
    return states


def wait_until_acted(pid, signal_name):
    # kill() returns before the signal takes effect: on a loaded machine a
    # thread of the simulator can still answer the next command. Wait until
    # every thread has stopped (STOP) or the process is gone (KILL).
    done = {"STOP": lambda s: s and all(c in "tT" for c in s),
            "KILL": lambda s: all(c in "ZX" for c in s)}[signal_name]
    deadline = time.monotonic() + 10
    while not done(task_states(pid)):
        if time.monotonic() > deadline:
            fail("SIG%s did not take effect on %d within 10 s" % (signal_name, pid))
        time.sleep(0.005)


def interrupted(name, pid, signal_name, min_seconds, max_seconds):
    connection = connect(name, 10)
    select_3f01(connection)
    os.kill(pid, getattr(signal, "SIG" + signal_name))
    wait_until_acted(pid, signal_name)
    start = time.monotonic()
    try:
        data, sw1, sw2 = connection.transmit(READ_BINARY)
    except CardConnectionException as error:
        waited = time.monotonic() - start
        print("SIG%s: transmit failed after %.2f s: %s" % (signal_name, waited, error))
        if not min_seconds <= waited <= max_seconds:
            fail("the error came after %.2f s, not within %.2f to %.2f s" % (waited, min_seconds, max_seconds))
        return
    finally:
        if signal_name == "STOP":
            os.kill(pid, signal.SIGCONT)
    fail("READ BINARY succeeded without its reader: %s %02X %02X" % (bytes(data).hex(), sw1, sw2))


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    name, command = sys.argv[1], sys.argv[2]
    if command == "read":
        read(name, float(sys.argv[3]) if len(sys.argv) > 3 else 10)
    elif command == "interrupted" and len(sys.argv) == 7:
        interrupted(name, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), float(sys.argv[6]))
    elif command == "atr" and len(sys.argv) == 5:
        atr(name, sys.argv[3], float(sys.argv[4]))
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
