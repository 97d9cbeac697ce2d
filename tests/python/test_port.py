"""orvel.Port on a bare pseudo-terminal: opening and closing as a context
manager, refused opens explained, settings refused before any call, and
the transfer, queue, event and acknowledgement methods."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import orvel
from conftest import BarePty, wait_until


def test_the_context_manager_opens_and_closes(bare_pty: BarePty, lib: Any) -> None:
    with orvel.Port(bare_pty.number, baud=115200, timeout_ms=100) as port:
        assert port.is_open and lib.IsOpened(bare_pty.number)
        assert port.handle is not None
        assert port.device == bare_pty.path
    assert not lib.IsOpened(bare_pty.number)
    assert port.handle is None


def test_leaving_the_block_by_an_exception_closes(bare_pty: BarePty, lib: Any) -> None:
    with pytest.raises(RuntimeError):
        with orvel.Port(bare_pty.number):
            raise RuntimeError("inside")
    assert not lib.IsOpened(bare_pty.number)


def test_a_forgotten_port_is_closed_when_collected(bare_pty: BarePty, lib: Any) -> None:
    orvel.Port(bare_pty.number).open()
    gc.collect()
    assert not lib.IsOpened(bare_pty.number)


@pytest.mark.parametrize("name, device, settings, result, message", [
    ("missing_device", "/nonexistent/tty", {}, 0, "returned 0): /nonexistent/tty does not exist"),
    ("regular_file", "regular-file", {}, 0, "file is a regular file, not a serial device"),
    ("directory", "directory", {}, 0, "is a directory, not a serial device"),
    ("fifo", "fifo", {}, 0, "is a FIFO (named pipe), not a serial device"),
    ("not_a_tty", "/dev/null", {}, 0, "/dev/null is a character device but not a serial line"),
    ("parity_on_a_pty", "pty", {"parity": "E"}, -1, "refused the line settings"),
    ("seven_bits_on_a_pty", "pty", {"data_bits": 7}, -1, "refused the line settings"),
], ids=lambda v: v if isinstance(v, str) and "/" not in v and " " not in v else None)
def test_a_refused_open_says_why(name: str, device: str, settings: dict[str, Any], result: int, message: str,
                                 bare_pty: BarePty, tmp_path: Path, lib: Any,
                                 monkeypatch: pytest.MonkeyPatch) -> None:
    if device == "regular-file":
        (tmp_path / "file").write_bytes(b"")
        device = str(tmp_path / "file")
    elif device == "directory":
        device = str(tmp_path)
    elif device == "fifo":
        os.mkfifo(tmp_path / "fifo")
        device = str(tmp_path / "fifo")
    if device != "pty":
        monkeypatch.setenv(f"TARVEX_COM{bare_pty.number}", device)
    with pytest.raises(orvel.PortError) as refused:
        orvel.Port(bare_pty.number, **settings).open()
    error = refused.value
    assert (error.function, error.result, error.port) == ("COM_Open", result, bare_pty.number)
    assert message in str(error)
    if name == "missing_device":
        # Mapped already: the device is what to look for, not the mapping.
        assert "check its cable" in str(error) and "`orvel ports`" in str(error)
        assert f"TARVEX_COM{bare_pty.number}=" not in str(error)
    else:
        assert f"TARVEX_COM{bare_pty.number}=" in str(error)
    assert not lib.IsOpened(bare_pty.number)  # nothing held after a refusal


def test_a_port_held_by_another_process_names_it(bare_pty: BarePty, lib: Any) -> None:
    holder = subprocess.Popen(
        [sys.executable, "-c", "import orvel, sys, time\n"
         f"port = orvel.Port({bare_pty.number}).open()\n"
         "print('open', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout is not None and holder.stdout.readline() == "open\n"
        with pytest.raises(orvel.PortError) as refused:
            orvel.Port(bare_pty.number).open()
        assert refused.value.result == 0
        assert f"is in use by another process (PID {holder.pid} python" in str(refused.value)
        assert not lib.IsOpened(bare_pty.number)
    finally:
        holder.communicate("")
    assert holder.returncode == 0


def test_an_unmapped_com0_names_no_device(monkeypatch: pytest.MonkeyPatch, lib: Any) -> None:
    monkeypatch.delenv("TARVEX_COM0", raising=False)
    if lib.IsOpened(0):
        pytest.skip("COM0 is open in this process")
    with pytest.raises(orvel.PortError, match="no device is mapped to it"):
        orvel.Port(0).open()


def test_a_second_open_of_the_same_number_is_refused_and_the_first_stays(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number) as first:
        with pytest.raises(orvel.PortError) as refused:
            orvel.Port(bare_pty.number).open()
        assert refused.value.result == -99
        assert "already open" in str(refused.value)
        assert first.is_open
        first.write(b"still")
        assert bare_pty.received() == b"still"


@pytest.mark.parametrize("settings, error", [
    ({"number": 201}, ValueError),
    ({"number": -1}, ValueError),
    ({"number": "3"}, TypeError),
    ({"number": 3, "baud": 128000}, ValueError),
    ({"number": 3, "baud": 9600.0}, TypeError),
    ({"number": 3, "data_bits": 9}, ValueError),
    ({"number": 3, "parity": "X"}, ValueError),
    ({"number": 3, "parity": "NE"}, ValueError),
    ({"number": 3, "stop_bits": 3}, ValueError),
    ({"number": 3, "stop_bits": True}, ValueError),
    ({"number": 3, "timeout_ms": -1}, ValueError),
    ({"number": 3, "timeout_ms": 2**31}, ValueError),
])
def test_settings_outside_the_library_s_range_are_refused_before_any_call(
        settings: dict[str, Any], error: type[Exception], no_native_calls: list[str]) -> None:
    with pytest.raises(error):
        orvel.Port(**settings)
    assert no_native_calls == []


def test_write_and_read(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=100) as port:
        port.write(b"\x00hello\x03")
        assert bare_pty.received() == b"\x00hello\x03"
        bare_pty.send(b"abc")
        assert wait_until(lambda: port.in_waiting == 3)
        assert port.read(3) == b"abc"
        assert port.read(0) == b""
        assert port.out_waiting == 0


def test_a_short_read_raises_and_takes_no_less_than_its_time_out(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=0) as port:
        bare_pty.send(b"ab")
        start = time.monotonic()
        with pytest.raises(orvel.PortError) as failed:
            port.read(3)
        # 2 bytes came at once; the third was waited for (at most 500*3 + 0 ms).
        assert time.monotonic() - start >= 0.4
        assert failed.value.function == "COM_Read"
        assert port.in_waiting == 0  # the two bytes were taken


def test_clear_input_discards_what_waits(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number) as port:
        bare_pty.send(b"stale")
        assert wait_until(lambda: port.in_waiting == 5)
        port.clear_input()
        assert port.in_waiting == 0
        port.clear_output()
        port.clear_errors()


def test_queue_calls_on_a_closed_port_raise(bare_pty: BarePty) -> None:
    port = orvel.Port(bare_pty.number)
    for call in (port.clear_input, port.clear_output, port.clear_errors, lambda: port.read(1),
                 lambda: port.write(b"x")):
        with pytest.raises(orvel.PortError):
            call()
    assert port.in_waiting == 0
    assert bare_pty.received(wait_s=0.1) == b""


@pytest.mark.parametrize("answers, acknowledged, resends", [
    (b"\x06", True, 0),
    (b"\x15\x06", True, 1),
    (b"\x15\x15\x15", False, 3),
    (b"", False, 0),
])
def test_ack_check(answers: bytes, acknowledged: bool, resends: int, bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=0) as port:
        bare_pty.send(answers)
        assert wait_until(lambda: port.in_waiting == len(answers))
        assert port.ack_check(b"MSG") is acknowledged
        assert bare_pty.received(wait_s=0.2) == b"MSG" * resends


def test_wait_rx_event_returns_when_a_character_arrives(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number) as port:
        outcome: list[bool] = []
        waiter = threading.Thread(target=lambda: outcome.append(port.wait_rx_event()), daemon=True)
        waiter.start()
        time.sleep(0.1)
        bare_pty.send(b"x")
        waiter.join(timeout=10)
        assert outcome == [True]


def test_configure_applies_or_reports_a_refusal_keeping_the_port_open(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, baud=9600) as port:
        port.configure(baud=115200, timeout_ms=20)
        with pytest.raises(orvel.PortError) as refused:
            port.configure(parity="O")
        assert refused.value.result == -1
        assert port.is_open
        port.write(b"ok")
        assert bare_pty.received() == b"ok"
        with pytest.raises(ValueError):
            port.configure(baud=1234)


def test_debug_flag_and_line_state_record(bare_pty: BarePty) -> None:
    port = orvel.Port(bare_pty.number)
    port.debug = True
    assert port.debug
    port.debug = False
    assert not port.debug
    port.reset_line_state()
    with port:
        pass


def test_card_commands_on_a_port_that_is_not_open_raise_and_send_nothing(bare_pty: BarePty) -> None:
    card = orvel.Card(bare_pty.number)
    calls: list[Callable[[], Any]] = [card.power_on, lambda: card.read_binary(8), card.receive_frame,
                                      lambda: card.send_frame(b"\x60\x02\x4d\x00")]
    for call in calls:
        with pytest.raises(orvel.PortError, match=f"COM{bare_pty.number} is not open"):
            call()
    assert bare_pty.received(wait_s=0.1) == b""


def test_a_card_keeps_its_port_open(bare_pty: BarePty, lib: Any) -> None:
    card = orvel.Card(orvel.Port(bare_pty.number).open())  # no other reference to the Port
    gc.collect()
    assert lib.IsOpened(bare_pty.number)
    del card
    gc.collect()
    assert not lib.IsOpened(bare_pty.number)
