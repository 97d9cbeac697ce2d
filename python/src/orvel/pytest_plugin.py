"""pytest fixtures over the simulated reader and card.

- ``orvel_sim``: a running ``orvel.testing.SimulatedCard``, stopped after
  the test. Card options and faults come from the test's marker:
  ``@pytest.mark.orvel_sim(balance=5000, faults=[Fault.no_reply().on(ins=0x34)])``.
- ``orvel_port``: an open ``orvel.Port`` on it (closed after the test).
- ``orvel_card``: an ``orvel.Card`` on that port.

Registered as the pytest plugin ``orvel`` when the package is installed
with its metadata; otherwise load it with ``-p orvel.pytest_plugin``.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from .card import Card
from .port import Port
from .testing import SimulatedCard


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "orvel_sim(**options): card options and faults of the orvel_sim fixture "
        "(the keyword arguments of orvel.testing.SimulatedCard)")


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
