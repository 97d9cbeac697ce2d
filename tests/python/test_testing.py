"""orvel.testing: faults written as the simulator reads them, free port
numbers, card options, and no simulator left behind."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvel
from card_values import BALANCE, KEY_A, KEY_B
from conftest import wait_until
from orvel.testing import Fault, FaultRule, SimulatedCard, SimulatorError


@pytest.mark.parametrize("rule, spec", [
    (Fault.no_reply(), "no-reply@next"),
    (Fault.no_reply().at(3), "no-reply@3"),
    (Fault.stall(1300), "stall:1300:4@next"),
    (Fault.stall_twice(800, 2, 9).at(1), "stall-twice:800:2:9@1"),
    (Fault.cut(), "cut@next"),
    (Fault.cut(0), "cut:0@next"),
    (Fault.reader_status(0xE7), "status:E7@next"),
    (Fault.wrong_mac().on(cla=0x04, ins=0xD6, times=2), "wrong-mac@cla=04,ins=D6,times=2"),
    (Fault.corrupt(), "corrupt:6@next"),
    (Fault.corrupt(3, "G").on(reader_command=0xDB), "corrupt:3:G@cmd=DB,times=1"),
    (Fault.late(2500).on(ins=0x34), "late:2500@ins=34,times=1"),
])
def test_faults_are_written_as_the_simulator_reads_them(rule: Fault | FaultRule, spec: str,
                                                        orvel_sim: SimulatedCard) -> None:
    written = rule if isinstance(rule, FaultRule) else FaultRule(rule, "next")
    assert written.spec == spec
    orvel_sim.inject(rule)  # the simulator parses it (it refuses what it cannot)


@pytest.mark.parametrize("make", [
    lambda: Fault.stall(-1), lambda: Fault.late(600_001), lambda: Fault.reader_status(256),
    lambda: Fault.cut(-5), lambda: Fault.corrupt(6, "ab"), lambda: Fault.no_reply().at(0),
    lambda: Fault.no_reply().on(ins=0x100), lambda: Fault.no_reply().on(times=0),
])
def test_malformed_faults_are_refused_here(make: object) -> None:
    with pytest.raises(ValueError):
        make()  # type: ignore[operator]


def test_the_simulator_s_refusal_is_reported(orvel_sim: SimulatedCard) -> None:
    with pytest.raises(SimulatorError, match="unknown fault 'explode'"):
        orvel_sim.inject(FaultRule(Fault("explode"), "next"))
    orvel_sim.clear_faults()


def test_two_simulators_get_their_own_numbers_and_leave_no_mapping(lib: object) -> None:
    with SimulatedCard(serial="0000000000000001") as first, SimulatedCard(serial="0000000000000002") as second:
        assert first.port_number != second.port_number
        for sim, last in ((first, 1), (second, 2)):
            assert os.environ[f"TARVEX_COM{sim.port_number}"] == sim.device
            with sim.open_port() as port:
                card = orvel.Card(port)
                card.power_on()
                assert card.serial_number()[-1] == last
        numbers = (first.port_number, second.port_number)
    for number in numbers:
        assert f"TARVEX_COM{number}" not in os.environ
    assert first.returncode == 0 and second.returncode == 0
    with pytest.raises(SimulatorError):
        first.port_number


def test_a_chosen_port_number_and_its_clash() -> None:
    with SimulatedCard(port=150) as sim:
        assert sim.port_number == 150
        with pytest.raises(SimulatorError, match="COM150 is in use"):
            SimulatedCard(port=150).start()


@pytest.mark.orvel_sim(key_a="A0A1A2A3A4A5A6A7", key_b=bytes(range(0xB0, 0xB8)), balance=77, seed=5)
def test_card_options_reach_the_card(orvel_card: orvel.Card) -> None:
    orvel_card.power_on_and_authenticate("A0A1A2A3A4A5A6A7", bytes(range(0xB0, 0xB8)))
    assert orvel_card.balance() == 77
    with pytest.raises(orvel.CardError):
        orvel_card.power_on_and_authenticate(KEY_A, KEY_B)


@pytest.mark.orvel_sim(faults=[Fault.no_reply().on(ins=0x32)])
def test_marker_faults_are_in_place_before_the_first_frame(orvel_sim: SimulatedCard) -> None:
    with orvel_sim.open_port(timeout_ms=50) as port:
        card = orvel.Card(port)
        card.power_on()
        with pytest.raises(orvel.CardError) as failed:
            card.balance()
        assert failed.value.result == 2
        card.power_on()  # the failed read powered the card off
        assert card.balance() == BALANCE  # the fault applied once


@pytest.mark.parametrize("program, message", [
    ("/nonexistent/orvel-sim", "could not start /nonexistent/orvel-sim"),
    ("/bin/true", "did not name its pseudo-terminal"),
])
def test_a_simulator_that_does_not_start_is_reported(program: str, message: str) -> None:
    with pytest.raises(SimulatorError, match=message):
        SimulatedCard(program=program).start()


def test_a_missing_program_names_where_it_was_looked_for(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVEL_SIM", "/nowhere/orvel-sim")
    with pytest.raises(SimulatorError, match="orvel-sim not found; looked in: /nowhere/orvel-sim"):
        SimulatedCard().start()


def _stopped(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return state in ("Z", "X")  # an orphan its new parent has not reaped yet


def test_a_killed_test_process_leaves_no_simulator(tmp_path: Path) -> None:
    script = textwrap.dedent("""
        import os, signal, sys
        from orvel.testing import SimulatedCard
        sim = SimulatedCard().start()
        print(sim.pid, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert result.returncode == -9, result.stderr
    pid = int(result.stdout.split()[0])
    assert wait_until(lambda: _stopped(pid), timeout_s=20)
