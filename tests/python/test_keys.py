"""Keys: 8 bytes or 16 hex characters, anything else refused with
ValueError before any C function is called; and no key left in a buffer
the package made once the call has returned."""

from __future__ import annotations

import ctypes
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

import orvel
from orvel import helpers

from card_values import CODE, CODE_KEY, KEY_A, KEY_B, MAC_A, MAC_B


class Recorder:
    """Stands in for one C function: keeps the ctypes objects it was given and
    a copy of their bytes at call time, then calls the real function (or
    answers `result` without calling it)."""

    def __init__(self, real: Any, result: Any = None) -> None:
        self.real = real
        self.result = result
        self.arguments: list[tuple[Any, ...]] = []
        self.at_call: list[list[Any]] = []

    def __call__(self, *args: Any) -> Any:
        self.arguments.append(args)
        self.at_call.append([bytes(a) if isinstance(a, ctypes.Array) else a for a in args])
        return self.real(*args) if self.result is None else self.result


VALID_KEYS = [
    ("bytes", KEY_A, KEY_A),
    ("bytearray", bytearray(KEY_A), KEY_A),
    ("memoryview", memoryview(KEY_A), KEY_A),
    ("hex_upper", "0102030405060708", KEY_A),
    ("hex_lower", "abcdef0123456789", bytes.fromhex("ABCDEF0123456789")),
    ("hex_mixed", "aBcDeF0123456789", bytes.fromhex("ABCDEF0123456789")),
]

INVALID_KEYS = [
    ("seven_bytes", KEY_A[:7]),
    ("nine_bytes", KEY_A + b"\x00"),
    ("empty_bytes", b""),
    ("fifteen_characters", "010203040506070"),
    ("seventeen_characters", "01020304050607080"),
    ("not_hex", "01020304050607G8"),
    ("spaces", "01 02 03 04 05 0"),
    ("non_ascii", "0102030405060\u00e908"),
    ("int", 0x0102030405060708),
    ("none", None),
    ("list_of_ints", list(KEY_A)),
    ("short_memoryview", memoryview(KEY_A)[:4]),
]


@pytest.mark.parametrize("name, key", INVALID_KEYS, ids=[c[0] for c in INVALID_KEYS])
@pytest.mark.parametrize("operation", [
    lambda key: orvel.Card(5).authenticate(key, KEY_B),
    lambda key: orvel.Card(5).authenticate(KEY_A, key),
    lambda key: orvel.Card(5).change_key(KEY_A, KEY_B, key),
    lambda key: orvel.Card(5).update_binary(b"x", mac_keys=(key, MAC_B)),
    lambda key: orvel.Card(5).verify(key),
    lambda key: helpers.triple_des_encryption(bytes(8), KEY_A, key),
    lambda key: helpers.make_mac(b"", key, MAC_B),
], ids=["auth_a", "auth_b", "change_key_master", "mac_write", "verify", "triple_des", "make_mac"])
def test_a_malformed_key_is_refused_before_any_call(operation: Callable[[Any], Any], name: str, key: Any,
                                                      no_native_calls: list[str]) -> None:
    with pytest.raises(ValueError, match="8 bytes or 16 hex characters"):
        operation(key)
    assert no_native_calls == []


def test_the_refusal_does_not_show_the_key() -> None:
    with pytest.raises(ValueError) as refused:
        orvel.Card(5).authenticate("01020304050607G8", KEY_B)
    assert "0102" not in str(refused.value)


@pytest.mark.parametrize("name, key, raw", VALID_KEYS, ids=[c[0] for c in VALID_KEYS])
def test_each_key_form_reaches_the_c_function_as_its_8_bytes(name: str, key: Any, raw: bytes, lib: Any,
                                                              monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(lib, "IsOpened", Recorder(None, result=True))
    auth = Recorder(None, result=0)
    monkeypatch.setattr(lib, "OrvelAuth", auth)
    orvel.Card(5).authenticate(key, KEY_B)
    assert auth.at_call[0][1] == raw
    assert auth.at_call[0][2] == KEY_B


@dataclass
class WipeCase:
    name: str
    function: str  # the C function called
    key_arguments: tuple[int, ...]  # positions of the buffers that carry keys
    keys_sent: tuple[bytes, ...]  # what those buffers held during the call (b"" for outputs)
    run: Callable[[orvel.Card], Any]


WIPE_CASES = [
    WipeCase("authenticate", "OrvelAuth", (1, 2, 3, 4), (KEY_A, KEY_B, b"", b""),
             lambda card: (card.power_on(), card.select(0x3F01), card.authenticate(KEY_A, KEY_B))),
    WipeCase("power_on_and_authenticate", "OrvelInfoFile", (1, 2, 3, 4), (KEY_A, KEY_B, b"", b""),
             lambda card: card.power_on_and_authenticate(KEY_A.hex(), KEY_B.hex())),
    WipeCase("mac_write", "OrvelUpdBin", (6, 7), (MAC_A, MAC_B),
             lambda card: (card.power_on(), card.select(0x0004),
                           card.update_binary(b"DATA", mac_keys=(MAC_A, MAC_B)))),
    WipeCase("create_file", "OrvelCreate", (12, 13), (MAC_A, MAC_B),
             lambda card: (card.power_on(), card.select(0x3F01),
                           card.create_file(0x0010, 4, mac_keys=(MAC_A, MAC_B), initial=b"ABCD"))),
    WipeCase("verify", "OrvelVerify", (3,), (CODE,), lambda card: (card.power_on(), card.verify(CODE))),
    WipeCase("read_record_with_code", "OrvelBCardRead", (1,), (CODE_KEY,),
             lambda card: card.read_record_with_code(CODE_KEY)),
    WipeCase("system_key", "OrvelMakeSysKey", (1, 2, 3), (KEY_A, b"", b""), lambda card: card.system_key(KEY_A)),
    WipeCase("change_key", "OrvelChangeKey", (1, 2, 3), (KEY_A, KEY_B, MAC_A),
             lambda card: card.change_key(KEY_A, KEY_B, MAC_A)),
]


@pytest.mark.parametrize("case", WIPE_CASES, ids=lambda c: c.name)
def test_key_buffers_are_wiped_after_the_call(case: WipeCase, orvel_card: orvel.Card, lib: Any,
                                              monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = Recorder(getattr(lib, case.function))
    monkeypatch.setattr(lib, case.function, recorder)
    case.run(orvel_card)  # succeeds: a failure would raise CardError
    assert len(recorder.arguments) == 1
    for position, sent in zip(case.key_arguments, case.keys_sent):
        buffer = recorder.arguments[0][position]
        if sent:
            assert recorder.at_call[0][position][:8] == sent, f"argument {position} during the call"
        assert bytes(buffer) == bytes(len(buffer)), f"argument {position} after the call"


@pytest.mark.parametrize("function, call, key_inputs, secret_outputs", [
    ("Triple_DES_Encryption", lambda: helpers.triple_des_encryption(bytes(8), KEY_A, KEY_B), (2, 3), (1,)),
    ("MakeTemSysKey", lambda: helpers.make_tem_sys_key(bytes(8), KEY_A, KEY_B), (1, 2), (3,)),
    ("MakeMac", lambda: helpers.make_mac(b"abc", MAC_A, MAC_B), (2, 3), ()),
    ("DESencrypt", lambda: helpers.des_encrypt(bytes(8), CODE_KEY), (2,), (1,)),
])
def test_helper_key_buffers_are_wiped(function: str, call: Callable[[], Any], key_inputs: tuple[int, ...],
                                      secret_outputs: tuple[int, ...], lib: Any,
                                      monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = Recorder(getattr(lib, function))
    monkeypatch.setattr(lib, function, recorder)
    assert call()
    for position in key_inputs + secret_outputs:
        buffer = recorder.arguments[0][position]
        assert isinstance(buffer, ctypes.Array)
        if position in key_inputs:
            assert any(recorder.at_call[0][position]), f"argument {position} was empty during the call"
        assert bytes(buffer) == bytes(len(buffer)), f"argument {position} after the call"


def test_a_failing_call_wipes_too(orvel_card: orvel.Card, lib: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = Recorder(getattr(lib, "OrvelAuth"))
    monkeypatch.setattr(lib, "OrvelAuth", recorder)
    orvel_card.power_on()
    orvel_card.select(0x3F01)
    with pytest.raises(orvel.CardError):
        orvel_card.authenticate(KEY_B, KEY_A)
    assert bytes(recorder.arguments[0][1]) == bytes(8)
    assert bytes(recorder.arguments[0][2]) == bytes(8)
