"""Shared fixtures of the Python package's tests.

Run by CTest (label python) against the built tree (PYTHONPATH=python/src,
ORVEL_LIBRARY_DIR=the build's lib folder) and against an installed prefix
(only PYTHONPATH=the prefix's package folder).
"""

from __future__ import annotations

import errno
import os
import select
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import orvel
import orvel.pytest_plugin
from orvel import testing
from orvel._functions import SIGNATURES


def pytest_configure(config: pytest.Config) -> None:
    # Installed with its metadata, the plugin is already loaded by its entry
    # point (under the name "orvel"); from the source tree it is not.
    if not config.pluginmanager.is_registered(orvel.pytest_plugin):
        config.pluginmanager.register(orvel.pytest_plugin, "orvel.pytest_plugin")


@pytest.fixture(scope="session")
def lib() -> orvel._library.Native:
    """The loaded libraries, for calling the C functions directly as the oracle."""
    return orvel.native()


@pytest.fixture(scope="session")
def headers() -> dict[str, Path]:
    """The public headers the package was written against."""
    folders = [Path(p) for p in os.environ.get("ORVEL_TEST_HEADERS", "").split(os.pathsep) if p]
    found = {}
    for name in ("tarvex.h", "orvel.h", "ciphon.h"):
        for folder in folders:
            if (folder / name).exists():
                found[name] = folder / name
                break
    if len(found) != 3:
        pytest.skip("ORVEL_TEST_HEADERS does not name the folders of tarvex.h, orvel.h and ciphon.h")
    return found


@pytest.fixture
def no_native_calls(lib: Any, monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """Every C function replaced by one that notes its name and fails the test."""
    called: list[str] = []

    def forbid(name: str) -> Callable[..., Any]:
        def call(*args: Any) -> Any:
            called.append(name)
            raise AssertionError(f"{name} was called")
        return call

    for signature in SIGNATURES:
        monkeypatch.setattr(lib, signature.name, forbid(signature.name))
    return called


class BarePty:
    """A pseudo-terminal mapped to a free port number of this process, with no
    reader behind it: whatever the library writes shows on the master side."""

    def __init__(self) -> None:
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        self.number = testing._claim_port(None)
        os.environ[f"TARVEX_COM{self.number}"] = self.path

    def received(self, wait_s: float = 0.3) -> bytes:
        """Everything written to the line, waiting until it has been quiet for wait_s."""
        data = b""
        while select.select([self.master], [], [], wait_s)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError as error:
                if error.errno != errno.EIO:  # EIO: no slave side open, nothing more to come
                    raise
                break
            if not chunk:
                break
            data += chunk
        return data

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def close(self) -> None:
        del os.environ[f"TARVEX_COM{self.number}"]
        testing._release_port(self.number)
        os.close(self.master)


@pytest.fixture
def bare_pty() -> Iterator[BarePty]:
    pty = BarePty()
    yield pty
    pty.close()


def wait_until(predicate: object, timeout_s: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if predicate():  # type: ignore[operator]
            return True
        time.sleep(0.02)
    return False
