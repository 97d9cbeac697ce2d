"""The simulated reader and card for tests: ``SimulatedCard`` starts the
``orvel-sim`` program on a fresh pseudo-terminal, maps it to a free COM
number of this process (TARVEX_COM<n>, set before any port opens), takes
the simulator's card options and line faults, and stops it afterwards.

    from orvel.testing import Fault, SimulatedCard

    with SimulatedCard(balance=5000) as sim, sim.open_port() as port:
        card = orvel.Card(port)
        card.power_on()
        sim.inject(Fault.no_reply())          # the next exchange gets no reply
        ...

The pytest fixtures ``orvel_sim``, ``orvel_port`` and ``orvel_card`` come
with the package's pytest plugin (``orvel.pytest_plugin``, loaded by
itself when the package is installed with its metadata; otherwise add
``-p orvel.pytest_plugin`` or ``pytest_plugins = ["orvel.pytest_plugin"]``).

``ReplayedSession`` starts ``orvel-sim --replay RECORD`` instead: a reader
that answers from a spy record, mapped to the record's port number, and
raises ``ReplayDiverged`` when the application parted from the record or
left recorded requests unanswered (fixture ``orvel_replay``).

The program is looked for in ORVEL_SIM (a path), in the install prefix's
program folder, beside the folder the libraries were loaded from
(``<lib>/../bin``), and on PATH.
"""

from __future__ import annotations

import os
import queue
import re
import shutil
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType
from typing import IO, Any, Iterable, TypeVar

from . import _values
from ._library import installed_program_dir, library_dir
from .errors import LibraryNotFoundError, OrvelError
from .port import PORT_NUMBERS, Port, check_port_number

PROGRAM_VARIABLE = "ORVEL_SIM"
PROGRAM_NAME = "orvel-sim"
START_TIMEOUT_S = 10.0
ANSWER_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 5.0


class SimulatorError(OrvelError):
    """The simulator could not be found or started, or refused a command."""


class ReplayDiverged(OrvelError, AssertionError):
    """The application parted from the replayed record, or left some of its
    requests unanswered (orvel-sim --replay ended with status 3).

    ``lines`` holds the simulator's sentences: where the application
    diverged (record position, expected and received frame, decoded) and
    how many recorded requests were answered. An AssertionError, so that a
    test framework counts it as a failure.
    """

    def __init__(self, record: Path, lines: list[str]) -> None:
        self.record = record
        self.lines = lines
        body = "\n".join(f"  {line}" for line in lines) or "  (the simulator said nothing more)"
        super().__init__(f"the replay of {record} diverged:\n{body}")


# ---- faults -----------------------------------------------------------------

@dataclass(frozen=True)
class FaultRule:
    """A fault and the exchanges it applies to, as orvel-sim writes it."""

    fault: Fault
    when: str

    @property
    def spec(self) -> str:
        return f"{self.fault.spec}@{self.when}"


@dataclass(frozen=True)
class Fault:
    """A fault the simulator puts on the line instead of a clean reply.

    ``at(n)`` applies it to exchange n (counted from 1 over the simulator's
    life), ``on(...)`` to the next frames that match, and a Fault given as
    it is to the next exchange.
    """

    spec: str

    @staticmethod
    def no_reply() -> Fault:
        """Nothing is sent back."""
        return Fault("no-reply")

    @staticmethod
    def stall(delay_ms: int, position: int = 4) -> Fault:
        """`position` characters, a pause of delay_ms, then the rest. Make the
        pause longer than the client's one-byte read time-out (500 ms + T)."""
        return Fault(f"stall:{_ms(delay_ms)}:{_position(position)}")

    @staticmethod
    def stall_twice(delay_ms: int, position: int = 4, position2: int = 8) -> Fault:
        """Two such pauses."""
        return Fault(f"stall-twice:{_ms(delay_ms)}:{_position(position)}:{_position(position2)}")

    @staticmethod
    def cut(position: int | None = None) -> Fault:
        """Only the first `position` characters and never a terminator
        (default: everything but the terminator)."""
        return Fault("cut" if position is None else f"cut:{_position(position)}")

    @staticmethod
    def reader_status(status: int) -> Fault:
        """The reply carries this reader status (check character recomputed)."""
        return Fault(f"status:{_values.byte(status, 'status'):02X}")

    @staticmethod
    def wrong_mac() -> Fault:
        """The card's response MAC is off by one bit."""
        return Fault("wrong-mac")

    @staticmethod
    def corrupt(position: int = 6, replacement: str | None = None) -> Fault:
        """Character `position` of the reply becomes `replacement`, or the next
        hex digit. Position 6 is the first character of reply byte 3."""
        if replacement is None:
            return Fault(f"corrupt:{_position(position)}")
        if not (isinstance(replacement, str) and len(replacement) == 1 and "!" <= replacement <= "~"):
            raise ValueError("replacement must be one printable character")
        return Fault(f"corrupt:{_position(position)}:{replacement}")

    @staticmethod
    def late(delay_ms: int) -> Fault:
        """The whole reply goes out after delay_ms."""
        return Fault(f"late:{_ms(delay_ms)}")

    def at(self, exchange: int) -> FaultRule:
        return FaultRule(self, str(_values.integer(exchange, "exchange", 1, 2**63 - 1)))

    def on(self, *, reader_command: int | None = None, cla: int | None = None, ins: int | None = None,
           times: int = 1) -> FaultRule:
        """The next `times` frames with this reader command, CLA and INS (an
        argument left out matches anything)."""
        fields = [f"{name}={_values.byte(value, name):02X}" for name, value in
                  (("cmd", reader_command), ("cla", cla), ("ins", ins)) if value is not None]
        fields.append(f"times={_values.integer(times, 'times', 1, 1_000_000)}")
        return FaultRule(self, ",".join(fields))


def _ms(value: int) -> int:
    return _values.integer(value, "delay_ms", 0, 600_000)


def _position(value: int) -> int:
    return _values.integer(value, "position", 0, 100_000)


# ---- finding the program and a free port number -----------------------------

def program_places() -> list[Path]:
    """Where orvel-sim is looked for, in order (PATH comes last)."""
    places: list[Path] = []
    if os.environ.get(PROGRAM_VARIABLE):
        return [Path(os.environ[PROGRAM_VARIABLE])]
    installed = installed_program_dir()
    if installed is not None:
        places.append(installed / PROGRAM_NAME)
    try:
        libraries = library_dir()
    except LibraryNotFoundError:
        libraries = None
    if libraries is not None:
        places.append(libraries.parent / "bin" / PROGRAM_NAME)
    return places


def find_program() -> Path:
    places = program_places()
    for place in places:
        if place.is_file() and os.access(place, os.X_OK):
            return place
    if not os.environ.get(PROGRAM_VARIABLE):
        on_path = shutil.which(PROGRAM_NAME)
        if on_path:
            return Path(on_path)
    looked = ", ".join(str(p) for p in places) + ("" if os.environ.get(PROGRAM_VARIABLE) else ", PATH")
    raise SimulatorError(f"{PROGRAM_NAME} not found; looked in: {looked}. Set {PROGRAM_VARIABLE} to its path.")


_claimed_lock = threading.Lock()
_claimed: set[int] = set()


def _claim_port(wanted: int | None) -> int:
    """A port number no simulator of this process uses, with no TARVEX_COM<n>
    set and not open; the highest free one unless `wanted` is given."""
    from ._library import native

    lib = native()

    def free(n: int) -> bool:
        return n not in _claimed and not os.environ.get(f"TARVEX_COM{n}") and not lib.IsOpened(n)

    with _claimed_lock:
        if wanted is not None:
            number = check_port_number(wanted)
            if not free(number):
                raise SimulatorError(f"COM{number} is in use in this process (mapped, open or simulated)")
        else:
            number = next((n for n in reversed(PORT_NUMBERS) if free(n)), -1)
            if number < 0:
                raise SimulatorError("no free port number left in this process")
        _claimed.add(number)
        return number


def _release_port(number: int) -> None:
    with _claimed_lock:
        _claimed.discard(number)


# ---- the simulator ------------------------------------------------------------

def _key_option(value: Any, name: str) -> str:
    with _values.Secrets() as secrets:
        return bytes(secrets.key(value, name)).hex().upper()


_Process = TypeVar("_Process", bound="_SimulatorProcess")


class _SimulatorProcess:
    """orvel-sim run as a child, mapped to a COM number of this process while
    it runs: what SimulatedCard and ReplayedSession share."""

    def __init__(self, arguments: list[str], *, port: int | None, claim_before_start: bool,
                 program: str | os.PathLike[str] | None) -> None:
        self._arguments = ["--trace", "--control", *arguments]
        self._wanted_port = None if port is None else check_port_number(port)
        # False: the program picks the number (a replay, the record's port)
        # and it is claimed once named.
        self._claim_before_start = claim_before_start or port is not None
        self._program = Path(program) if program is not None else None
        self._process: subprocess.Popen[str] | None = None
        self._number: int | None = None
        self._device: str | None = None
        self._trace: list[str] = []
        self._stderr: list[str] = []
        self._answers: queue.Queue[str | None] = queue.Queue()
        self._threads: list[threading.Thread] = []
        self._control = threading.Lock()
        self.returncode: int | None = None  # the program's exit status once stopped

    # ---- life

    def start(self: _Process) -> _Process:
        if self._process is not None:
            return self
        program = self._program or find_program()
        number = _claim_port(self._wanted_port) if self._claim_before_start else None
        port_arguments = ["--port", str(number)] if number is not None else []
        try:
            self._process = subprocess.Popen(
                [str(program), *port_arguments, *self._arguments],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, bufsize=1, close_fds=True)
        except OSError as error:
            if number is not None:
                _release_port(number)
            raise SimulatorError(f"could not start {program}: {error}") from error
        self._number = number
        assert self._process.stdout is not None and self._process.stderr is not None
        self._threads = [
            threading.Thread(target=self._read_output, args=(self._process.stdout,), daemon=True),
            threading.Thread(target=self._read_errors, args=(self._process.stderr,), daemon=True),
        ]
        for thread in self._threads:
            thread.start()
        try:
            first = self._answers.get(timeout=START_TIMEOUT_S)
        except queue.Empty:
            first = None
        named = _EXPORT_LINE.fullmatch(first or "")
        if named is None or (number is not None and int(named["number"]) != number):
            self.stop()
            raise SimulatorError(f"{program} did not name its pseudo-terminal (first line {first!r}; "
                                 f"its errors: {self.errors().strip() or 'none'})")
        if number is None:
            try:
                self._number = _claim_port(int(named["number"]))
            except SimulatorError:
                self.stop()
                raise
        self._device = named["device"]
        os.environ[f"TARVEX_COM{self._number}"] = self._device
        return self

    def stop(self) -> None:
        """Stops the simulator (it also stops by itself when this process ends)
        and unmaps its port number."""
        process, self._process = self._process, None
        if process is None:
            return
        if self._number is not None:
            if self._device is not None and os.environ.get(f"TARVEX_COM{self._number}") == self._device:
                del os.environ[f"TARVEX_COM{self._number}"]
            _release_port(self._number)
        try:
            assert process.stdin is not None
            process.stdin.close()  # the end of input stops it
        except OSError:
            pass
        try:
            process.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        for thread in self._threads:
            thread.join(timeout=STOP_TIMEOUT_S)
        self.returncode = process.returncode

    def __enter__(self: _Process) -> _Process:
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<orvel.testing.{type(self).__name__} COM{self._number} {self._device or 'not started'}>"

    # ---- where it is

    @property
    def port_number(self) -> int:
        """The COM number mapped to the simulator while it runs."""
        if self._number is None or self._process is None:
            raise SimulatorError("the simulator is not running")
        return self._number

    @property
    def pid(self) -> int:
        """The simulator's process id."""
        if self._process is None:
            raise SimulatorError("the simulator is not running")
        return self._process.pid

    @property
    def device(self) -> str:
        """The pseudo-terminal the simulator serves."""
        if self._device is None or self._process is None:
            raise SimulatorError("the simulator is not running")
        return self._device

    def open_port(self, **settings: Any) -> Port:
        """A Port on the simulator's COM number (not yet open; use it in a
        ``with`` block). Takes Port's keyword arguments."""
        return Port(self.port_number, **settings)

    # ---- what it saw

    def exchanges(self) -> int:
        """Frames the simulator has received so far. Its answer comes after the
        trace of every frame answered before, so trace() is complete then."""
        answer = self._command("exchanges")
        return int(answer.split()[1])

    def trace(self) -> list[str]:
        """The decoded trace so far, one line per frame in ("#N in ...") and
        reply out ("#N out ..."), and the simulator's notes between them."""
        self.exchanges()
        return list(self._trace)

    def frames_in(self) -> list[str]:
        """The trace lines of the frames received."""
        return [line for line in self.trace() if line.split(maxsplit=2)[1:2] == ["in"]]

    def errors(self) -> str:
        """What the simulator wrote to its standard error."""
        return "".join(self._stderr)

    def _command(self, line: str) -> str:
        with self._control:
            process = self._process
            if process is None or process.stdin is None:
                raise SimulatorError("the simulator is not running")
            try:
                process.stdin.write(line + "\n")
                process.stdin.flush()
            except OSError as error:
                raise SimulatorError(f"the simulator is gone: {error}; {self.errors().strip()}") from error
            try:
                answer = self._answers.get(timeout=ANSWER_TIMEOUT_S)
            except queue.Empty:
                answer = None
            if answer is None:
                raise SimulatorError(f"no answer from the simulator to {line!r}")
            if answer.startswith("error"):
                raise SimulatorError(f"the simulator refused {line!r}: {answer}")
            return answer

    def _read_output(self, stream: IO[str]) -> None:
        for raw in stream:
            line = raw.rstrip("\n")
            if line.startswith(_TRACE_STARTS):
                self._trace.append(line)
            else:
                self._answers.put(line)
        self._answers.put(None)

    def _read_errors(self, stream: IO[str]) -> None:
        for line in stream:
            self._stderr.append(line)


# The simulator's first line: the variable that maps its port number.
_EXPORT_LINE = re.compile(r"TARVEX_COM(?P<number>[0-9]+)=(?P<device>.+)")
# Trace lines: frames ("#N in", "#N out") and the replay's notes on them;
# every other line answers a control command.
_TRACE_STARTS = ("#", "replay ")


class SimulatedCard(_SimulatorProcess):
    """orvel-sim with a card in it, mapped to a free COM number of this
    process while it runs.

    Card options (each optional; the simulator's defaults otherwise):
    serial, key_a, key_b, mac_key_a, mac_key_b, code_key (8 bytes or 16
    hex characters), balance (0 to 16777215), seed (repeatable card
    randoms), baud (pace replies at that line rate; 0 means unpaced).
    faults: Fault or FaultRule values put in place before the first frame.
    port: a port number to use instead of a free one.
    """

    def __init__(self, *, serial: _values.Key | None = None, key_a: _values.Key | None = None,
                 key_b: _values.Key | None = None, mac_key_a: _values.Key | None = None,
                 mac_key_b: _values.Key | None = None, code_key: _values.Key | None = None,
                 balance: int | None = None, seed: int | None = None, baud: int = 0,
                 faults: Iterable[Fault | FaultRule] = (), port: int | None = None,
                 program: str | os.PathLike[str] | None = None) -> None:
        arguments: list[str] = []
        for option, value in (("--serial", serial), ("--key-a", key_a), ("--key-b", key_b),
                              ("--mac-key-a", mac_key_a), ("--mac-key-b", mac_key_b), ("--code-key", code_key)):
            if value is not None:
                arguments += [option, _key_option(value, option.lstrip("-").replace("-", "_"))]
        if balance is not None:
            arguments += ["--balance", str(_values.integer(balance, "balance", 0, 0xFFFFFF))]
        if seed is not None:
            arguments += ["--seed", str(_values.integer(seed, "seed", 0, 2**64 - 1))]
        arguments += ["--baud", str(_values.integer(baud, "baud", 0, 4_000_000))]
        for fault in faults:
            arguments += ["--fault", _rule(fault).spec]
        super().__init__(arguments, port=port, claim_before_start=True, program=program)

    # ---- control

    def inject(self, fault: Fault | FaultRule) -> None:
        """Puts a fault in place: a Fault alone applies to the next exchange."""
        self._command(f"fault {_rule(fault).spec}")

    def clear_faults(self) -> None:
        """Drops every fault not yet applied."""
        self._command("clear-faults")


DIVERGENCE_MODES = ("stop", "model", "next")
EXIT_DIVERGED = 3  # orvel-sim --replay: the application parted from the record or left some of it


_Replay = TypeVar("_Replay", bound="ReplayedSession")


class ReplayedSession(_SimulatorProcess):
    """``orvel-sim --replay RECORD``: a reader that answers the application
    from a spy record, as the reader and card answered that day, mapped to
    the record's port number (or the one given) while it runs.

        with ReplayedSession("field.rec") as replay:
            subprocess.run(["./my-terminal", "--port", str(replay.port_number)], check=True)
        # ReplayDiverged here if my-terminal parted from the record

    no_delay (default True): recorded replies go out at once, but for the
    pauses the application timed out over. on_divergence: "stop" (answer
    nothing more), "model" (the card model answers from there) or "next"
    (the next recorded reply all the same). key_a, key_b: the recorded
    card's authentication key, so that a fresh challenge replays. port: the
    record's port to replay (default: the first one written to).

    ``check()`` stops the replay and raises ReplayDiverged when the
    application diverged or left recorded requests unanswered; leaving the
    ``with`` block does the same.
    """

    def __init__(self, record: str | os.PathLike[str], *, no_delay: bool = True, on_divergence: str = "stop",
                 key_a: _values.Key | None = None, key_b: _values.Key | None = None, port: int | None = None,
                 program: str | os.PathLike[str] | None = None) -> None:
        self.record = Path(record)
        if on_divergence not in DIVERGENCE_MODES:
            raise ValueError(f"on_divergence must be one of {', '.join(DIVERGENCE_MODES)}, not {on_divergence!r}")
        if (key_a is None) != (key_b is None):
            raise ValueError("key_a and key_b go together: the card's authentication key has both halves")
        arguments = ["--replay", str(self.record), "--on-divergence", on_divergence]
        if no_delay:
            arguments.append("--no-delay")
        for option, value in (("--key-a", key_a), ("--key-b", key_b)):
            if value is not None:
                arguments += [option, _key_option(value, option.lstrip("-").replace("-", "_"))]
        super().__init__(arguments, port=port, claim_before_start=False, program=program)

    def start(self: _Replay) -> _Replay:
        if not self.record.is_file():
            raise SimulatorError(f"no record at {self.record}")
        return super().start()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.stop()
        if kind is None or issubclass(kind, Exception):
            # Raised over another error, it shows that one too: a divergence
            # is often why the application failed.
            self.check()

    def divergences(self) -> list[str]:
        """The simulator's sentences so far: where the application parted
        from the record (expected and received frame, decoded) and, once
        stopped, how many recorded requests it left unanswered."""
        return [line.rstrip("\n").removeprefix("orvel-sim: ") for line in self._stderr
                if line.startswith("orvel-sim: replay")]

    @property
    def diverged(self) -> bool:
        """Whether the stopped replay ended with the application parted from
        the record or recorded requests unanswered."""
        return self.returncode == EXIT_DIVERGED

    def check(self) -> None:
        """Stops the replay; raises ReplayDiverged when the application parted
        from the record or left recorded requests unanswered, SimulatorError
        when the simulator ended otherwise than as told."""
        self.stop()
        if self.returncode is None:
            raise SimulatorError("the replay was never started")
        if self.returncode == EXIT_DIVERGED:
            raise ReplayDiverged(self.record, self.divergences())
        if self.returncode != 0:
            raise SimulatorError(f"the replay of {self.record} ended with status {self.returncode}: "
                                 f"{self.errors().strip() or 'no message'}")


def _rule(fault: Fault | FaultRule) -> FaultRule:
    if isinstance(fault, FaultRule):
        return fault
    if isinstance(fault, Fault):
        return FaultRule(fault, "next")
    raise TypeError(f"expected a Fault or a FaultRule, not {type(fault).__name__}")
