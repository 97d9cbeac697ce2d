"""Port.read in short slices: Ctrl-C and a close from another thread end a
long read at once, the whole read keeps the library's budget of
500*n + T ms, bytes arriving in pieces are all collected and no more than
asked are taken, and a count the library cannot serve is refused before
anything is allocated or called."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any

import pytest

import orvel
from conftest import BarePty, wait_until
from orvel import _values
from orvel.port import MAX_READ

# Far beyond any bound below: a read that waits for it was not cut short.
LONG_T_MS = 60_000
CUT_SHORT_S = 3.0


def test_ctrl_c_ends_a_long_read_at_once(bare_pty: BarePty) -> None:
    script = (
        "import orvel, sys\n"
        f"port = orvel.Port({bare_pty.number}, timeout_ms={LONG_T_MS}).open()\n"
        "print('reading', flush=True)\n"
        "try:\n"
        "    port.read(20)\n"
        "except KeyboardInterrupt:\n"
        "    sys.exit(3)\n"
        "sys.exit(1)\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout is not None and child.stdout.readline() == "reading\n"
        time.sleep(0.3)  # into the read; a signal before it would end it just the same
        child.send_signal(signal.SIGINT)
        start = time.monotonic()
        returncode = child.wait(timeout=CUT_SHORT_S)
        assert time.monotonic() - start < CUT_SHORT_S
        assert returncode == 3  # KeyboardInterrupt came out of read
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_a_close_from_another_thread_ends_a_long_read(bare_pty: BarePty, lib: Any) -> None:
    port = orvel.Port(bare_pty.number, timeout_ms=LONG_T_MS).open()
    outcome: list[BaseException] = []

    def read() -> None:
        try:
            port.read(1)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome.append(error)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(0.3)
    closer = threading.Thread(target=port.close, daemon=True)
    closer.start()
    reader.join(CUT_SHORT_S)
    closer.join(CUT_SHORT_S)
    assert not reader.is_alive() and not closer.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], orvel.PortNotOpenError)
    assert not lib.IsOpened(bare_pty.number)


def test_a_line_that_hangs_up_ends_a_long_read() -> None:
    pty = BarePty()
    hang_up = threading.Timer(0.3, os.close, (pty.master,))
    try:
        with orvel.Port(pty.number, timeout_ms=LONG_T_MS) as port:
            hang_up.start()
            start = time.monotonic()
            with pytest.raises(orvel.PortError) as failed:
                port.read(1)
            assert time.monotonic() - start < CUT_SHORT_S
            assert not isinstance(failed.value, orvel.PortNotOpenError)  # open, but the device is gone
            assert "no longer answers" in str(failed.value)
    finally:
        if hang_up.is_alive() or hang_up.finished.is_set():
            hang_up.join()
            pty.master = os.open(os.devnull, os.O_RDONLY)  # the timer closed the master
        pty.close()


@pytest.mark.parametrize("timeout_ms, count, budget_s", [
    (300, 1, 0.8),
    (0, 3, 1.5),
])
def test_a_read_on_a_silent_line_keeps_its_whole_budget(timeout_ms: int, count: int, budget_s: float,
                                                         bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=timeout_ms) as port:
        start = time.monotonic()
        with pytest.raises(orvel.PortError) as failed:
            port.read(count)
        took = time.monotonic() - start
        assert not isinstance(failed.value, orvel.PortNotOpenError)
        assert failed.value.function == "COM_Read"
        assert budget_s - 0.05 <= took < budget_s + CUT_SHORT_S


def test_bytes_arriving_in_pieces_are_all_collected(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=0) as port:
        bare_pty.send(b"ab")
        later = threading.Timer(0.3, bare_pty.send, (b"cd",))
        later.start()
        try:
            assert port.read(4) == b"abcd"  # within 500*4 ms
        finally:
            later.join()


def test_a_read_takes_no_more_than_it_asks(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=0) as port:
        bare_pty.send(b"12345")
        assert wait_until(lambda: port.in_waiting == 5)
        assert port.read(3) == b"123"
        assert port.in_waiting == 2
        assert port.read(2) == b"45"


@pytest.fixture
def small_allocations_only(monkeypatch: pytest.MonkeyPatch) -> None:
    """Fails a test whose call would allocate a buffer for more than a few
    slices' worth of bytes (before allocating it)."""
    real = _values.out_buffer

    def bounded(size: int) -> Any:
        assert size <= 1 << 20, f"a buffer of {size} bytes was asked for"
        return real(size)

    monkeypatch.setattr(_values, "out_buffer", bounded)


@pytest.mark.parametrize("count, error", [
    (-1, ValueError),
    (MAX_READ + 1, ValueError),
    (2**31, ValueError),
    (2**32, ValueError),
    (1.0, TypeError),
])
def test_a_count_the_library_cannot_serve_is_refused_before_anything(
        count: Any, error: type[Exception], bare_pty: BarePty, small_allocations_only: None,
        no_native_calls: list[str]) -> None:
    port = orvel.Port(bare_pty.number)
    with pytest.raises(error):
        port.read(count)
    assert no_native_calls == []
