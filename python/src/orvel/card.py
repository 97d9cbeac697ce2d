"""The card in the reader on an open port: one method per card command of
the card library (Orvel), taking and returning bytes and int.

Every method checks its arguments before anything is sent (ValueError or
TypeError), holds the port's lock for the call, and raises CardError with
the C function's name, its result code and what the code means when the
result is not 0. Like the C functions, the methods do not judge the card's
status words: a card's refusal shows in the bytes returned (reader status
0xE7, or SW1 SW2), not as an exception.
"""

from __future__ import annotations

import ctypes
from typing import NamedTuple

from . import _values
from ._library import native
from ._meanings import meaning
from ._values import Key, Secrets
from .errors import CardError, PortNotOpenError
from .port import Port, check_port_number, port_lock

# Limits of the command blocks (at most 126 bytes) and replies (127).
MAX_BLOCK = 126
MAX_READ = 121
MAX_PLAIN_WRITE = 118
MAX_MAC_WRITE = 115
MAX_AMOUNT = 0xFFFFFF
MAX_CREATE_EXTRA = 16

CLA_MAC = 0x04  # the CLA that selects the MAC-protected write
_REPLY_BUFFER = 128
_REPLY_HEADER = 2  # block start and LN, which LN does not count

# Bytes of card information by P2 of the information read (the Le it asks
# for), as common/include/orvel_common/card_info_lengths.h has them; a test
# (tests/facts) fails when the two differ.
INFO_LENGTHS = {0xA0: 8, 0xA1: 8, 0xA2: 8, 0xA3: 4, 0xA4: 13, 0x06: 2}


class DerivedKeys(NamedTuple):
    """The two session keys of an authentication."""

    key1: bytes
    key2: bytes


class SystemKey(NamedTuple):
    """A card's system key and the serial number it was derived from."""

    key: bytes
    serial: bytes


class KeyFileSelection(NamedTuple):
    cryptogram: bytes  # 4 bytes
    card_random: bytes  # 8 bytes


class PurseKey(NamedTuple):
    """Reply of the purse-key selection: bytes 3-6 and 8-10 of the follow-up's reply
    (on the simulated card: the transaction counter and the balance)."""

    head: bytes  # 4 bytes
    tail: bytes  # 3 bytes


class Balance(NamedTuple):
    value: int  # the three balance bytes, most significant first
    tail: bytes  # the 2 bytes after them (SW1 SW2 when the card agreed)


def _amount_bytes(value: object, name: str) -> bytes:
    """An amount or a 3-byte value: an int 0..0xFFFFFF (sent MSB first) or 3 bytes."""
    if isinstance(value, int) and not isinstance(value, bool):
        return _values.integer(value, name, 0, MAX_AMOUNT).to_bytes(3, "big")
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be an int from 0 to {MAX_AMOUNT} or 3 bytes, not {type(value).__name__}")
    return _values.data(value, name, 3)


class Card:
    """The card behind `port`: a Port, or a port number opened elsewhere.

    A Card made with a Port works only while that very Port holds the port
    open: once it is closed, every command raises PortNotOpenError, even
    when another Port has opened the same number since. A Card made with a
    number works with whatever holds that number open."""

    def __init__(self, port: Port | int) -> None:
        if isinstance(port, Port):
            self._port = port.number
            self._port_object: Port | None = port  # also keeps the port from being collected and closed
        else:
            self._port = check_port_number(port)
            self._port_object = None
        self._lock = port_lock(self._port)

    @property
    def port(self) -> int:
        return self._port

    def __repr__(self) -> str:
        return f"<orvel.Card on COM{self._port}>"

    def _check(self, function: str, result: int) -> None:
        if result != 0:
            raise CardError(function, result, meaning(function, result), self._port)

    def _require_open(self, function: str) -> None:
        if self._port_object is not None:
            self._port_object.require_open(function)
        elif not native().IsOpened(self._port):
            raise PortNotOpenError(function, self._port)

    def _run(self, function: str, *args: object) -> None:
        """Calls the card command `function` on this port and checks its result.
        A Card bound to a Port checks first that the Port still holds the
        port (its lock keeps any other Port from opening the number until
        the command ends). On a port that is not open the command can send
        nothing and fails; that failure is reported as the port's
        (PortNotOpenError), also when a close from another thread cut the
        command short."""
        lib = native()
        with self._lock:
            if self._port_object is not None:
                self._require_open(function)
            result = getattr(lib, function)(self._port, *args)
            if result != 0:
                self._require_open(function)
                self._check(function, result)

    # ---- reader link and card power

    def send_frame(self, block: bytes) -> bytes:
        """Sends a command block of 1 to 126 bytes as a wire frame
        (OrvelSendFrame) and returns the block with its check character."""
        payload = _values.data(block, "block", 1, MAX_BLOCK)
        buffer = _values.in_buffer(payload, room=2)
        self._run("OrvelSendFrame", buffer, len(payload))
        return ctypes.string_at(buffer, len(payload) + 1)

    def receive_frame(self) -> bytes:
        """Reads one reply frame (OrvelRcvFrame) and returns the reply block,
        as long as its LN byte says, check character included. A reply the
        reader's status refuses raises CardError with result 2 and the
        block in ``reply``."""
        lib = native()
        reply = _values.out_buffer(_REPLY_BUFFER)
        with self._lock:
            self._require_open("OrvelRcvFrame")
            result = lib.OrvelRcvFrame(self._port, reply)
            if result != 0:
                self._require_open("OrvelRcvFrame")
        length = min(reply[1] + _REPLY_HEADER + 1, _REPLY_BUFFER - 1)
        block = ctypes.string_at(reply, length)
        if result != 0:
            raise CardError("OrvelRcvFrame", result, meaning("OrvelRcvFrame", result), self._port,
                            reply=block if result == 2 else None)
        return block

    def exchange(self, block: bytes) -> bytes:
        """send_frame, then receive_frame: the reply block to `block`."""
        with self._lock:
            self.send_frame(block)
            return self.receive_frame()

    def power_on(self) -> None:
        """Powers the card up (Gcr400PowerOn)."""
        self._run("Gcr400PowerOn")

    def power_off(self) -> None:
        """Powers the card down (Gcr400PowerOff)."""
        self._run("Gcr400PowerOff")

    # ---- card information and file selection

    def get_info(self, p2: int = 0xA1, *, cla: int = 0x80, p1: int = 0x02) -> bytes:
        """Reads a block of card information (OrvelGetInfo, INS C0). P2 picks
        the block and its length: A0, A1 (the serial number), A2 give 8 bytes,
        A3 4, A4 13, 06 2, any other none."""
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"), _values.byte(p2, "p2"))
        length = INFO_LENGTHS.get(p2, 0)
        out = _values.out_buffer(length + 1)
        self._run("OrvelGetInfo", *args, out)
        return ctypes.string_at(out, length)

    def serial_number(self) -> bytes:
        """The card's 8-byte serial number (information block A1)."""
        return self.get_info(0xA1)

    def select(self, file_id: int, *, p1: int = 0x00, p2: int = 0x00, p3: int = 0x02) -> None:
        """Selects a file by its identifier (OrvelSelFil, SELECT then GET RESPONSE)."""
        self._run("OrvelSelFil", _values.byte(p1, "p1"), _values.byte(p2, "p2"), _values.byte(p3, "p3"),
                  _values.word(file_id, "file_id"))

    def set_status(self, data: bytes, *, p3: int = 0x08) -> None:
        """Sends the status command CLA 80 INS D8 P1 FF P2 FF with 8 data bytes
        (OrvelSetStatus), then GET RESPONSE."""
        payload = _values.data(data, "data", 8)
        self._run("OrvelSetStatus", _values.byte(p3, "p3"), _values.in_buffer(payload))

    def swr_prt(self, p1: int, p2: int) -> None:
        """Sends CLA 80 INS 14 with P1 P2 and no data (OrvelSwrPrt), then GET RESPONSE."""
        self._run("OrvelSwrPrt", _values.byte(p1, "p1"), _values.byte(p2, "p2"))

    # ---- binary and record access

    def read_binary(self, le: int, p1: int = 0x00, p2: int = 0x00, *, cla: int = 0x00) -> bytes:
        """READ BINARY of `le` bytes, 0 to 121 (OrvelRdBin). P1 P2: the offset in
        the current file, or with P1 bit 8 set a short file id in P1 and the
        offset in P2. Returns exactly `le` bytes, whatever the card sent."""
        return self._read("OrvelRdBin", le, p1, p2, cla)

    def read_record(self, le: int, p1: int = 0x01, p2: int = 0x00, *, cla: int = 0x00) -> bytes:
        """READ RECORD of `le` bytes, 0 to 121 (OrvelRdRec): P1 the record number,
        P2 as the card defines it (the short id of the file, 0 the current one)."""
        return self._read("OrvelRdRec", le, p1, p2, cla)

    def _read(self, function: str, le: int, p1: int, p2: int, cla: int) -> bytes:
        length = _values.integer(le, "le", 0, MAX_READ)
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"), _values.byte(p2, "p2"), length)
        out = _values.out_buffer(length + 1)
        self._run(function, *args, out)
        return bytes(out)[:length]

    def update_binary(self, data: bytes, p1: int = 0x00, p2: int = 0x00, *, cla: int = 0x00,
                      mac_keys: tuple[Key, Key] | None = None) -> None:
        """UPDATE BINARY then GET RESPONSE (OrvelUpdBin). With mac_keys=(key_a,
        key_b) the MAC-protected write (CLA 04, at most 115 bytes), whose
        answer must carry the matching MAC (else CardError 5); without, the
        plain write of at most 118 bytes. The card is powered off on results
        1 and 2."""
        self._write_with_follow_up("OrvelUpdBin", data, p1, p2, cla, mac_keys)

    def write_binary(self, data: bytes, p1: int = 0x00, p2: int = 0x00, *, cla: int = 0x00,
                     mac_keys: tuple[Key, Key] | None = None) -> None:
        """WRITE BINARY then GET RESPONSE (OrvelWrBin); as update_binary."""
        self._write_with_follow_up("OrvelWrBin", data, p1, p2, cla, mac_keys)

    def _write_with_follow_up(self, function: str, data: bytes, p1: int, p2: int, cla: int,
                              mac_keys: tuple[Key, Key] | None) -> None:
        args = (_values.byte(p1, "p1"), _values.byte(p2, "p2"))
        _values.byte(cla, "cla")
        if mac_keys is None:
            if cla == CLA_MAC:
                raise ValueError(f"cla {CLA_MAC:02X} is the MAC-protected write: give mac_keys")
            payload = _values.data(data, "data", 0, MAX_PLAIN_WRITE)
        else:
            if cla not in (0x00, CLA_MAC):
                raise ValueError(f"the MAC-protected write always goes with cla {CLA_MAC:02X}")
            cla = CLA_MAC
            payload = _values.data(data, "data", 0, MAX_MAC_WRITE)
            if not isinstance(mac_keys, tuple) or len(mac_keys) != 2:
                raise TypeError("mac_keys must be a pair (key_a, key_b)")
        with Secrets() as secrets:
            if mac_keys is None:
                key_a = key_b = secrets.buffer(_values.KEY_BYTES)  # not read by the plain write
            else:
                key_a = secrets.key(mac_keys[0], "mac_keys[0]")
                key_b = secrets.key(mac_keys[1], "mac_keys[1]")
            self._run(function, cla, *args, len(payload), _values.in_buffer(payload), key_a, key_b)

    def update_binary_purse(self, data: bytes, p1: int = 0x00, p2: int = 0x00, *, cla: int = 0x00) -> None:
        """Single-exchange UPDATE BINARY of at most 118 bytes, no MAC, no
        follow-up (OrvelUpdBinPurse). The card is powered off on results 1 and 2."""
        self._write_single("OrvelUpdBinPurse", data, p1, p2, cla)

    def write_binary_purse(self, data: bytes, p1: int = 0x00, p2: int = 0x00, *, cla: int = 0x00) -> None:
        """Single-exchange WRITE BINARY of at most 118 bytes (OrvelWrBinPurse)."""
        self._write_single("OrvelWrBinPurse", data, p1, p2, cla)

    def _write_single(self, function: str, data: bytes, p1: int, p2: int, cla: int) -> None:
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"), _values.byte(p2, "p2"))
        payload = _values.data(data, "data", 0, MAX_PLAIN_WRITE)
        self._run(function, *args, len(payload), _values.in_buffer(payload))

    def write_ef_key(self, data: bytes, p1: int, p2: int, *, cla: int = CLA_MAC) -> None:
        """Single-exchange UPDATE BINARY of exactly 16 bytes, a key record
        (OrvelWriteEFKey). The card is powered off on results 1 and 2."""
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"), _values.byte(p2, "p2"))
        payload = _values.data(data, "data", 16)
        with Secrets() as secrets:
            record = secrets.buffer(16)
            for i, value in enumerate(payload):
                record[i] = value
            self._run("OrvelWriteEFKey", *args, record)

    # ---- file creation

    def create_file(self, file_id: int, size: int, *, mac_keys: tuple[Key, Key], initial: bytes = b"",
                    byte1: int = 0x00, byte2: int = 0x00, word3: int = 0, word4: int = 0, word5: int = 0,
                    cla: int = 0x84, p1: int | None = None, p3: int | None = None) -> None:
        """CREATE FILE under a MAC (OrvelCreate), then GET RESPONSE and the
        response MAC check (CardError 5 on a mismatch).

        The data field carries file_id, byte1, byte2, size, word3, word4,
        word5 and `initial`: with P1 01 the command carries min(size, 16)
        bytes of initial contents, so `initial` must be exactly that long
        (P1 defaults to 01 when `initial` is given, else 00). P3 defaults to
        the data field's length, 15 plus the initial bytes."""
        file_id = _values.word(file_id, "file_id")
        size = _values.word(size, "size")
        extra = _values.data(initial, "initial", 0, MAX_CREATE_EXTRA)
        if p1 is None:
            p1 = 0x01 if extra else 0x00
        p1 = _values.byte(p1, "p1")
        carried = min(size, MAX_CREATE_EXTRA) if p1 == 0x01 else 0
        if len(extra) != carried:
            raise ValueError(f"with p1 {p1:02X} and size {size} the command carries {carried} initial bytes; "
                             f"initial holds {len(extra)}")
        p3 = 15 + carried if p3 is None else _values.byte(p3, "p3")
        words = (_values.byte(byte1, "byte1"), _values.byte(byte2, "byte2"), size, _values.word(word3, "word3"),
                 _values.word(word4, "word4"), _values.word(word5, "word5"))
        if not isinstance(mac_keys, tuple) or len(mac_keys) != 2:
            raise TypeError("mac_keys must be a pair (key_a, key_b)")
        with Secrets() as secrets:
            key_a = secrets.key(mac_keys[0], "mac_keys[0]")
            key_b = secrets.key(mac_keys[1], "mac_keys[1]")
            self._run("OrvelCreate", _values.byte(cla, "cla"), p1, p3, file_id, *words, _values.in_buffer(extra),
                      key_a, key_b)

    # ---- purse

    def select_purse_key(self, data: bytes = bytes(8), *, data_byte: int = 0x00, p1: int = 0x00, p2: int = 0x00,
                         cla: int = 0x80) -> PurseKey:
        """Purse-key selection, INS 30 with 00, data_byte and 8 data bytes, then
        GET RESPONSE (OrvelSelPK). P2 keeps its low four bits."""
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"), _values.byte(p2, "p2"),
                _values.byte(data_byte, "data_byte"))
        payload = _values.in_buffer(_values.data(data, "data", 8))
        head, tail = _values.out_buffer(5), _values.out_buffer(4)
        self._run("OrvelSelPK", *args, payload, head, tail)
        return PurseKey(ctypes.string_at(head, 4), ctypes.string_at(tail, 3))

    def read_balance(self, *, p2: int = 0x00, data: bytes = bytes(4), cla: int = 0x80) -> Balance:
        """Reads the purse balance, INS 32 then GET RESPONSE (OrvelRdBal): the
        three balance bytes as an int and the two bytes after them. The card
        is powered off on results 1 and 2."""
        args = (_values.byte(cla, "cla"), _values.byte(p2, "p2"))
        payload = _values.in_buffer(_values.data(data, "data", 4))
        balance, tail = _values.out_buffer(4), _values.out_buffer(3)
        self._run("OrvelRdBal", *args, payload, balance, tail)
        return Balance(int.from_bytes(ctypes.string_at(balance, 3), "big"), ctypes.string_at(tail, 2))

    def balance(self, *, p2: int = 0x00, data: bytes = bytes(4), cla: int = 0x80) -> int:
        """The purse balance (read_balance().value)."""
        return self.read_balance(p2=p2, data=data, cla=cla).value

    def credit(self, amount: int | bytes, *, data: bytes = bytes(8), p1: int = 0x00, cla: int = 0x80) -> None:
        """Credits the purse, INS 36, one exchange (OrvelCredit): `amount` 0 to
        16777215 (or its 3 bytes). The card is powered off on results 1 and 2."""
        value = _values.in_buffer(_amount_bytes(amount, "amount"))
        args = (_values.byte(cla, "cla"), _values.byte(p1, "p1"))
        self._run("OrvelCredit", *args, value, _values.in_buffer(_values.data(data, "data", 8)))

    def debit(self, amount: int, *, data: bytes = bytes(4), cla: int = 0x80) -> bytes:
        """Debits the purse, INS 34 then GET RESPONSE (OrvelDebit): `amount` 0 to
        16777215. Returns the follow-up's reader status and the byte after
        it: status 00 when the card agreed, E7 when it refused. The card is
        powered off on results 1 and 2."""
        value = _values.integer(amount, "amount", 0, MAX_AMOUNT)
        payload = _values.in_buffer(_values.data(data, "data", 4))
        out = _values.out_buffer(3)
        self._run("OrvelDebit", _values.byte(cla, "cla"), payload, value, out)
        return ctypes.string_at(out, 2)

    def update_purse_value(self, file_id: int, short_id: int, value_a: int | bytes, value_b: int | bytes,
                           value_c: int | bytes, value_d: int | bytes, *, mark: int = 0x00) -> None:
        """Selects `file_id` and writes the 20-byte purse-value record with
        P1 short_id + 0x80 (OrvelUpdatePurseValue). Values: ints 0 to
        16777215 or 3 bytes each; the library adds the check bytes."""
        values = [_values.in_buffer(_amount_bytes(v, name)) for v, name in
                  ((value_a, "value_a"), (value_b, "value_b"), (value_c, "value_c"), (value_d, "value_d"))]
        self._run("OrvelUpdatePurseValue", _values.byte(mark, "mark"), _values.word(file_id, "file_id"),
                  _values.byte(short_id, "short_id"), *values)

    # ---- key-file selection, authentication and codes

    def select_key_file(self, challenge: bytes, *, p1: int = 0x00, p2: int = 0x01) -> KeyFileSelection:
        """Key-file selection with an 8-byte challenge, then GET RESPONSE
        (OrvelSelFK): the card's cryptogram and card random."""
        args = (_values.byte(p1, "p1"), _values.byte(p2, "p2"))
        payload = _values.in_buffer(_values.data(challenge, "challenge", 8))
        cryptogram, card_random = _values.out_buffer(4), _values.out_buffer(8)
        self._run("OrvelSelFK", *args, payload, cryptogram, card_random)
        return KeyFileSelection(ctypes.string_at(cryptogram, 4), ctypes.string_at(card_random, 8))

    def authenticate(self, key_a: Key, key_b: Key) -> DerivedKeys:
        """Authenticates the card's current key file under the two-key key
        key_a/key_b (OrvelAuth), with a fresh challenge from the operating
        system. Returns the derived session keys; a wrong key raises
        CardError with result 2. Keys: 8 bytes or 16 hex characters."""
        return self._authenticate("OrvelAuth", key_a, key_b)

    def power_on_and_authenticate(self, key_a: Key, key_b: Key) -> DerivedKeys:
        """Powers up (one retry), selects 3F01 and authenticates (OrvelInfoFile).
        Results: 1 power-up failed, 2 selection failed, 3 authentication
        failed (powered off on 2 and 3)."""
        return self._authenticate("OrvelInfoFile", key_a, key_b)

    def _authenticate(self, function: str, key_a: Key, key_b: Key) -> DerivedKeys:
        with Secrets() as secrets:
            a = secrets.key(key_a, "key_a")
            b = secrets.key(key_b, "key_b")
            derived1, derived2 = secrets.buffer(9), secrets.buffer(9)
            self._run(function, a, b, derived1, derived2)
            return DerivedKeys(ctypes.string_at(derived1, 8), ctypes.string_at(derived2, 8))

    def verify(self, code: Key, *, p2: int = 0x00, cla: int = 0x00) -> None:
        """Presents an 8-byte code with VERIFY (OrvelVerify); 8 bytes or 16 hex
        characters. Succeeds when the reader accepted the reply, whatever the
        card concluded about the code. Powered off on results 1 and 2."""
        args = (_values.byte(cla, "cla"), _values.byte(p2, "p2"))
        with Secrets() as secrets:
            self._run("OrvelVerify", *args, secrets.key(code, "code"))

    def read_record_with_code(self, code_key: Key) -> bytes:
        """Powers up, reads 8 bytes of the current file, presents their DES
        encryption under code_key with VERIFY, reads record 1 (P2 02) and
        powers off (OrvelBCardRead). Returns the record's 8 bytes."""
        with Secrets() as secrets:
            key = secrets.key(code_key, "code_key")
            out = _values.out_buffer(8)
            self._run("OrvelBCardRead", key, out)
            return ctypes.string_at(out, 8)

    # ---- system key and key change

    def system_key(self, master: Key) -> SystemKey:
        """Powers up, reads the serial number, derives the card's system key
        (its DES encryption under `master`) and powers off (OrvelMakeSysKey)."""
        with Secrets() as secrets:
            key = secrets.key(master, "master")
            key1, key2, serial = secrets.buffer(9), secrets.buffer(9), _values.out_buffer(9)
            self._run("OrvelMakeSysKey", key, key1, key2, serial)
            return SystemKey(ctypes.string_at(key1, 8), ctypes.string_at(serial, 8))

    def change_key(self, key_a: Key, key_b: Key, master: Key) -> None:
        """Writes the system key of `master` into the card as its new key,
        authenticating under the present key_a/key_b (OrvelChangeKey).
        Result 4 means the first of the two key records was written and
        the second was not."""
        with Secrets() as secrets:
            self._run("OrvelChangeKey", secrets.key(key_a, "key_a"), secrets.key(key_b, "key_b"),
                      secrets.key(master, "master"))
