"""A spy record replayed as a test: sessions of the `orvel` tool recorded
through `orvel spy --record` against a SimulatedCard (one with silence on a
frame, one authenticating), then replayed by orvel.testing.ReplayedSession
and by the pytest fixture orvel_replay, to the same program, to a changed
one, and to in-process calls."""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

import orvel
from orvel import testing
from orvel.testing import Fault, ReplayDiverged, ReplayedSession, SimulatedCard, SimulatorError

PREFIX = os.environ.get("ORVEL_TEST_PREFIX")

# The recorded card differs from the simulator's default card, so that
# values seen on a replay can only have come from the record.
SERIAL = "0011223344556677"
BALANCE = 4321
KEY_A = "A0A1A2A3A4A5A6A7"
KEY_B = "B0B1B2B3B4B5B6B7"
SESSION = ["power-on", "info", "select", "3F01", "balance"]
CHANGED = ["power-on", "select", "3F01", "info"]  # the information read after the selection
SHORTER = ["power-on", "info"]
AUTH = ["auth", "--key-a", KEY_A, "--key-b", KEY_B]


@dataclass(frozen=True)
class Recording:
    path: Path
    port: int
    status: int
    output: str  # what the tool printed on stdout


def _tool() -> Path:
    try:
        tool = testing.find_program().parent / "orvel"
    except SimulatorError as error:
        pytest.skip(f"no simulator: {error}")
    if not tool.is_file():
        pytest.skip(f"the orvel tool is not beside orvel-sim ({tool}): it was not built")
    return tool


def _run_tool(tool: Path, port: int, commands: list[str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(tool), "--port", str(port), *commands], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="session")
def tool() -> Path:
    return _tool()


@pytest.fixture(scope="session")
def records(tool: Path, tmp_path_factory: pytest.TempPathFactory) -> dict[str, Recording]:
    """The sessions as the spy recorded them, made once for the module."""
    folder = tmp_path_factory.mktemp("records")
    made = {}
    for name, faults, commands in (("clean", [], SESSION),
                                   ("silence", [Fault.no_reply().at(3)], SESSION),
                                   ("auth", [], AUTH)):
        path = folder / f"{name}.rec"
        with SimulatedCard(serial=SERIAL, balance=BALANCE, key_a=KEY_A, key_b=KEY_B, faults=faults) as sim:
            result = subprocess.run([str(tool), "spy", "--record", str(path), "--", str(tool),
                                     "--port", str(sim.port_number), *commands],
                                    capture_output=True, text=True, timeout=120)
            if "spy library" in result.stderr:
                pytest.skip(f"orvel spy cannot record here: {result.stderr.strip()}")
            assert path.is_file() and path.stat().st_size > 0, result.stderr
            made[name] = Recording(path, sim.port_number, result.returncode, result.stdout)
    # The recordings show what they are meant to: the recorded card's values,
    # the silence as a failed step.
    assert made["clean"].status == 0 and str(BALANCE) in made["clean"].output and SERIAL in made["clean"].output
    assert made["silence"].status != 0 and "FAILED" in made["silence"].output
    assert made["auth"].status == 0, made["auth"].output
    return made


# ---- ReplayedSession ------------------------------------------------------------

def test_a_faithful_replay_gives_the_recorded_results(tool: Path, records: dict[str, Recording]) -> None:
    recorded = records["silence"]
    with ReplayedSession(recorded.path) as replay:
        assert replay.port_number == recorded.port  # the record's port, mapped for child programs
        assert os.environ[f"TARVEX_COM{recorded.port}"] == replay.device
        result = _run_tool(tool, replay.port_number, SESSION)
        assert (result.returncode, result.stdout) == (recorded.status, recorded.output)
        replies = [line for line in replay.trace() if " out " in line]
        assert replies and all(line.endswith("[replayed]") for line in replies)
    assert replay.returncode == 0 and not replay.diverged
    assert f"TARVEX_COM{recorded.port}" not in os.environ


@pytest.mark.parametrize("commands, mode, tool_succeeds, says", [
    # Stop: nothing answers after the divergence, so the tool fails.
    (CHANGED, "stop", False, [r"replay diverged at frame 2 of port \d+ \(record offset \d+, call \d+\): "
                              r"expected #2 > card-output GET INFO CLA 80 INS C0 .*; "
                              r"received #2 > card-input  SELECT FILE CLA 00 INS A4 .*data 3F01$"]),
    # Model: the card model answers from there, yet the replay is judged diverged.
    (CHANGED, "model", True, [r"replay diverged at frame 2 of port \d+ "]),
    # All frames as recorded, but not all of them: the rest is unanswered.
    (SHORTER, "stop", True, [r"replay: 2 of the 6 recorded requests were answered$"]),
])
def test_a_divergence_raises_with_the_simulator_s_account(tool: Path, records: dict[str, Recording],
                                                          commands: list[str], mode: str, tool_succeeds: bool,
                                                          says: list[str]) -> None:
    with pytest.raises(ReplayDiverged) as diverged:
        with ReplayedSession(records["clean"].path, on_divergence=mode) as replay:
            result = _run_tool(tool, replay.port_number, commands)
            assert (result.returncode == 0) == tool_succeeds, result.stdout
    assert isinstance(diverged.value, AssertionError)  # a failure to test frameworks, not an error
    assert diverged.value.record == records["clean"].path
    for pattern in says:
        assert any(re.search(pattern, line) for line in diverged.value.lines), diverged.value.lines
        assert re.search(pattern, str(diverged.value), re.MULTILINE)
    assert replay.diverged


@pytest.mark.parametrize("keys, diverges", [({"key_a": KEY_A, "key_b": KEY_B}, False), ({}, True)])
def test_an_authentication_replays_with_the_key_only(tool: Path, records: dict[str, Recording],
                                                     keys: dict[str, str], diverges: bool) -> None:
    recorded = records["auth"]
    verdict = (pytest.raises(ReplayDiverged, match=r"expected #\d+ > card-input .*INS 28") if diverges
               else contextlib.nullcontext())
    with verdict, ReplayedSession(recorded.path, **keys) as replay:
        result = _run_tool(tool, replay.port_number, AUTH)
    if not diverges:
        assert (result.returncode, result.stdout) == (recorded.status, recorded.output)


def test_a_divergence_is_raised_over_the_application_s_own_error(records: dict[str, Recording]) -> None:
    with pytest.raises(ReplayDiverged) as diverged:
        with ReplayedSession(records["clean"].path) as replay, replay.open_port(timeout_ms=50) as port:
            orvel.Card(port).balance()  # not the recorded first frame: no reply in stop mode
    assert isinstance(diverged.value.__context__, orvel.CardError)


def test_a_clash_on_the_record_s_port(records: dict[str, Recording]) -> None:
    with SimulatedCard(port=records["clean"].port):
        with pytest.raises(SimulatorError, match=f"COM{records['clean'].port} is in use"):
            ReplayedSession(records["clean"].path).start()


@pytest.mark.parametrize("options, error, message", [
    ({"on_divergence": "retry"}, ValueError, "on_divergence must be one of stop, model, next"),
    ({"key_a": KEY_A}, ValueError, "key_a and key_b go together"),
    ({"key_b": "0102"}, ValueError, "key_a and key_b go together"),
    ({"port": 1}, SimulatorError, r"holds no request on port 1\b"),
])
def test_replay_options_that_cannot_work_are_refused(records: dict[str, Recording], options: dict[str, Any],
                                                     error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        ReplayedSession(records["clean"].path, **options).start()


@pytest.mark.parametrize("content, message", [
    (None, "no record at"),
    (b"not a record\n", "did not name its pseudo-terminal .*--replay"),
])
def test_a_missing_or_unreadable_record_is_reported(tmp_path: Path, content: bytes | None, message: str) -> None:
    path = tmp_path / "field.rec"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(SimulatorError, match=message):
        ReplayedSession(path).start()


# ---- the pytest fixture, as a user's test suite sees it ---------------------------

# name | record | marker options | how the test drives the reader | what it does | outcome | the report says
FIXTURE_CASES = [
    ("same_session", "clean", {}, "tool", SESSION, "passed", None),
    ("same_session_with_silence", "silence", {}, "tool", SESSION, "passed", None),
    ("changed_session", "clean", {}, "tool", CHANGED, "failed",
     r"replay diverged at frame 2 of port \d+ \(record offset \d+, call \d+\): expected #2 > card-output GET INFO"),
    ("shorter_session", "clean", {}, "tool", SHORTER, "failed", r"replay: 2 of the 6 recorded requests were answered"),
    ("authentication_with_the_key", "auth", {"key_a": KEY_A, "key_b": KEY_B}, "tool", AUTH, "passed", None),
    ("authentication_without_the_key", "auth", {}, "tool", AUTH, "failed",
     r"replay diverged at frame \d+ .*expected #\d+ > card-input .*INS 28"),
    ("same_calls_in_process", "clean", {}, "calls", ["power_on", "serial_number", "select", "balance"], "passed", None),
    # The test's own error stays, with the divergence added to its report.
    ("changed_calls_in_process", "clean", {}, "calls", ["power_on", "balance"], "failed",
     r"(?s)CardError.*replay diverged at frame 2 .*received #2 > card-input  READ BALANCE"),
]

SUITE = '''
import json
import subprocess

import pytest

import orvel

TOOL = {tool!r}
CASES = json.loads({cases!r})


@pytest.mark.parametrize("case", [
    pytest.param(case, id=case["name"], marks=pytest.mark.orvel_replay("records/" + case["record"] + ".rec",
                                                                      **case["options"]))
    for case in CASES if case["drive"] == "tool"])
def test_tool(case, orvel_replay):
    # TARVEX_COM<n> is mapped in this process and so in its children.
    result = subprocess.run([TOOL, "--port", str(orvel_replay.port_number), *case["steps"]],
                            capture_output=True, text=True, timeout=120)
    if case["outcome"] == "passed":
        assert [result.returncode, result.stdout] == case["recorded"]


@pytest.mark.parametrize("case", [
    pytest.param(case, id=case["name"], marks=pytest.mark.orvel_replay("records/" + case["record"] + ".rec",
                                                                      **case["options"]))
    for case in CASES if case["drive"] == "calls"])
def test_calls(case, orvel_replay_port):
    card = orvel.Card(orvel_replay_port)
    seen = {{}}
    for step in case["steps"]:
        seen[step] = card.select(0x3F01) if step == "select" else getattr(card, step)()
    assert seen["serial_number"].hex().upper() == {serial!r}
    assert seen["balance"] == {balance!r}
'''

# Loads the plugin when its entry point has not (the source tree).
SUITE_CONFTEST = '''
import orvel.pytest_plugin


def pytest_configure(config):
    if not config.pluginmanager.is_registered(orvel.pytest_plugin):
        config.pluginmanager.register(orvel.pytest_plugin, "orvel.pytest_plugin")
'''


GUIDE = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def _guide_example() -> str:
    """The example of the guide's section on the fixture."""
    if not GUIDE.is_file():
        pytest.skip(f"no guide at {GUIDE}")
    section = GUIDE.read_text().split("**A field record as a test.**", 1)
    assert len(section) == 2, f"{GUIDE} has no section on the fixture"
    example = re.search(r"^```python\n(.*?)^```", section[1], flags=re.S | re.M)
    assert example is not None, "the guide's section on the fixture has no example"
    return example.group(1)


@pytest.fixture(scope="module")
def fixture_run(tool: Path, records: dict[str, Recording],
                tmp_path_factory: pytest.TempPathFactory) -> dict[str, tuple[str, str]]:
    """A user's suite using the fixture, run once by pytest in a child
    process: each case's outcome (passed, failed, error) and report text."""
    # Run from the folder above the tests: the records are found beside the
    # test files, not in the current folder.
    top = tmp_path_factory.mktemp("suite")
    suite = top / "tests"
    (suite / "records").mkdir(parents=True)
    for name, recording in records.items():
        shutil.copy(recording.path, suite / "records" / recording.path.name)
    cases = [{"name": name, "record": record, "options": options, "drive": drive, "steps": steps,
              "outcome": outcome, "recorded": [records[record].status, records[record].output]}
             for name, record, options, drive, steps, outcome, _ in FIXTURE_CASES]
    (suite / "test_field.py").write_text(SUITE.format(tool=str(tool), cases=json.dumps(cases), serial=SERIAL,
                                                      balance=BALANCE))
    (suite / "conftest.py").write_text(SUITE_CONFTEST)
    # The guide's example as it is written, on the clean record, with the
    # tool it runs on PATH.
    shutil.copy(records["clean"].path, suite / "records" / "field.rec")
    (suite / "test_guide_example.py").write_text(_guide_example())
    report = top / "report.xml"
    path = os.pathsep.join([str(tool.parent), os.environ.get("PATH", "")])
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                             f"--junitxml={report}", "tests/test_field.py", "tests/test_guide_example.py"],
                            cwd=top, capture_output=True, text=True, timeout=600, env={**os.environ, "PATH": path})
    assert report.is_file(), result.stdout + result.stderr
    outcomes = {}
    for case in ElementTree.parse(report).iter("testcase"):
        name = re.sub(r"^.*\[(.*)\]$", r"\1", case.attrib["name"])  # a parametrized test by its case
        verdict = next((child for child in case if child.tag in ("failure", "error", "skipped")), None)
        outcome = {None: "passed", "failure": "failed", "error": "error", "skipped": "skipped"}[
            None if verdict is None else verdict.tag]
        outcomes[name] = (outcome, "" if verdict is None else (verdict.text or verdict.attrib.get("message", "")))
    return outcomes


@pytest.mark.parametrize("name, expected, says", [(name, outcome, says) for name, *_, outcome, says in FIXTURE_CASES],
                         ids=[case[0] for case in FIXTURE_CASES])
def test_the_fixture_makes_the_replay_the_test_s_verdict(fixture_run: dict[str, tuple[str, str]], name: str,
                                                         expected: str, says: str | None) -> None:
    outcome, text = fixture_run[name]
    assert outcome == expected, text  # a divergence is the test's failure, not an error of its fixture
    if says is not None:
        assert re.search(says, text), text


def test_the_guide_s_example_passes(fixture_run: dict[str, tuple[str, str]]) -> None:
    assert fixture_run["test_the_field_session"] == ("passed", "")


@pytest.mark.skipif(not PREFIX, reason="not run against an installed prefix")
def test_the_fixture_runs_from_the_installed_prefix(fixture_run: dict[str, tuple[str, str]]) -> None:
    # The child suite got the plugin from the package's entry point (its
    # conftest registers it only when missing) and the simulator from the
    # prefix: the same places this process uses.
    prefix = Path(PREFIX or "").resolve()
    assert Path(orvel.__file__).resolve().is_relative_to(prefix)
    assert testing.find_program() == prefix / "bin" / "orvel-sim"
    assert fixture_run["same_session"][0] == "passed"


def test_a_record_missing_from_the_marker_is_a_usage_error(tmp_path: Path) -> None:
    (tmp_path / "conftest.py").write_text(SUITE_CONFTEST)
    (tmp_path / "test_bare.py").write_text(textwrap.dedent('''
        def test_bare(orvel_replay):
            pass
    '''))
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_bare.py"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert "orvel_replay needs the record" in result.stdout + result.stderr
