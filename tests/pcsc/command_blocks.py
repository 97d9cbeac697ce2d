"""Every command block the card library sends, through pcscd and a PC/SC client.

Each row of the table names a card command: the card library function that
sends it, with representative arguments (called through the orvel package),
and the APDUs a PC/SC application writes for the same command, its GET
RESPONSE included. The library runs the rows against one simulator, pyscard
sends the APDUs through pcscd and the reader driver to another, started
alike (same seed and balance), and the two simulators' traces are compared
row by row: the same blocks in (the reader command and every APDU byte), the
same answers out; and the PC/SC client gets exactly the card's answer.

After the table: GET RESPONSE with the command's class, as javax.smartcardio
sends it after 61 xx, and the purse application of docs/pcsc.md from start to
finish (select the purse, balance, credit, debit, balance again).

The composite functions (OrvelAuth, OrvelInfoFile, OrvelBCardRead,
OrvelMakeSysKey, OrvelChangeKey) send the blocks of the rows and the power
blocks; the power-up is compared as the first row.

usage: command_blocks.py READER_NAME PCSC_TRACE_FILE --seed N --balance N
    PCSC_TRACE_FILE: the trace of the simulator behind pcscd (orvel-sim
    --trace, started with the same options); ORVEL_SIM names orvel-sim for
    the library's simulator.
"""
import re
import sys
import time

import orvel
from orvel.helpers import make_mac
from orvel.testing import SimulatedCard
from smartcard.Exceptions import CardConnectionException, NoCardException
from smartcard.System import readers

MAC_KEYS = (bytes(range(0x21, 0x29)), bytes(range(0x31, 0x39)))  # the simulated card's
CODE = bytes.fromhex("64710030FF547928")  # DES(code key, card data bytes 0..7)
TRACE_LINE = re.compile(r"^#\d+ ((?:in|out) .*)$")
ANSWER = re.compile(r"^out status ([0-9A-F]{2})(?: data ([0-9A-F]+))? SW ([0-9A-F]{2}) ([0-9A-F]{2}) ")


def h(text):
    return bytes.fromhex(text)


def with_mac(apdu):
    """The APDU followed by bytes 5..7 of its MAC, as a MAC-protected command carries them."""
    return apdu + make_mac(apdu, *MAC_KEYS)[5:8]


def debit(cla, amount, data):
    """CLA 34 00, the amount's three bytes where P2 P3 and the first data byte stand, four data bytes."""
    return bytes([cla, 0x34, 0x00]) + amount.to_bytes(3, "big") + data


def credit(amount, data):
    return h("80 36 00 00 0C 00") + amount.to_bytes(3, "big") + data


def purse_value_record(a, b, c, d, mark):
    def check(value):
        return bytes([value[0] ^ value[1] ^ value[2] ^ 0xFF])

    a, b, c, d = (v.to_bytes(3, "big") for v in (a, b, c, d))
    return a + bytes([mark]) + b + b"\x00" + c + check(c) + d + check(d) + bytes(4)


GET_RESPONSE = "00 C0 00 00 "
RECORD = purse_value_record(1000, 2000, 3000, 4000, 0x01)
DEBIT_AMOUNTS = (0, 1, 1000, 1024, 1280, 0xFFFFFF)
DEBIT_DATA = (bytes(4), b"\xFF" * 4)
CREDIT_DATA = (bytes(8), b"\xFF" * 8)


def rows():
    """(name, library call on an orvel.Card, the PC/SC application's APDUs)."""
    table = [
        ("GetInfo serial number", lambda c: c.get_info(0xA1), ["80 C0 02 A1 08"]),
        ("GetInfo A0", lambda c: c.get_info(0xA0), ["80 C0 02 A0 08"]),
        ("GetInfo A3", lambda c: c.get_info(0xA3), ["80 C0 02 A3 04"]),
        ("GetInfo A4", lambda c: c.get_info(0xA4), ["80 C0 02 A4 0D"]),
        ("GetInfo 06", lambda c: c.get_info(0x06), ["80 C0 02 06 02"]),
        ("SelFil 3F01", lambda c: c.select(0x3F01), ["00 A4 00 00 02 3F01", GET_RESPONSE + "06"]),
        ("SelFil 0004 in the directory", lambda c: c.select(0x0004, p1=0x02), ["00 A4 02 00 02 0004",
                                                                              GET_RESPONSE + "06"]),
        ("RdBin 16 bytes of short id 3", lambda c: c.read_binary(16, 0x83, 0x00), ["00 B0 83 00 10"]),
        ("RdBin Le 0", lambda c: c.read_binary(0, 0x83, 0x00), ["00 B0 83 00 00"]),
        ("RdBin Le 121", lambda c: c.read_binary(121, 0x84, 0x00), ["00 B0 84 00 79"]),
        ("UpdBin 4 bytes", lambda c: c.update_binary(h("DEADBEEF"), 0x84, 0x00),
         ["00 D6 84 00 04 DEADBEEF", GET_RESPONSE + "00"]),
        # No data: the block has P3 00, which a PC/SC client writes as case 1.
        ("UpdBin no data", lambda c: c.update_binary(b"", 0x84, 0x00), ["00 D6 84 00", GET_RESPONSE + "00"]),
        ("UpdBin 118 bytes, the largest block", lambda c: c.update_binary(bytes(range(118)), 0x84, 0x00),
         ["00 D6 84 00 76" + bytes(range(118)).hex(), GET_RESPONSE + "00"]),
        ("WrBin 4 bytes", lambda c: c.write_binary(h("01020304"), 0x84, 0x08),
         ["00 D0 84 08 04 01020304", GET_RESPONSE + "00"]),
        ("UpdBin with MAC", lambda c: c.update_binary(h("DEADBEEF"), 0x84, 0x00, mac_keys=MAC_KEYS),
         [with_mac(h("04 D6 84 00 07 DEADBEEF")), GET_RESPONSE + "03"]),
        ("WrBin with MAC", lambda c: c.write_binary(h("CAFE"), 0x84, 0x20, mac_keys=MAC_KEYS),
         [with_mac(h("04 D0 84 20 05 CAFE")), GET_RESPONSE + "03"]),
        ("UpdBinPurse purse-value record", lambda c: c.update_binary_purse(RECORD, 0x85, 0x00),
         [h("00 D6 85 00 14") + RECORD]),
        ("WrBinPurse 2 bytes", lambda c: c.write_binary_purse(h("0102"), 0x84, 0x10), ["00 D0 84 10 02 0102"]),
        ("WriteEFKey without a session", lambda c: c.write_ef_key(bytes(16), 0x81, 0x00),
         ["04 D6 81 00 10" + bytes(16).hex()]),
        ("Create 16-byte file with its contents",
         lambda c: c.create_file(0x0101, 16, mac_keys=MAC_KEYS, initial=bytes(range(0x40, 0x50))),
         [with_mac(h("84 E0 01 00 1F 0101 00 00 0010 0000 0000 0000") + bytes(range(0x40, 0x50))),
          GET_RESPONSE + "03"]),
        ("SetStatus", lambda c: c.set_status(h("0102030405060708")),
         ["80 D8 FF FF 08 0102030405060708", GET_RESPONSE + "08"]),
        ("SwrPrt, no data", lambda c: c.swr_prt(0x12, 0x34), ["80 14 12 34", GET_RESPONSE + "02"]),
        ("SelPK", lambda c: c.select_purse_key(h("1122334455667788"), data_byte=0x01, p2=0x13),
         ["80 30 00 03 0A 00 01 1122334455667788", GET_RESPONSE + "08"]),
        ("RdBal", lambda c: c.read_balance(p2=0x01, data=h("01020304")), ["80 32 00 01 04 01020304",
                                                                           GET_RESPONSE + "04"]),
    ]
    # Each debit, then a credit of the same amount: the balance starts at
    # its largest and is back there after each pair.
    for amount in DEBIT_AMOUNTS:
        for debit_data, credit_data in zip(DEBIT_DATA, CREDIT_DATA):
            table.append(("Debit %d, data %s" % (amount, debit_data.hex().upper()),
                          lambda c, a=amount, d=debit_data: c.debit(a, data=d),
                          [debit(0x80, amount, debit_data), GET_RESPONSE + "04"]))
            table.append(("Credit %d, data %s" % (amount, credit_data.hex().upper()),
                          lambda c, a=amount, d=credit_data: c.credit(a, data=d),
                          [credit(amount, credit_data)]))
    table += [
        # Debits whose bytes read like an extended-length APDU, and one with CLA 00.
        ("Debit 65536, data 03..", lambda c: c.debit(0x010000, data=h("03000000")),
         [debit(0x80, 0x010000, h("03000000")), GET_RESPONSE + "04"]),
        ("Credit 65536", lambda c: c.credit(0x010000), [credit(0x010000, bytes(8))]),
        ("Debit 0, data 01..", lambda c: c.debit(0, data=h("01FF0000")),
         [debit(0x80, 0, h("01FF0000")), GET_RESPONSE + "04"]),
        ("Debit 1024 with CLA 00", lambda c: c.debit(1024, cla=0x00), [debit(0x00, 1024, bytes(4)),
                                                                       GET_RESPONSE + "04"]),
        ("Credit 1024", lambda c: c.credit(1024), [credit(1024, bytes(8))]),
        ("UpdatePurseValue", lambda c: c.update_purse_value(0x0005, 5, 1000, 2000, 3000, 4000, mark=0x01),
         ["00 A4 02 00 02 0005", GET_RESPONSE + "06", h("00 D6 85 00 14") + RECORD]),
        ("SelFK", lambda c: c.select_key_file(h("8899AABBCCDDEEFF")),
         ["80 28 00 01 08 8899AABBCCDDEEFF", "80 C0 00 00 0C"]),
        ("WriteEFKey in the session", lambda c: c.write_ef_key(bytes(range(16)), 0x00, 0x03),
         ["04 D6 00 03 10" + bytes(range(16)).hex()]),
        ("Verify", lambda c: c.verify(CODE), ["00 20 00 00 08" + CODE.hex()]),
        ("RdRec 1 of short id 2", lambda c: c.read_record(8, 0x01, 0x02), ["00 B2 01 02 08"]),
        # Room in the balance for the purse application after the table.
        ("Debit 5000", lambda c: c.debit(5000), [debit(0x80, 5000, bytes(4)), GET_RESPONSE + "04"]),
    ]
    return [(name, call, [h(a) if isinstance(a, str) else a for a in apdus]) for name, call, apdus in table]


def fail(message):
    print("command_blocks: " + message, file=sys.stderr)
    sys.exit(1)


def without_numbers(lines):
    """'#12 in  card-input ...' -> 'in  card-input ...'; lines that are no frame are dropped."""
    return [m.group(1) for m in map(TRACE_LINE.match, lines) if m]


def library_run(table, card_options):
    """Each row's trace lines, as the library's calls leave them."""
    runs = {}
    with SimulatedCard(**card_options) as sim, sim.open_port() as port:
        card = orvel.Card(port)
        card.power_on()
        runs["power-up"] = without_numbers(sim.trace())
        for name, call, _ in table:
            before = len(sim.trace())
            try:
                call(card)
            except orvel.CardError as error:
                fail("%s: the library call failed: %s" % (name, error))
            runs[name] = without_numbers(sim.trace()[before:])
    return runs


class PcscTrace:
    """The trace file of the simulator behind pcscd, read as it grows."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        with open(self.path) as trace:
            return without_numbers(trace.read().splitlines())


def connect(name, wait_seconds=20):
    deadline = time.monotonic() + wait_seconds
    while True:
        try:
            reader = next(r for r in readers() if str(r).startswith(name))
            connection = reader.createConnection()
            connection.connect()
            return connection
        except (StopIteration, NoCardException, CardConnectionException) as error:
            if time.monotonic() > deadline:
                fail("no card in %r: %s" % (name, error))
            time.sleep(0.2)


class NotTransmitted(Exception):
    pass


def transmit(connection, apdu, what):
    try:
        data, sw1, sw2 = connection.transmit(list(apdu))
    except CardConnectionException as error:
        raise NotTransmitted("%s: %s was not transmitted: %s" % (what, apdu.hex().upper(), error)) from error
    return bytes(data) + bytes([sw1, sw2])


def pcsc_run(table, connection, trace):
    """Each row's trace lines and the answers the client got."""
    runs = {}
    answers = {}
    lines = trace.lines()
    # The power-up pcscd made for the connection: the first frame it sent.
    runs["power-up"] = lines[:2]
    for name, _, apdus in table:
        before = len(trace.lines())
        answers[name] = []
        for apdu in apdus:
            try:
                answers[name].append(transmit(connection, apdu, name))
            except NotTransmitted as error:
                answers[name].append(str(error))  # the row differs; the next rows still go
        runs[name] = trace.lines()[before:]
    return runs, answers


def card_answers(lines):
    """The data and SW1 SW2 of each 'out' line of a card exchange."""
    found = []
    for line in lines:
        m = ANSWER.match(line)
        if m:
            found.append(bytes.fromhex((m.group(2) or "") + m.group(3) + m.group(4)))
    return found


def compare(table, library, pcsc, answers):
    differences = []
    for name in ["power-up"] + [row[0] for row in table]:
        if not library[name]:
            differences.append("%s: the library sent nothing" % name)
        elif library[name] != pcsc[name]:
            differences.append("%s\n  library: %s\n  PC/SC:   %s" % (name, "\n           ".join(library[name]),
                                                                    "\n           ".join(pcsc[name])))
        elif name in answers and answers[name] != card_answers(pcsc[name]):
            differences.append("%s: the client got %s, the card answered %s" % (
                name, [a.hex().upper() if isinstance(a, bytes) else a for a in answers[name]],
                [a.hex().upper() for a in card_answers(pcsc[name])]))
    return differences


def expect(connection, apdu, wanted_sw, what):
    answer = transmit(connection, h(apdu), what)
    if answer[-2:] != h(wanted_sw):
        fail("%s: %s answered %s, expected SW %s" % (what, apdu, answer.hex().upper(), wanted_sw))
    return answer[:-2]


def fetch_like_javax(connection, apdu, what):
    """The command, then GET RESPONSE with the command's class and Le = SW2,
    as javax.smartcardio sends it by itself after 61 xx."""
    answer = transmit(connection, h(apdu), what)
    if answer[0] != 0x61 or len(answer) != 2:
        fail("%s: %s answered %s, expected 61 xx" % (what, apdu, answer.hex().upper()))
    get_response = bytes([h(apdu)[0], 0xC0, 0x00, 0x00, answer[1]])
    data = transmit(connection, get_response, what + ", GET RESPONSE " + get_response.hex().upper())
    if data[-2:] != b"\x90\x00" or len(data) - 2 != answer[1]:
        fail("%s: GET RESPONSE %s answered %s" % (what, get_response.hex().upper(), data.hex().upper()))
    return data[:-2]


def purse_application(connection):
    """The purse application of docs/pcsc.md: select the purse, read the balance,
    credit, debit, read the balance again."""
    fci = fetch_like_javax(connection, "00 A4 00 00 02 0006", "select the purse")
    if fci[:3] != h("00 06 05"):
        fail("the purse's selection answered %s" % fci.hex().upper())
    balance = int.from_bytes(fetch_like_javax(connection, "80 32 00 00 04 00000000", "balance")[1:4], "big")
    expect(connection, "80 36 00 00 0C 00 0001F4 0000000000000000", "90 00", "credit 500")
    after_debit = fetch_like_javax(connection, "80 34 00 00 04 00 00000000", "debit 1024")
    again = int.from_bytes(fetch_like_javax(connection, "80 32 00 00 04 00000000", "balance again")[1:4], "big")
    if int.from_bytes(after_debit[:3], "big") != again or again != balance + 500 - 1024:
        fail("balance %d, credit 500, debit 1024: the card says %d, then %d" %
             (balance, int.from_bytes(after_debit[:3], "big"), again))
    print("purse application: balance %d, credit 500, debit 1024, balance %d" % (balance, again))


def main():
    try:
        run()
    except NotTransmitted as error:
        fail(str(error))


def run():
    if len(sys.argv) != 7 or sys.argv[3] != "--seed" or sys.argv[5] != "--balance":
        fail(__doc__)
    name, trace_path = sys.argv[1], sys.argv[2]
    card_options = {"seed": int(sys.argv[4]), "balance": int(sys.argv[6])}
    table = rows()
    library = library_run(table, card_options)
    connection = connect(name)
    pcsc, answers = pcsc_run(table, connection, PcscTrace(trace_path))
    differences = compare(table, library, pcsc, answers)
    if differences:
        fail("%d of %d rows differ:\n%s" % (len(differences), len(table) + 1, "\n".join(differences)))
    print("%d rows: PC/SC puts on the line the blocks the card library sends, and gets the card's answers"
          % (len(table) + 1))
    purse_application(connection)
    connection.disconnect()


if __name__ == "__main__":
    main()
