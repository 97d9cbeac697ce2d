"""Checks of the caller's arguments, made before any C function is called,
and the ctypes buffers that carry them across.

Key material is copied straight into ctypes buffers that ``Secrets`` owns
and wipes when the call is over; no intermediate ``bytes`` copy of a key is
made.
"""

from __future__ import annotations

import ctypes
from types import TracebackType
from typing import Union

BytesLike = Union[bytes, bytearray, memoryview]
Key = Union[bytes, bytearray, memoryview, str]

KEY_BYTES = 8
KEY_TEXT_CHARACTERS = 2 * KEY_BYTES

_HEX_VALUE = {c: int(c, 16) for c in "0123456789abcdefABCDEF"}
_HEX_DIGITS = b"0123456789ABCDEF"


def integer(value: object, name: str, low: int, high: int) -> int:
    """value as an int within low..high (bool and float refused)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high} (0x{low:X} to 0x{high:X}), not {value}")
    return value


def byte(value: object, name: str) -> int:
    return integer(value, name, 0, 0xFF)


def word(value: object, name: str) -> int:
    return integer(value, name, 0, 0xFFFF)


def data(value: object, name: str, low: int = 0, high: int | None = None) -> bytes:
    """value as bytes of low..high bytes (exactly low when high is None)."""
    if isinstance(value, str) or not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    result = bytes(value)
    most = low if high is None else high
    if not low <= len(result) <= most:
        wanted = f"{low}" if high is None else f"{low} to {high}"
        raise ValueError(f"{name} must be {wanted} bytes long, not {len(result)}")
    return result


def text(value: object, name: str, low: int = 0, high: int | None = None) -> str:
    """value as an ASCII str of low..high characters (exactly low when high is None)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    most = low if high is None else high
    if not low <= len(value) <= most:
        wanted = f"{low}" if high is None else f"{low} to {high}"
        raise ValueError(f"{name} must be {wanted} characters long, not {len(value)}")
    if not value.isascii():
        raise ValueError(f"{name} must be ASCII text")
    return value


def hex_text(value: object, name: str, low: int = 0, high: int | None = None) -> str:
    """value as hex text of low..high characters, uppercased: the cipher
    helpers read only '0'-'9' and 'A'-'F' as digits."""
    checked = text(value, name, low, high)
    if any(c not in _HEX_VALUE for c in checked):
        raise ValueError(f"{name} must hold hex digits only")
    return checked.upper()


def in_buffer(value: bytes, room: int = 0) -> ctypes.Array[ctypes.c_ubyte]:
    """A ctypes copy of value with `room` zero bytes after it (at least one byte in all)."""
    buffer = (ctypes.c_ubyte * max(1, len(value) + room))()
    ctypes.memmove(buffer, value, len(value))
    return buffer


def out_buffer(size: int) -> ctypes.Array[ctypes.c_ubyte]:
    return (ctypes.c_ubyte * size)()


def text_buffer(size: int) -> ctypes.Array[ctypes.c_char]:
    return ctypes.create_string_buffer(size)


def _describe(value: object) -> str:
    """What a rejected key looks like, without a word of its content."""
    if isinstance(value, str):
        return f"a str of {len(value)} characters"
    if isinstance(value, (bytes, bytearray, memoryview)):
        return f"{len(bytes(value)) if isinstance(value, memoryview) else len(value)} bytes"
    return f"a {type(value).__name__}"


def check_key(value: object, name: str) -> None:
    """Raises ValueError unless value is a key: 8 bytes, or 16 hex
    characters in either case (a value of another type too)."""
    wrong = f"{name} must be 8 bytes or 16 hex characters, not "
    if isinstance(value, str):
        if len(value) != KEY_TEXT_CHARACTERS:
            raise ValueError(wrong + _describe(value))
        if any(c not in _HEX_VALUE for c in value):
            raise ValueError(f"{name} must be 8 bytes or 16 hex characters; it holds a character that is not a hex digit")
        return
    if isinstance(value, (bytes, bytearray)):
        if len(value) != KEY_BYTES:
            raise ValueError(wrong + _describe(value))
        return
    if isinstance(value, memoryview):
        if value.nbytes != KEY_BYTES:
            raise ValueError(wrong + f"{value.nbytes} bytes")
        return
    raise ValueError(wrong + _describe(value))


class Secrets:
    """Owns the ctypes buffers that hold key material during one call and
    wipes every one of them (ctypes.memset) when the ``with`` block ends,
    however it ends."""

    def __init__(self) -> None:
        self._buffers: list[ctypes.Array[ctypes.c_ubyte] | ctypes.Array[ctypes.c_char]] = []

    def __enter__(self) -> Secrets:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.wipe()

    def wipe(self) -> None:
        for buffer in self._buffers:
            ctypes.memset(buffer, 0, ctypes.sizeof(buffer))
        self._buffers.clear()

    def buffer(self, size: int) -> ctypes.Array[ctypes.c_ubyte]:
        """A zeroed buffer for secret bytes, wiped at the end."""
        buffer = out_buffer(size)
        self._buffers.append(buffer)
        return buffer

    def key(self, value: object, name: str) -> ctypes.Array[ctypes.c_ubyte]:
        """The 8 raw bytes of a key (checked first), in a buffer wiped at the end."""
        check_key(value, name)
        buffer = self.buffer(KEY_BYTES)
        if isinstance(value, str):
            for i in range(KEY_BYTES):
                buffer[i] = _HEX_VALUE[value[2 * i]] << 4 | _HEX_VALUE[value[2 * i + 1]]
        else:
            # Byte by byte: a bulk copy would go through a temporary that
            # nothing wipes.
            source = value.cast("B") if isinstance(value, memoryview) else value
            assert isinstance(source, (bytes, bytearray, memoryview))
            for i in range(KEY_BYTES):
                buffer[i] = source[i]
        return buffer

    def key_text(self, value: object, name: str) -> ctypes.Array[ctypes.c_char]:
        """A key as 16 uppercase hex characters and a NUL, the form the
        triple-DES functions take, in a buffer wiped at the end."""
        raw = self.key(value, name)
        buffer = text_buffer(KEY_TEXT_CHARACTERS + 1)
        self._buffers.append(buffer)
        for i in range(KEY_BYTES):
            high, low = raw[i] >> 4, raw[i] & 0x0F
            buffer[2 * i] = _HEX_DIGITS[high:high + 1]
            buffer[2 * i + 1] = _HEX_DIGITS[low:low + 1]
        return buffer

    def text(self, size: int) -> ctypes.Array[ctypes.c_char]:
        """A zeroed character buffer for secret text, wiped at the end."""
        buffer = text_buffer(size)
        self._buffers.append(buffer)
        return buffer
