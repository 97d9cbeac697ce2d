"""Error paths: line faults from the simulator turn into CardError with the
C function's result code, and lengths or values outside a command's limits
are refused before anything reaches the line."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest

import orvel
from card_values import FILE_APPLICATION, FILE_FREE, KEY_A, KEY_B, MAC_A, MAC_B
from conftest import BarePty
from orvel.testing import Fault, FaultRule, SimulatedCard

# T = 50 ms: a failed one-byte read lasts 550 ms, a missing reply two of them.
FAST = {"timeout_ms": 50, "baud": 115200}


@pytest.fixture
def line(orvel_sim: SimulatedCard) -> Iterator[tuple[SimulatedCard, orvel.Card]]:
    with orvel_sim.open_port(**FAST) as port:
        card = orvel.Card(port)
        card.power_on()
        yield orvel_sim, card


@dataclass
class FaultCase:
    name: str
    fault: Fault | FaultRule
    command: Callable[[orvel.Card], Any]
    function: str
    result: int
    powered_off: bool  # the command powered the card down after the failure


FAULT_CASES = [
    FaultCase("power_up_no_reply", Fault.no_reply(), lambda c: c.power_on(), "Gcr400PowerOn", 2, False),
    FaultCase("power_up_status_e7", Fault.reader_status(0xE7), lambda c: c.power_on(), "Gcr400PowerOn", 3, False),
    FaultCase("read_refused_status", Fault.reader_status(0x6F), lambda c: c.read_binary(8), "OrvelRdBin", 2, False),
    FaultCase("read_cut_reply", Fault.cut(10), lambda c: c.read_binary(8), "OrvelRdBin", 2, False),
    FaultCase("read_stalls_twice", Fault.stall_twice(700), lambda c: c.read_binary(8), "OrvelRdBin", 2, False),
    FaultCase("balance_no_reply", Fault.no_reply(), lambda c: c.balance(), "OrvelRdBal", 2, True),
    FaultCase("balance_follow_up_no_reply", Fault.no_reply().on(reader_command=0xDB, ins=0xC0),
              lambda c: c.balance(), "OrvelRdBal", 4, False),
    FaultCase("debit_no_reply", Fault.no_reply().on(ins=0x34), lambda c: c.debit(5), "OrvelDebit", 2, True),
    FaultCase("mac_write_wrong_response_mac", Fault.wrong_mac().on(cla=0x04, ins=0xD6),
              lambda c: (c.select(FILE_FREE), c.update_binary(b"x", mac_keys=(MAC_A, MAC_B))), "OrvelUpdBin", 5,
              False),
    FaultCase("select_follow_up_refused", Fault.reader_status(0xF1).on(reader_command=0xDB),
              lambda c: c.select(FILE_APPLICATION), "OrvelSelFil", 4, False),
]


@pytest.mark.parametrize("case", FAULT_CASES, ids=lambda c: c.name)
def test_a_line_fault_raises_card_error_with_the_result(case: FaultCase,
                                                        line: tuple[SimulatedCard, orvel.Card]) -> None:
    sim, card = line
    sim.inject(case.fault)
    with pytest.raises(orvel.CardError) as failed:
        case.command(card)
    error = failed.value
    assert (error.function, error.result) == (case.function, case.result)
    assert error.meaning == orvel._meanings.meaning(case.function, case.result)
    assert ("power down" in sim.frames_in()[-1]) is case.powered_off


def test_a_single_stall_is_survived(line: tuple[SimulatedCard, orvel.Card]) -> None:
    sim, card = line
    sim.inject(Fault.stall(700))
    assert len(card.read_binary(8)) == 8


def test_faults_given_at_start() -> None:
    with SimulatedCard(faults=[Fault.no_reply().at(2)]) as sim, sim.open_port(**FAST) as port:
        card = orvel.Card(port)
        card.power_on()  # exchange 1
        with pytest.raises(orvel.CardError) as failed:
            card.serial_number()  # exchange 2
        assert failed.value.result == 2
        assert len(card.serial_number()) == 8


# ---- refused before anything is sent ------------------------------------------------

REFUSED = [
    ("update_binary_119", lambda c: c.update_binary(bytes(119)), ValueError),
    ("update_binary_mac_116", lambda c: c.update_binary(bytes(116), mac_keys=(MAC_A, MAC_B)), ValueError),
    ("update_binary_cla_04_without_keys", lambda c: c.update_binary(b"x", cla=0x04), ValueError),
    ("write_binary_119", lambda c: c.write_binary(bytes(119)), ValueError),
    ("update_binary_purse_119", lambda c: c.update_binary_purse(bytes(119)), ValueError),
    ("write_binary_purse_119", lambda c: c.write_binary_purse(bytes(119)), ValueError),
    ("write_ef_key_15", lambda c: c.write_ef_key(bytes(15), 0x81, 0x00), ValueError),
    ("read_binary_122", lambda c: c.read_binary(122), ValueError),
    ("read_record_negative", lambda c: c.read_record(-1), ValueError),
    ("send_frame_empty", lambda c: c.send_frame(b""), ValueError),
    ("send_frame_127", lambda c: c.send_frame(bytes(127)), ValueError),
    ("set_status_7", lambda c: c.set_status(bytes(7)), ValueError),
    ("create_initial_longer_than_size", lambda c: c.create_file(0x10, 2, mac_keys=(MAC_A, MAC_B), initial=b"abc"),
     ValueError),
    ("create_initial_over_16", lambda c: c.create_file(0x10, 17, mac_keys=(MAC_A, MAC_B), initial=bytes(17)),
     ValueError),
    ("credit_over_24_bits", lambda c: c.credit(2**24), ValueError),
    ("credit_two_bytes", lambda c: c.credit(b"\x01\x02"), ValueError),
    ("debit_negative", lambda c: c.debit(-1), ValueError),
    ("purse_value_4_bytes", lambda c: c.update_purse_value(5, 5, bytes(4), 0, 0, 0), ValueError),
    ("select_key_file_7", lambda c: c.select_key_file(bytes(7)), ValueError),
    ("select_file_id_17_bits", lambda c: c.select(0x10000), ValueError),
    ("get_info_p2_256", lambda c: c.get_info(256), ValueError),
    ("cla_as_bytes", lambda c: c.read_binary(8, cla=b"\x00"), TypeError),
    ("data_as_str", lambda c: c.update_binary("text"), TypeError),
    ("auth_key_7", lambda c: c.authenticate(KEY_A[:7], KEY_B), ValueError),
]


@pytest.mark.parametrize("name, call, error", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_anything_reaches_a_bare_line(name: str, call: Callable[[orvel.Card], Any],
                                                     error: type[Exception], bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number) as port:
        with pytest.raises(error):
            call(orvel.Card(port))
        assert bare_pty.received(wait_s=0.1) == b""


def test_refused_lengths_send_no_frame_to_the_simulator(line: tuple[SimulatedCard, orvel.Card]) -> None:
    sim, card = line
    before = sim.exchanges()
    for name, call, error in REFUSED:
        with pytest.raises(error):
            call(card)
    assert sim.exchanges() == before
    # The C function itself, given 119 bytes, would answer 1 and still send the
    # power-down: the package never lets it get that far.
    assert "power down" not in sim.frames_in()[-1]
