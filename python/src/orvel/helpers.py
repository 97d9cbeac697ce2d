"""The libraries' helper functions on bytes and str.

Framing (serial line library): block check characters, hex text and BCD,
CRC-16 and CRC-32, byte order. Ciphers (card library, and the DES library
under it): two-key triple DES, the CBC MAC, ExOr, MakeLrc, GetSum, single
DES. Each function names the C function it calls; its length limits are
checked first (ValueError), so no call can write past the buffers made
here.

The cipher functions take a block as 8 bytes or as 16 hex characters and
answer in the same form; keys are 8 bytes or 16 hex characters. Key
buffers made here are wiped after each call.
"""

from __future__ import annotations

import ctypes
import threading
from typing import TypeVar

from . import _values
from ._library import native
from ._values import Key, Secrets

MAX_HEXSTR_BYTES = 127  # Ascii_To_HexStr
MAX_DECODE_CHARACTERS = 256  # Ascii_To_Bcd, HexStr_To_Ascii
MAX_CRC16_BYTES = 65535
MAX_CRC32_BYTES = 2**32 - 5  # the four CRC bytes after the data must still be counted
MAX_INT_COUNT = 2**31 - 4  # counts are C ints; the makers write up to 3 bytes after the block
MAX_MAC_BYTES = 120  # MakeMac: at most 240 hex characters
SUM_CHARACTERS = 22  # GetSum
BLOCK_BYTES = 8

# A cipher block or text, answered in the form it was given: bytes for
# bytes, hex text for hex text.
Block = TypeVar("Block", bytes, str)


def _block(value: bytes) -> ctypes.Array[ctypes.c_ubyte]:
    return _values.in_buffer(value)


# ---- block check characters ------------------------------------------------

def make_1byte_bcc(block: bytes) -> bytes:
    """`block` followed by the XOR of its bytes (Make_1Byte_BCC)."""
    data = _values.data(block, "block", 0, MAX_INT_COUNT)
    buffer = _values.in_buffer(data, room=2)
    native().Make_1Byte_BCC(buffer, len(data))
    return ctypes.string_at(buffer, len(data) + 1)


def make_2byte_bcc(block: bytes) -> bytes:
    """`block` followed by the XOR and the sum modulo 256 of its bytes (Make_2Byte_BCC)."""
    data = _values.data(block, "block", 0, MAX_INT_COUNT)
    buffer = _values.in_buffer(data, room=3)
    native().Make_2Byte_BCC(buffer, len(data))
    return ctypes.string_at(buffer, len(data) + 2)


def check_1byte_bcc(block: bytes) -> bool:
    """True when the last byte of `block` is the XOR of the others (Check_1Byte_BCC)."""
    data = _values.data(block, "block", 1, MAX_INT_COUNT)
    return bool(native().Check_1Byte_BCC(_block(data), len(data) - 1))


def check_2byte_bcc(block: bytes) -> bool:
    """True when the last two bytes of `block` are the XOR and the sum of the
    others (Check_2Byte_BCC)."""
    data = _values.data(block, "block", 2, MAX_INT_COUNT)
    return bool(native().Check_2Byte_BCC(_block(data), len(data) - 2))


# ---- hex text and BCD -------------------------------------------------------

def bcd_to_ascii(data: bytes) -> str:
    """The bytes as uppercase hex text, two characters each (Bcd_To_Ascii)."""
    source = _values.data(data, "data", 0, MAX_INT_COUNT // 2)
    out = _values.text_buffer(2 * len(source) + 1)
    native().Bcd_To_Ascii(out, _block(source), len(source))
    return out.raw[: 2 * len(source)].decode("ascii")


def ascii_to_hexstr(data: bytes) -> str:
    """The bytes, at most 127, as uppercase hex text (Ascii_To_HexStr)."""
    source = _values.data(data, "data", 0, MAX_HEXSTR_BYTES)
    out = _values.text_buffer(2 * len(source) + 1)
    native().Ascii_To_HexStr(out, _block(source), len(source))
    return out.value.decode("ascii")


def _decode(function: str, text: str) -> bytes:
    source = _values.text(text, "text", 0, MAX_DECODE_CHARACTERS)
    produced = len(source) // 2 + len(source) % 2
    out = _values.out_buffer(produced + 1)
    # The odd character's low nibble comes from the byte after the text: a NUL.
    getattr(native(), function)(out, source.encode("ascii"), len(source))
    return ctypes.string_at(out, produced)


def ascii_to_bcd(text: str) -> bytes:
    """Hex text of at most 256 characters, either case, as bytes (Ascii_To_Bcd).
    As in the library, a character that is not a hex digit gives its own
    value by the library's rule ('G' gives 0), and an odd last character
    makes the high nibble of a last byte whose low nibble is 0."""
    return _decode("Ascii_To_Bcd", text)


def hexstr_to_ascii(text: str) -> bytes:
    """The same decoding as ascii_to_bcd, by HexStr_To_Ascii."""
    return _decode("HexStr_To_Ascii", text)


# ---- CRCs -------------------------------------------------------------------

_tables_lock = threading.Lock()
_tables_filled = False


def _crc_tables() -> None:
    """Fills the library's CRC tables once, before the first CRC: until then
    every CRC the library computes is 0."""
    global _tables_filled
    if _tables_filled:
        return
    with _tables_lock:
        if not _tables_filled:
            lib = native()
            lib.make_crc_table()
            lib.make_crc32_table()
            _tables_filled = True


def _make(function: str, block: bytes, room: int, high: int) -> bytes:
    data = _values.data(block, "block", 0, high)
    _crc_tables()
    buffer = _values.in_buffer(data, room=room)
    getattr(native(), function)(buffer, len(data))
    return ctypes.string_at(buffer, len(data) + room)


def _check(function: str, block: bytes, room: int, high: int) -> bool:
    data = _values.data(block, "block", room, high + room)
    _crc_tables()
    return bool(getattr(native(), function)(_block(data), len(data) - room))


def make_crc(block: bytes) -> bytes:
    """`block` (at most 65535 bytes) followed by its CRC-16 (polynomial 1021,
    initial 0), high byte first, each byte below 0x20 raised by 0x20 (Make_CRC)."""
    return _make("Make_CRC", block, 2, MAX_CRC16_BYTES)


def check_crc(block: bytes) -> bool:
    """True when the last two bytes of `block` are the CRC-16 of the others (Check_CRC)."""
    return _check("Check_CRC", block, 2, MAX_CRC16_BYTES)


def make_crc32(block: bytes) -> bytes:
    """`block` followed by its CRC-32 register (initial 0, no complement),
    most significant byte first (Make_CRC32)."""
    return _make("Make_CRC32", block, 4, MAX_CRC32_BYTES)


def check_crc32(block: bytes) -> bool:
    """True when the last four bytes of `block` are those of make_crc32 (Check_CRC32)."""
    return _check("Check_CRC32", block, 4, MAX_CRC32_BYTES)


def make_crc32_bin(block: bytes) -> bytes:
    """`block` followed by its complemented CRC-32 register, least significant
    byte first (Make_CRC32Bin)."""
    return _make("Make_CRC32Bin", block, 4, MAX_CRC32_BYTES)


def check_crc32_bin(block: bytes) -> bool:
    """True when `block`, its last four bytes included, leaves the CRC-32
    residue 0xDEBB20E3 (Check_CRC32Bin)."""
    return _check("Check_CRC32Bin", block, 4, MAX_CRC32_BYTES)


# ---- byte order -------------------------------------------------------------

def byte_to_long_lsbmsb(data: bytes) -> int:
    """4 bytes, least significant first, as an int (Byte_To_LongLSBMSB)."""
    return int(native().Byte_To_LongLSBMSB(_block(_values.data(data, "data", 4))))


def byte_to_long_msblsb(data: bytes) -> int:
    """4 bytes, most significant first, as an int (Byte_To_LongMSBLSB)."""
    return int(native().Byte_To_LongMSBLSB(_block(_values.data(data, "data", 4))))


def long_to_byte_lsbmsb(value: int) -> bytes:
    """A 32-bit value as 4 bytes, least significant first (Long_To_ByteLSBMSB)."""
    out = _values.out_buffer(5)
    native().Long_To_ByteLSBMSB(_values.integer(value, "value", 0, 2**32 - 1), out)
    return ctypes.string_at(out, 4)


def long_to_byte_msblsb(value: int) -> bytes:
    """A 32-bit value as 4 bytes, most significant first (Long_To_ByteMSBLSB)."""
    out = _values.out_buffer(4)
    native().Long_To_ByteMSBLSB(_values.integer(value, "value", 0, 2**32 - 1), out)
    return ctypes.string_at(out, 4)


# ---- ciphers ----------------------------------------------------------------

def _block_text(block: Block, name: str) -> bytes:
    """A cipher block as the 16 uppercase hex characters the C functions read."""
    if isinstance(block, str):
        return _values.hex_text(block, name, 2 * BLOCK_BYTES).encode("ascii")
    return _values.data(block, name, BLOCK_BYTES).hex().upper().encode("ascii")


def _answer(out: ctypes.Array[ctypes.c_char], like: Block) -> Block:
    """The 16 result characters, as text or as bytes like the input."""
    result = out.raw[: 2 * BLOCK_BYTES].decode("ascii")
    if isinstance(like, str):
        return result
    return bytes.fromhex(result)


def _triple_des(function: str, block: Block, key1: Key, key2: Key) -> Block:
    source = _block_text(block, "block")
    with Secrets() as secrets:
        k1 = secrets.key_text(key1, "key1")
        k2 = secrets.key_text(key2, "key2")
        out = secrets.text(2 * BLOCK_BYTES + 1)
        if function == "MakeTemSysKey":
            native().MakeTemSysKey(source, k1, k2, out)
        else:
            getattr(native(), function)(source, out, k1, k2)
        return _answer(out, block)


def triple_des_encryption(block: Block, key1: Key, key2: Key) -> Block:
    """E(key1, D(key2, E(key1, block))), two-key triple DES (Triple_DES_Encryption)."""
    return _triple_des("Triple_DES_Encryption", block, key1, key2)


def make_tem_sys_key(block: Block, key1: Key, key2: Key) -> Block:
    """The same value as triple_des_encryption (MakeTemSysKey)."""
    return _triple_des("MakeTemSysKey", block, key1, key2)


def triple_des_decryption(block: Block, key1: Key, key2: Key) -> Block:
    """D(key2, E(key1, D(key2, block))) (Triple_DES_Decryption). It undoes
    triple_des_encryption only with the two keys exchanged."""
    return _triple_des("Triple_DES_Decryption", block, key1, key2)


def make_mac(data: Block, key1: Key, key2: Key) -> Block:
    """CBC MAC with two-key triple DES, zero IV and zero padding (MakeMac)
    over at most 120 bytes (240 hex characters); the whole 8-byte final
    block. The empty input gives eight zero bytes."""
    if isinstance(data, str):
        source = _values.hex_text(data, "data", 0, 2 * MAX_MAC_BYTES)
    else:
        source = _values.data(data, "data", 0, MAX_MAC_BYTES).hex().upper()
    with Secrets() as secrets:
        k1 = secrets.key(key1, "key1")
        k2 = secrets.key(key2, "key2")
        out = _values.text_buffer(2 * BLOCK_BYTES + 1)
        native().MakeMac(source.encode("ascii"), out, k1, k2)
    return _answer(out, data)


def ex_or(first: str, second: str) -> str:
    """The digit-by-digit XOR of two texts of 16 hex digits (ExOr)."""
    a = _values.hex_text(first, "first", 16).encode("ascii")
    b = _values.hex_text(second, "second", 16).encode("ascii")
    out = _values.text_buffer(17)
    native().ExOr(a, out, b)
    return out.raw[:16].decode("ascii")


def make_lrc(text: str) -> str:
    """`text` (hex digits) followed by the XOR of the bytes it spells as two
    hex characters (MakeLrc). An odd last digit takes no part."""
    source = _values.hex_text(text, "text", 0, MAX_INT_COUNT)
    buffer = _values.text_buffer(len(source) + 3)
    buffer.raw = source.encode("ascii") + bytes(3)
    native().MakeLrc(buffer, len(source))
    return buffer.raw[: len(source) + 2].decode("ascii")


def get_sum(text: str) -> str:
    """The complemented XOR of the 11 bytes spelled by 22 hex digits, as two
    hex characters (GetSum)."""
    source = _values.hex_text(text, "text", SUM_CHARACTERS).encode("ascii")
    out = _values.text_buffer(4)
    native().GetSum(source, out)
    return out.raw[:2].decode("ascii")


def _des(function: str, block: Block, key: Key) -> Block:
    source = _block_text(block, "block")
    with Secrets() as secrets:
        k = secrets.key_text(key, "key")
        out = secrets.text(2 * BLOCK_BYTES + 1)
        getattr(native(), function)(source, out, k)
        return _answer(out, block)


def des_encrypt(block: Block, key: Key) -> Block:
    """Single-block DES encryption (DESencrypt of the DES library)."""
    return _des("DESencrypt", block, key)


def des_decrypt(block: Block, key: Key) -> Block:
    """Single-block DES decryption (DESdecrypt of the DES library)."""
    return _des("DESdecrypt", block, key)
