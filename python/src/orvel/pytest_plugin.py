"""pytest fixtures over the simulated reader and card.

- ``orvel_sim``: a running ``orvel.testing.SimulatedCard``, stopped after
  the test. Card options and faults come from the test's marker:
  ``@pytest.mark.orvel_sim(balance=5000, faults=[Fault.no_reply().on(ins=0x34)])``.
- ``orvel_port``: an open ``orvel.Port`` on it (closed after the test).
- ``orvel_card``: an ``orvel.Card`` on that port.
- ``orvel_replay``: a running ``orvel.testing.ReplayedSession``, a reader
  answering from the record the test's marker names:
  ``@pytest.mark.orvel_replay("records/field.rec", key_a=..., key_b=...)``
  (a relative path is taken from the test file's folder). Its port number
  is the record's, mapped (TARVEX_COM<n>) for this process and the
  programs it starts. The test fails when the application parted from the
  record or left recorded requests unanswered, with the simulator's
  account of where.
- ``orvel_replay_port``: an open ``orvel.Port`` on it, for in-process calls.

Registered as the pytest plugin ``orvel`` when the package is installed
with its metadata; otherwise load it with ``-p orvel.pytest_plugin``.
"""

from __future__ import annotations

from collections.abc import Generator, Iterator
from pathlib import Path
from typing import Any

import pytest

from .card import Card
from .port import Port
from .testing import ReplayDiverged, ReplayedSession, SimulatedCard

_REPLAY = pytest.StashKey[ReplayedSession]()
_JUDGED = pytest.StashKey[bool]()  # the replay's verdict is in the test's report


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "orvel_sim(**options): card options and faults of the orvel_sim fixture "
        "(the keyword arguments of orvel.testing.SimulatedCard)")
    config.addinivalue_line(
        "markers", "orvel_replay(record, **options): the spy record the orvel_replay fixture answers from "
        "(relative to the test file's folder) and the keyword arguments of orvel.testing.ReplayedSession")


@pytest.fixture
def orvel_sim(request: pytest.FixtureRequest) -> Iterator[SimulatedCard]:
    marker = request.node.get_closest_marker("orvel_sim")
    options = dict(marker.kwargs) if marker is not None else {}
    with SimulatedCard(**options) as simulator:
        yield simulator


@pytest.fixture
def orvel_port(orvel_sim: SimulatedCard) -> Iterator[Port]:
    with orvel_sim.open_port() as port:
        yield port


@pytest.fixture
def orvel_card(orvel_port: Port) -> Card:
    return Card(orvel_port)


@pytest.fixture
def orvel_replay(request: pytest.FixtureRequest) -> Iterator[ReplayedSession]:
    marker = request.node.get_closest_marker("orvel_replay")
    if marker is None or len(marker.args) != 1:
        raise pytest.UsageError(
            f"{request.node.nodeid}: orvel_replay needs the record, "
            "as in @pytest.mark.orvel_replay(\"records/field.rec\")")
    record = Path(marker.args[0])
    if not record.is_absolute():
        record = Path(request.node.path).parent / record
    replay = ReplayedSession(record, **marker.kwargs).start()
    request.node.stash[_REPLAY] = replay
    try:
        yield replay
    finally:
        replay.stop()
    try:
        replay.check()  # SimulatorError when it ended otherwise than as told
    except ReplayDiverged as diverged:
        # Normally already the test's own outcome (pytest_runtest_makereport).
        if not request.node.stash.get(_JUDGED, False):
            pytest.fail(str(diverged), pytrace=False)


@pytest.fixture
def orvel_replay_port(orvel_replay: ReplayedSession) -> Iterator[Port]:
    with orvel_replay.open_port() as port:
        yield port


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]  # pluggy 1.0 has no type hints
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    """The replay is stopped once the test's body has run, and its verdict
    becomes the test's: a divergence fails a test that passed, and is added
    to the report of one that failed (often the reason why)."""
    outcome = yield
    replay = item.stash.get(_REPLAY, None)
    if call.when != "call" or replay is None:
        return
    item.stash[_JUDGED] = True
    replay.stop()
    if not replay.diverged:
        return
    report = outcome.get_result()
    text = str(ReplayDiverged(replay.record, replay.divergences()))
    if report.passed:
        report.outcome = "failed"
        report.longrepr = text
    else:
        add_section = getattr(report.longrepr, "addsection", None)
        if callable(add_section):  # an exception's report: shown after it
            add_section("orvel-sim --replay", text)
        else:
            report.longrepr = f"{report.longrepr}\n\n{text}"
