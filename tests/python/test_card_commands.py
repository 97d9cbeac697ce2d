"""Each command family end to end: orvel.Card through the real libraries,
over a pseudo-terminal, against the simulated card (orvel-sim). Expected
values come from the simulated card's documented contents, from its own
trace, or from independent arithmetic (the purse, the key derivations)."""

from __future__ import annotations

import threading

import pytest

import orvel
from card_values import (BALANCE, CARD_DATA, CODE, CODE_KEY, FILE_APPLICATION, FILE_CARD_DATA, FILE_FREE,
                         FILE_PURSE_VALUE, KEY_A, KEY_B, MAC_A, MAC_B, SERIAL, SW_OK)
from orvel import helpers
from orvel.testing import SimulatedCard

POWER_DOWN = bytes.fromhex("60024D00")
POWER_UP = bytes.fromhex("60046E020000")
ATR = bytes.fromhex("3B0453494D31")


def last_frame_in(sim: SimulatedCard) -> str:
    return sim.frames_in()[-1]


# ---- reader link and power ---------------------------------------------------

def test_power_up_and_down(orvel_card: orvel.Card, orvel_sim: SimulatedCard) -> None:
    orvel_card.power_on()
    assert "power up" in last_frame_in(orvel_sim)
    orvel_card.power_off()
    assert "power down" in last_frame_in(orvel_sim)


def test_raw_frames(orvel_card: orvel.Card) -> None:
    assert orvel_card.send_frame(POWER_DOWN) == POWER_DOWN + b"\x2f"  # with its check character
    reply = orvel_card.receive_frame()
    assert reply[2] == 0x00 and helpers.check_1byte_bcc(reply)
    reply = orvel_card.exchange(POWER_UP)
    assert reply[1] == len(reply) - 3 and reply[2] == 0x00
    assert ATR in reply


def test_a_refused_reply_carries_its_block(orvel_card: orvel.Card) -> None:
    # A card exchange with the card unpowered: the reader refuses with status F5.
    with pytest.raises(orvel.CardError) as refused:
        orvel_card.exchange(bytes.fromhex("6006DB80C002A108"))
    error = refused.value
    assert (error.function, error.result) == ("OrvelRcvFrame", 2)
    assert error.reply is not None and error.reply[2] == 0xF5


# ---- card information and selection ------------------------------------------

@pytest.mark.parametrize("p2, expected", [
    (0xA1, SERIAL),
    (0xA0, b"ISSUER01"),
    (0xA3, bytes.fromhex("20301231")),
    (0xA4, bytes(range(0x51, 0x5E))),
    (0x06, bytes.fromhex("0102")),
    (0x00, b""),
])
def test_card_information(p2: int, expected: bytes, orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    assert orvel_card.get_info(p2) == expected


@pytest.mark.orvel_sim(serial="5A17C0DE00FF1234")
def test_the_serial_number_is_the_simulated_card_s(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    assert orvel_card.serial_number() == bytes.fromhex("5A17C0DE00FF1234")


def test_select_status_and_order_commands(orvel_card: orvel.Card, orvel_sim: SimulatedCard) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_APPLICATION)
    assert "SELECT" in orvel_sim.frames_in()[-2] and "data 3F01" in orvel_sim.frames_in()[-2]
    orvel_card.set_status(bytes(range(8)))
    assert "INS D8 P1 FF P2 FF" in orvel_sim.frames_in()[-2]
    orvel_card.swr_prt(0x12, 0x34)
    assert "INS 14 P1 12 P2 34" in orvel_sim.frames_in()[-2]


# ---- binary and record access -------------------------------------------------

def test_read_binary_of_the_current_file(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    assert orvel_card.read_binary(16) == CARD_DATA
    assert orvel_card.read_binary(4, 0x00, 0x02) == CARD_DATA[2:6]
    assert orvel_card.read_binary(0) == b""


@pytest.mark.parametrize("write", ["update_binary", "write_binary", "update_binary_purse", "write_binary_purse"])
def test_plain_writes_read_back(write: str, orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_FREE)
    data = bytes(range(0x30, 0x30 + 20))
    getattr(orvel_card, write)(data, 0x00, 0x08)
    assert orvel_card.read_binary(28) == bytes(8) + data


@pytest.mark.parametrize("write", ["update_binary", "write_binary"])
def test_mac_protected_writes(write: str, orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_FREE)
    getattr(orvel_card, write)(b"MAC DATA", 0x00, 0x10, mac_keys=(MAC_A, MAC_B))
    assert orvel_card.read_binary(8, 0x00, 0x10) == b"MAC DATA"
    # Under other keys the card finds the MAC wrong and writes nothing; its
    # answer then carries no matching MAC either.
    with pytest.raises(orvel.CardError) as refused:
        getattr(orvel_card, write)(b"NOT THIS", 0x00, 0x10, mac_keys=(MAC_B, MAC_A))
    assert refused.value.result == 5
    assert orvel_card.read_binary(8, 0x00, 0x10) == b"MAC DATA"


def test_records_need_the_code(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    refused = orvel_card.read_record(8, 0x01, 0x02)
    assert refused[:2] != SW_OK and refused[:1] in (b"\x69", b"\x6a")  # the card's refusal, as returned
    orvel_card.verify(CODE)
    assert orvel_card.read_record(8, 0x01, 0x02) == bytes(range(0x10, 0x18))
    assert orvel_card.read_record(8, 0x03, 0x02) == bytes(range(0x30, 0x38))


def test_read_record_with_code(orvel_card: orvel.Card, orvel_sim: SimulatedCard) -> None:
    assert orvel_card.read_record_with_code(CODE_KEY) == bytes(range(0x10, 0x18))
    assert "power down" in last_frame_in(orvel_sim)


def test_key_record_write_goes_out_as_one_exchange(orvel_card: orvel.Card, orvel_sim: SimulatedCard) -> None:
    orvel_card.power_on()
    before = orvel_sim.exchanges()
    orvel_card.write_ef_key(bytes(16), 0x81, 0x00)
    frames = orvel_sim.frames_in()
    assert orvel_sim.exchanges() == before + 1
    assert "CLA 04 INS D6 P1 81 P2 00 Lc 10" in frames[-1]


# ---- file creation --------------------------------------------------------------

def test_create_a_file_and_fill_it(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_APPLICATION)
    orvel_card.create_file(0x0010, 4, mac_keys=(MAC_A, MAC_B), initial=b"ABCD")
    orvel_card.select(0x0010)
    assert orvel_card.read_binary(4) == b"ABCD"
    with pytest.raises(orvel.CardError) as refused:
        orvel_card.create_file(0x0011, 0, mac_keys=(KEY_A, KEY_B))
    assert (refused.value.function, refused.value.result) == ("OrvelCreate", 5)


# ---- purse ------------------------------------------------------------------------

@pytest.mark.orvel_sim(balance=5000)
def test_credit_debit_and_balance(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    assert orvel_card.balance() == 5000
    orvel_card.credit(500)
    assert orvel_card.balance() == 5500
    assert orvel_card.debit(250)[0] == 0x00  # the card agreed
    assert orvel_card.read_balance() == orvel.Balance(5250, SW_OK)
    assert orvel_card.debit(6000)[0] == 0xE7  # more than the balance: refused, nothing taken
    assert orvel_card.balance() == 5250
    counter_and_balance = orvel_card.select_purse_key()
    assert int.from_bytes(counter_and_balance.tail, "big") == 5250


def test_purse_value_record(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.update_purse_value(FILE_PURSE_VALUE, 0x05, 0x010203, bytes.fromhex("040506"), 0x123456, 0,
                                  mark=0x01)
    orvel_card.select(FILE_PURSE_VALUE)
    record = orvel_card.read_binary(20)
    # value A, mark, value B, 00, value C and its check byte, value D and its check byte, 4 zeros
    assert record == bytes.fromhex("01020301" "04050600" "1234568F" "000000FF" "00000000")


def test_balance_default(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    assert orvel_card.balance() == BALANCE


# ---- authentication ------------------------------------------------------------------

def test_authentication_derives_the_card_s_session_keys(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_APPLICATION)
    # The key-file selection by hand, checked with the helpers against the
    # simulator's own cryptography.
    challenge = bytes.fromhex("0011223344556677")
    selection = orvel_card.select_key_file(challenge)
    key1 = helpers.triple_des_encryption(selection.card_random, KEY_A, KEY_B)
    key2 = helpers.triple_des_encryption(selection.card_random, KEY_B, KEY_A)
    assert helpers.triple_des_encryption(challenge, key1, key2)[4:] == selection.cryptogram
    keys = orvel_card.authenticate(KEY_A, KEY_B.hex())
    assert len(keys.key1) == len(keys.key2) == 8 and keys.key1 != keys.key2


def test_a_wrong_key_raises_card_error_2(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    orvel_card.select(FILE_APPLICATION)
    with pytest.raises(orvel.CardError) as refused:
        orvel_card.authenticate(KEY_B, KEY_A)
    error = refused.value
    assert (error.function, error.result, error.port) == ("OrvelAuth", 2, orvel_card.port)
    assert error.meaning == "the card's cryptogram does not match these keys"
    assert "OrvelAuth" in str(error) and "returned 2" in str(error)


def test_power_on_and_authenticate(orvel_card: orvel.Card, orvel_sim: SimulatedCard) -> None:
    orvel_card.power_on_and_authenticate(KEY_A, KEY_B)
    with pytest.raises(orvel.CardError) as refused:
        orvel_card.power_on_and_authenticate(KEY_A, KEY_A)
    assert (refused.value.function, refused.value.result) == ("OrvelInfoFile", 3)
    assert "power down" in last_frame_in(orvel_sim)


# ---- system key and key change ------------------------------------------------------

def test_system_key_is_the_serial_number_enciphered(orvel_card: orvel.Card) -> None:
    master = bytes.fromhex("0F1E2D3C4B5A6978")
    derived = orvel_card.system_key(master)
    assert derived.serial == SERIAL
    assert derived.key == helpers.des_encrypt(SERIAL, master)


def test_change_key_then_authenticate_under_the_new_key(orvel_card: orvel.Card) -> None:
    master = "0F1E2D3C4B5A6978"
    system_key = orvel_card.system_key(master).key
    orvel_card.change_key(KEY_A, KEY_B, master)
    orvel_card.power_on_and_authenticate(system_key, system_key)
    with pytest.raises(orvel.CardError):
        orvel_card.power_on_and_authenticate(KEY_A, KEY_B)


def test_threads_sharing_one_card_do_not_mix_their_frames(orvel_card: orvel.Card) -> None:
    orvel_card.power_on()
    failures: list[BaseException] = []

    def reader(offset: int) -> None:
        try:
            for _ in range(40):
                assert orvel_card.read_binary(4, 0x00, offset) == CARD_DATA[offset:offset + 4]
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=reader, args=(offset,)) for offset in (0, 4, 8, 12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert failures == []
