"""What a Port and a Card say about the port they were made with: a closed
Port reports "not open" from every call that needs the line (never a
time-out), a Card answers only while its own Port holds the port, and the
Python guide (docs/python.md) list properties as properties."""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import orvel
from card_values import BALANCE
from conftest import BarePty
from orvel.testing import SimulatedCard

# Every Port call that needs the line open, by name.
PORT_CALLS: list[tuple[str, Callable[[orvel.Port], Any]]] = [
    ("read", lambda port: port.read(1)),
    ("read_nothing", lambda port: port.read(0)),
    ("write", lambda port: port.write(b"x")),
    ("write_nothing", lambda port: port.write(b"")),
    ("ack_check", lambda port: port.ack_check(b"MSG")),
    ("clear_input", lambda port: port.clear_input()),
    ("clear_output", lambda port: port.clear_output()),
    ("clear_errors", lambda port: port.clear_errors()),
    ("wait_rx_event", lambda port: port.wait_rx_event()),
    ("configure", lambda port: port.configure(timeout_ms=20)),
    ("require_open", lambda port: port.require_open()),
]

# How the Port came to be closed: never opened, or opened and closed.
CLOSINGS: dict[str, Callable[[orvel.Port], None]] = {
    "never_opened": lambda port: None,
    "closed": lambda port: (port.open(), port.close()),
}


@pytest.mark.parametrize("closing", CLOSINGS.values(), ids=CLOSINGS.keys())
@pytest.mark.parametrize("call", [c for _, c in PORT_CALLS], ids=[n for n, _ in PORT_CALLS])
def test_every_call_on_a_closed_port_says_it_is_not_open(call: Callable[[orvel.Port], Any],
                                                        closing: Callable[[orvel.Port], None],
                                                        bare_pty: BarePty) -> None:
    port = orvel.Port(bare_pty.number, timeout_ms=0)
    closing(port)
    with pytest.raises(orvel.PortNotOpenError) as refused:
        call(port)
    assert isinstance(refused.value, orvel.PortError)
    assert str(refused.value) == f"COM{bare_pty.number} is not open"
    assert "in time" not in str(refused.value)
    assert bare_pty.received(wait_s=0.1) == b""


def test_a_time_out_is_not_reported_as_not_open(bare_pty: BarePty) -> None:
    with orvel.Port(bare_pty.number, timeout_ms=0) as port:
        with pytest.raises(orvel.PortError) as failed:
            port.read(1)
        assert not isinstance(failed.value, orvel.PortNotOpenError)
        assert "in time" in str(failed.value)


def test_a_port_closed_under_it_by_the_library_is_not_open(bare_pty: BarePty, lib: Any) -> None:
    port = orvel.Port(bare_pty.number).open()
    lib.COM_Close(bare_pty.number)
    assert not port.is_open
    with pytest.raises(orvel.PortNotOpenError):
        port.write(b"x")
    port.close()


@pytest.fixture
def sim() -> Iterator[SimulatedCard]:
    with SimulatedCard() as simulator:
        yield simulator


def test_a_closed_port_s_card_stays_refused_when_another_port_opens_the_number(sim: SimulatedCard) -> None:
    first = sim.open_port().open()
    card = orvel.Card(first)
    card.power_on()
    assert card.balance() == BALANCE
    first.close()
    with sim.open_port() as second:
        assert second.is_open and not first.is_open
        assert first.handle is None and second.handle is not None
        before = sim.exchanges()
        with pytest.raises(orvel.PortNotOpenError, match=f"COM{sim.port_number} is not open"):
            card.balance()
        with pytest.raises(orvel.PortNotOpenError):
            card.receive_frame()
        with pytest.raises(orvel.PortNotOpenError):
            first.read(1)
        assert sim.exchanges() == before  # nothing of the stale card reached the line
        # The number itself works for the Port that holds it now.
        fresh = orvel.Card(second)
        fresh.power_on()
        assert fresh.balance() == BALANCE


def test_a_card_on_a_port_number_follows_whichever_port_holds_it(sim: SimulatedCard) -> None:
    card = orvel.Card(sim.port_number)
    with sim.open_port():
        card.power_on()
        assert card.balance() == BALANCE
    with pytest.raises(orvel.PortNotOpenError):
        card.balance()


# ---- the guides' lists against the class ---------------------------------------

def _readme_lists() -> list[tuple[str, str, str]]:
    """(document, kind, name) for every name the package's README and the
    Python guide list under Port's
    "Methods:" and "Properties:"."""
    source = os.environ.get("ORVEL_PYTHON_SOURCE")
    if not source:
        pytest.skip("ORVEL_PYTHON_SOURCE does not name python/ of the source tree")
    found = []
    for readme in (Path(source) / "README.md", Path(source).parent / "docs" / "python.md"):
        text = readme.read_text()
        port_entry = re.search(r"`orvel\.Port[`(].*?(?=\n- |\n\n)", text, re.S)
        assert port_entry, f"{readme} describes orvel.Port"
        for kind in ("Methods", "Properties"):
            listed = re.search(rf"{kind}:(.*?)\.(\s|$)", port_entry.group(0), re.S)
            assert listed, f"{readme} lists Port's {kind.lower()}"
            for name in re.findall(r"`([a-z_]+)", listed.group(1)):
                found.append((readme.parent.name, kind, name))
    return found


def test_the_guides_list_properties_as_properties_and_methods_as_methods() -> None:
    listed = _readme_lists()
    wrong = [f"{readme}: {name} is listed as one of the {kind.lower()}" for readme, kind, name in listed
             if isinstance(getattr(orvel.Port, name, None), property) != (kind == "Properties")]
    assert wrong == []
    public = {name for name in dir(orvel.Port) if not name.startswith("_")} - {"open", "close"}
    for readme in {r for r, _, _ in listed}:
        assert public <= {name for r, _, name in listed if r == readme}, f"{readme} leaves some out"
