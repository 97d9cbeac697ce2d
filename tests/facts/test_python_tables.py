"""The Python package's copies of the C++ facts, held equal: the baud rates,
the port numbers and the device each names, the card-information lengths,
the result meanings and the sentences of the port diagnosis. The C++ side
is printed by facts_dump (FACTS_DUMP), a program built from the same tables
the libraries, the tool and the driver use."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

from orvel import _meanings, card, port

DUMP = os.environ.get("FACTS_DUMP", "")


def _dump(*args: str, env: dict[str, str] | None = None) -> str:
    if not DUMP:
        pytest.skip("FACTS_DUMP is not set: run this through ctest (facts.python_tables)")
    return subprocess.run([DUMP, *args], check=True, capture_output=True, text=True, env=env, timeout=60).stdout


@pytest.fixture(scope="module")
def tables() -> dict[str, object]:
    return json.loads(_dump("tables"))


def test_baud_rates(tables: dict[str, object]) -> None:
    assert port.BAUD_RATES == tuple(tables["baud_rates"])  # type: ignore[arg-type]


def test_port_numbers(tables: dict[str, object]) -> None:
    low, high = tables["port_numbers"]  # type: ignore[misc]
    assert port.PORT_NUMBERS == range(low, high + 1)


def test_card_information_lengths(tables: dict[str, object]) -> None:
    expected = {int(p2): length for p2, length in tables["info_lengths"].items()}  # type: ignore[attr-defined]
    assert card.INFO_LENGTHS == expected


def test_result_meanings(tables: dict[str, object]) -> None:
    expected = {name: {int(code): text for code, text in codes.items()}
                for name, codes in tables["meanings"].items()}  # type: ignore[attr-defined]
    actual = {name: dict(codes) for name, codes in _meanings.MEANINGS.items()}
    assert actual.keys() == expected.keys()
    for name in expected:
        assert actual[name] == expected[name], name


def test_windows_device_name(tables: dict[str, object], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(sys, "platform", "win32")
    assert port.device_for(3) == tables["windows_device"]


# (what TARVEX_COM<n> variables hold, the port numbers to name)
DEVICE_CASES = {
    "defaults": ({}, [0, 1, 2, 12, 200]),
    "mapped": ({"TARVEX_COM3": "/dev/ttyUSB0", "TARVEX_COM0": "/dev/pts/9"}, [0, 3, 4]),
    "empty_is_unset": ({"TARVEX_COM5": ""}, [5]),
}


@pytest.mark.parametrize("variables,numbers", DEVICE_CASES.values(), ids=DEVICE_CASES.keys())
def test_device_rule(variables: dict[str, str], numbers: list[int], monkeypatch: pytest.MonkeyPatch) -> None:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEX_COM")}
    env.update(variables)
    expected = json.loads(_dump("devices", *map(str, numbers), env=env))
    for name in [k for k in os.environ if k.startswith("TARVEX_COM")]:
        monkeypatch.delenv(name)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    assert [port.device_for(n) for n in numbers] == expected


# ---- the port diagnosis ---------------------------------------------------------


def _held_pty() -> Iterator[str]:
    """A pseudo-terminal that another process holds with an exclusive lock,
    as a program using the serial library would."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys\n"
         f"fd = os.open({path!r}, os.O_RDWR | os.O_NOCTTY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout is not None and holder.stdout.readline().strip() == "held"
        yield path
    finally:
        holder.communicate(timeout=60)
        os.close(slave)
        os.close(master)


def _free_pty() -> Iterator[str]:
    master, slave = os.openpty()
    try:
        yield os.ttyname(slave)
    finally:
        os.close(slave)
        os.close(master)


def _given(path: str) -> Iterator[str]:
    yield path


def _made(kind: str, tmp: Path) -> Iterator[str]:
    path = tmp / kind
    if kind == "file":
        path.write_text("x")
    elif kind == "folder":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        server.close()
    yield str(path)


DEVICES = {
    "missing": lambda tmp: _given(str(tmp / "nothing")),
    "missing_folder": lambda tmp: _given(str(tmp / "no" / "ttyUSB0")),
    "regular_file": lambda tmp: _made("file", tmp),
    "directory": lambda tmp: _made("folder", tmp),
    "fifo": lambda tmp: _made("fifo", tmp),
    "socket": lambda tmp: _made("socket", tmp),
    "character_device_not_a_tty": lambda tmp: _given("/dev/null"),
    "terminal_by_number": lambda tmp: _given("/dev/tty"),
    "free_pty": lambda tmp: _free_pty(),
    "pty_held_by_another_process": lambda tmp: _held_pty(),
}


@pytest.mark.parametrize("make", DEVICES.values(), ids=DEVICES.keys())
def test_diagnosis_sentence(make: object, tmp_path: Path) -> None:
    if os.environ.get("FACTS_DIAGNOSIS") != "1":
        pytest.skip("the tool's diagnosis is not built here (no orvel tool)")
    from orvel._device_diagnosis import diagnose

    devices = make(tmp_path)  # type: ignore[operator]
    path = next(devices)
    if not os.path.lexists(path) and path.startswith("/dev/"):
        pytest.skip(f"{path} does not exist on this machine")
    try:
        # A sentence that names who holds a device is a snapshot of /proc:
        # another program of a parallel suite may hold or lock a device for a
        # moment between the two looks. The C++ sentence must equal a Python
        # one taken just before or just after it; a wording that drifted
        # never does.
        for _ in range(5):
            before = diagnose(path)
            native = _dump("diagnose", path).rstrip("\n")
            after = diagnose(path)
            if native in (before, after):
                break
        assert native in (before, after), f"C++: {native!r}; Python: {before!r}, then {after!r}"
    finally:
        devices.close()


# (what TARVEX_COM<n> holds: None unset, "missing" a path that does not
# exist, "file" a regular file) for port 150, which has no hardware here
OPEN_FAILURES = {"default_device": None, "mapped_and_gone": "missing", "mapped_to_a_file": "file"}


@pytest.mark.parametrize("mapping", OPEN_FAILURES.values(), ids=OPEN_FAILURES.keys())
def test_open_failure_hint(mapping: str | None, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """What follows "did not open" in the tool's sentence follows "COM_Open
    returned 0)" in the package's PortError: the diagnosis and the hint."""
    if os.environ.get("FACTS_DIAGNOSIS") != "1":
        pytest.skip("the tool's diagnosis is not built here (no orvel tool)")
    monkeypatch.setattr(sys, "platform", "linux")
    number = 150
    env = {k: v for k, v in os.environ.items() if k != f"TARVEX_COM{number}"}
    monkeypatch.delenv(f"TARVEX_COM{number}", raising=False)
    if mapping is not None:
        device = tmp_path / "ttyUSB9"
        if mapping == "file":
            device.write_text("x")
        env[f"TARVEX_COM{number}"] = str(device)
        monkeypatch.setenv(f"TARVEX_COM{number}", str(device))
    tool = _dump("open-failure", str(number), env=env).rstrip("\n")
    message = str(port._open_failure(number, 0))
    tail = message.split("COM_Open returned 0)", 1)[1]
    assert tool.endswith(tail + "."), (tool, message)
