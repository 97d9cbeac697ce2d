"""The helpers on bytes and str: known answers from the headers and the
published standards, Python's own CRCs as an independent reference, and
the C functions called directly through ctypes as the oracle for the
wrappers' buffer handling."""

from __future__ import annotations

import binascii
import ctypes
import random
import zlib
from collections.abc import Callable
from typing import Any

import pytest

from orvel import helpers as h

KEY_A = bytes(range(1, 9))
KEY_B = bytes(range(0x11, 0x19))


@pytest.mark.parametrize("function, argument, expected", [
    (h.make_1byte_bcc, bytes.fromhex("60046E020000"), bytes.fromhex("60046E02000008")),
    (h.make_1byte_bcc, b"", b"\x00"),
    (h.make_2byte_bcc, bytes.fromhex("0102FF"), bytes.fromhex("0102FFFC02")),
    (h.check_1byte_bcc, bytes.fromhex("60046E02000008"), True),
    (h.check_1byte_bcc, bytes.fromhex("60046E02000009"), False),
    (h.check_2byte_bcc, bytes.fromhex("0102FFFC02"), True),
    (h.check_2byte_bcc, bytes.fromhex("0102FFFC03"), False),  # XOR right, sum wrong
    (h.check_2byte_bcc, bytes.fromhex("0102FFFD02"), False),  # sum right, XOR wrong
    (h.ascii_to_hexstr, bytes.fromhex("60024D002F"), "60024D002F"),
    (h.ascii_to_hexstr, bytes(127), "00" * 127),
    (h.bcd_to_ascii, bytes.fromhex("12AB"), "12AB"),
    (h.hexstr_to_ascii, "3f01", bytes.fromhex("3F01")),
    (h.hexstr_to_ascii, "G1", b"\x01"),
    (h.hexstr_to_ascii, "123", bytes.fromhex("1230")),
    (h.ascii_to_bcd, "1234", bytes.fromhex("1234")),
    (h.ascii_to_bcd, "F" * 256, b"\xff" * 128),
    (h.make_crc, b"123456789", b"123456789" + bytes.fromhex("31C3")),
    (h.make_crc, b"\x01", bytes.fromhex("013021")),  # 0x1021, high byte raised by 0x20
    (h.make_crc, b"", bytes.fromhex("2020")),
    (h.check_crc, b"123456789" + bytes.fromhex("31C3"), True),
    (h.check_crc, b"123456789" + bytes.fromhex("31C4"), False),
    (h.make_crc32, b"123456789", b"123456789" + bytes.fromhex("2DFD2D88")),
    (h.make_crc32_bin, b"123456789", b"123456789" + bytes.fromhex("77D202D2")),
    (h.check_crc32, b"123456789" + bytes.fromhex("2DFD2D88"), True),
    (h.check_crc32_bin, b"123456789" + bytes.fromhex("77D202D2"), True),
    (h.check_crc32_bin, b"123456789" + bytes.fromhex("77D202D3"), False),
    (h.byte_to_long_lsbmsb, bytes.fromhex("78563412"), 0x12345678),
    (h.byte_to_long_msblsb, bytes.fromhex("12345678"), 0x12345678),
    (h.long_to_byte_lsbmsb, 0x12345678, bytes.fromhex("78563412")),
    (h.long_to_byte_msblsb, 0x12345678, bytes.fromhex("12345678")),
    (h.ex_or, ("F" * 16, "0123456789ABCDEF"), "FEDCBA9876543210"),
    (h.ex_or, ("0" * 16, "0123456789abcdef"), "0123456789ABCDEF"),  # lowercase taken as digits
    (h.make_lrc, "0102", "010203"),
    (h.make_lrc, "A5F0", "A5F055"),
    (h.make_lrc, "010", "01001"),
    (h.make_lrc, "", "00"),
    (h.get_sum, "0000000102030405060708", "F7"),
    (h.get_sum, "0" * 22, "FF"),
    # FIPS 46 worked example
    (h.des_encrypt, ("0123456789ABCDEF", "133457799BBCDFF1"), "85E813540F0AB405"),
    (h.des_decrypt, ("85E813540F0AB405", "133457799BBCDFF1"), "0123456789ABCDEF"),
    (h.des_encrypt, (bytes.fromhex("0123456789ABCDEF"), bytes.fromhex("133457799BBCDFF1")),
     bytes.fromhex("85E813540F0AB405")),
    (h.make_mac, (b"", KEY_A, KEY_B), bytes(8)),
    (h.make_mac, ("", KEY_A, KEY_B), "0" * 16),
], ids=lambda v: getattr(v, "__name__", None))
def test_known_answers(function: Callable[..., Any], argument: Any, expected: Any) -> None:
    arguments = argument if isinstance(argument, tuple) else (argument,)
    assert function(*arguments) == expected


def _crc16_reference(data: bytes) -> bytes:
    crc = binascii.crc_hqx(data, 0)  # polynomial 1021, initial 0, MSB first
    return bytes(b + 0x20 if b < 0x20 else b for b in crc.to_bytes(2, "big"))


def _crc32_register(data: bytes) -> int:
    # zlib complements at both ends; starting from ~0 cancels the first.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


@pytest.mark.parametrize("seed", range(5))
def test_crcs_against_python_references(seed: int) -> None:
    rng = random.Random(seed)
    for length in (0, 1, 7, 64, 1000, 65535):
        data = rng.randbytes(length)
        assert h.make_crc(data) == data + _crc16_reference(data)
        assert h.check_crc(data + _crc16_reference(data))
        register = _crc32_register(data)
        assert h.make_crc32(data) == data + register.to_bytes(4, "big")
        assert h.make_crc32_bin(data) == data + (register ^ 0xFFFFFFFF).to_bytes(4, "little")
        assert h.check_crc32_bin(h.make_crc32_bin(data))


def _c_triple_des(lib: Any, name: str, block_text: bytes, k1: bytes, k2: bytes) -> str:
    out = ctypes.create_string_buffer(17)
    if name == "MakeTemSysKey":
        lib.MakeTemSysKey(block_text, k1, k2, out)
    else:
        getattr(lib, name)(block_text, out, k1, k2)
    return out.raw[:16].decode()


def _hex_key(key: bytes) -> bytes:
    return key.hex().upper().encode()


@pytest.mark.parametrize("seed", range(20))
def test_ciphers_match_the_c_functions(seed: int, lib: Any) -> None:
    """Each cipher wrapper, on random blocks and keys with two different halves,
    gives what the C function gives when called directly."""
    rng = random.Random(seed)
    block, k1, k2 = rng.randbytes(8), rng.randbytes(8), rng.randbytes(8)
    block_text = block.hex().upper().encode()
    for wrapper, name in ((h.triple_des_encryption, "Triple_DES_Encryption"),
                          (h.triple_des_decryption, "Triple_DES_Decryption"),
                          (h.make_tem_sys_key, "MakeTemSysKey")):
        expected = _c_triple_des(lib, name, block_text, _hex_key(k1), _hex_key(k2))
        assert wrapper(block, k1, k2) == bytes.fromhex(expected), name
        assert wrapper(block.hex(), k1.hex(), k2.hex().upper()) == expected, name
    for data in (rng.randbytes(rng.randrange(0, 121)), bytes(120)):
        out = ctypes.create_string_buffer(17)
        key1, key2 = (ctypes.c_ubyte * 8)(*k1), (ctypes.c_ubyte * 8)(*k2)
        lib.MakeMac(data.hex().upper().encode(), out, key1, key2)
        assert h.make_mac(data, k1, k2) == bytes.fromhex(out.raw[:16].decode())
    out = ctypes.create_string_buffer(17)
    lib.DESencrypt(block_text, out, _hex_key(k1))
    assert h.des_encrypt(block, k1) == bytes.fromhex(out.value.decode())


def _reference_triple_des(block: bytes, k1: bytes, k2: bytes) -> bytes:
    return h.des_encrypt(h.des_decrypt(h.des_encrypt(block, k1), k2), k1)


@pytest.mark.parametrize("seed", range(10))
def test_triple_des_and_mac_are_built_from_single_des(seed: int) -> None:
    rng = random.Random(100 + seed)
    block, k1, k2 = rng.randbytes(8), rng.randbytes(8), rng.randbytes(8)
    assert h.triple_des_encryption(block, k1, k2) == _reference_triple_des(block, k1, k2)
    assert h.triple_des_decryption(h.triple_des_encryption(block, k1, k2), k2, k1) == block
    data = rng.randbytes(rng.randrange(1, 121))
    padded = data + bytes(-len(data) % 8)
    chain = bytes(8)
    for i in range(0, len(padded), 8):
        chain = _reference_triple_des(bytes(a ^ b for a, b in zip(chain, padded[i:i + 8])), k1, k2)
    assert h.make_mac(data, k1, k2) == chain


@pytest.mark.parametrize("seed", range(10))
def test_framing_wrappers_match_the_c_functions(seed: int, lib: Any) -> None:
    rng = random.Random(200 + seed)
    data = rng.randbytes(rng.randrange(0, 128))
    out = ctypes.create_string_buffer(2 * len(data) + 1)
    lib.Ascii_To_HexStr(out, (ctypes.c_ubyte * max(1, len(data)))(*data), len(data))
    assert h.ascii_to_hexstr(data) == out.value.decode()
    assert h.hexstr_to_ascii(out.value.decode()) == data
    text = "".join(rng.choice("0123456789ABCDEFabcdef") for _ in range(rng.randrange(0, 257)))
    decoded = (ctypes.c_ubyte * 130)()
    lib.HexStr_To_Ascii(decoded, text.encode(), len(text))
    assert h.hexstr_to_ascii(text) == bytes(decoded[: len(text) // 2 + len(text) % 2])
    block = rng.randbytes(rng.randrange(0, 300))
    assert h.make_2byte_bcc(block)[len(block):] == bytes([_xor(block), sum(block) & 0xFF])
    value = rng.getrandbits(32)
    assert h.byte_to_long_lsbmsb(h.long_to_byte_lsbmsb(value)) == value
    assert h.long_to_byte_msblsb(value) == value.to_bytes(4, "big")


def _xor(data: bytes) -> int:
    result = 0
    for b in data:
        result ^= b
    return result


@pytest.mark.parametrize("call, error", [
    (lambda: h.ascii_to_hexstr(bytes(128)), ValueError),
    (lambda: h.hexstr_to_ascii("0" * 257), ValueError),
    (lambda: h.ascii_to_bcd("0" * 257), ValueError),
    (lambda: h.hexstr_to_ascii("é1"), ValueError),
    (lambda: h.make_crc(bytes(65536)), ValueError),
    (lambda: h.check_crc(b"\x20"), ValueError),
    (lambda: h.check_1byte_bcc(b""), ValueError),
    (lambda: h.check_2byte_bcc(b"\x00"), ValueError),
    (lambda: h.check_crc32(bytes(3)), ValueError),
    (lambda: h.byte_to_long_lsbmsb(bytes(3)), ValueError),
    (lambda: h.byte_to_long_msblsb(bytes(5)), ValueError),
    (lambda: h.long_to_byte_lsbmsb(-1), ValueError),
    (lambda: h.long_to_byte_msblsb(2**32), ValueError),
    (lambda: h.make_mac(bytes(121), KEY_A, KEY_B), ValueError),
    (lambda: h.make_mac("0" * 242, KEY_A, KEY_B), ValueError),
    (lambda: h.make_mac("0G", KEY_A, KEY_B), ValueError),
    (lambda: h.ex_or("0" * 15, "0" * 16), ValueError),
    (lambda: h.ex_or("0" * 16, "Z" * 16), ValueError),
    (lambda: h.get_sum("0" * 21), ValueError),
    (lambda: h.make_lrc("xyz"), ValueError),
    (lambda: h.triple_des_encryption(bytes(7), KEY_A, KEY_B), ValueError),
    (lambda: h.triple_des_encryption(bytes(8), KEY_A[:7], KEY_B), ValueError),
    (lambda: h.triple_des_encryption(bytes(8), KEY_A, "0011"), ValueError),
    (lambda: h.des_encrypt("0" * 17, KEY_A), ValueError),
    (lambda: h.make_1byte_bcc("60"), TypeError),
    (lambda: h.ascii_to_bcd(b"12"), TypeError),
])
def test_arguments_outside_the_limits_are_refused(call: Callable[[], Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        call()
