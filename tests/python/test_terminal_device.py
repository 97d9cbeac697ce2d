"""A port mapped to a user's terminal rather than a serial line: the library
refuses it and the package says which terminal it is, by its number whether
or not it opens here, and the program's own terminal by any path."""

from __future__ import annotations

import os
import pty
from typing import Any

import pytest

import orvel
from conftest import BarePty
from orvel._device_diagnosis import diagnose


@pytest.mark.parametrize("device, role", [
    ("/dev/tty", "it stands for the terminal the program runs in"),
    ("/dev/console", "the system console"),
], ids=["dev_tty", "dev_console"])
def test_a_terminal_is_named_by_its_number(device: str, role: str) -> None:
    if not os.path.exists(device):
        pytest.skip(f"{device} is not on this system")
    assert diagnose(device) == f"{device} is a terminal, not a serial line ({role})"


def test_dev_tty_is_refused_with_the_reason(bare_pty: BarePty, lib: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(f"TARVEX_COM{bare_pty.number}", "/dev/tty")
    with pytest.raises(orvel.PortError) as refused:
        orvel.Port(bare_pty.number).open()
    assert refused.value.result == 0
    assert "/dev/tty is a terminal, not a serial line" in str(refused.value)
    assert not lib.IsOpened(bare_pty.number)


def test_the_program_s_own_terminal_is_named_by_its_path() -> None:
    # The child leads a new session whose controlling terminal is the pty.
    report_read, report_write = os.pipe()
    pid, master = pty.fork()
    if pid == 0:
        os.close(report_read)
        try:
            os.write(report_write, diagnose(os.ttyname(0)).encode())
        finally:
            os._exit(0)
    os.close(report_write)
    with os.fdopen(report_read, "rb") as report:
        said = report.read().decode()
    os.waitpid(pid, 0)
    os.close(master)
    assert said.endswith(" is a terminal, not a serial line (the terminal this program runs in)"), said


def test_a_pty_the_program_does_not_run_in_is_no_terminal(bare_pty: BarePty) -> None:
    assert "terminal" not in diagnose(bare_pty.path)
