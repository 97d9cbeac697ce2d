"""Finding the libraries: from the named folder, beside the package, or
with a clear error naming what was looked for and where. Each case runs in
a fresh interpreter, since a process loads the libraries once."""

from __future__ import annotations

import ctypes.util
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

import orvel

PACKAGE_DIR = Path(orvel.__file__).parent
LIBRARIES = ("libTarvex.so.1", "libCiphon.so.1", "libOrvel.so.1")

_PROBE = """
import orvel, sys
try:
    paths = orvel.native().paths
except orvel.LibraryNotFoundError as error:
    assert isinstance(error, OSError)
    print("ERROR", error)
    sys.exit(3)
print("LOADED", paths["Orvel"], paths["Tarvex"], paths["Ciphon"])
"""


def _built_libraries(lib: object) -> Path:
    path = Path(lib.paths["Orvel"])  # type: ignore[attr-defined]
    if not path.is_absolute():
        pytest.skip("the libraries came from the system's search path")
    return path.parent


def _run(package_parent: Path, env_override: str | None) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k not in ("ORVEL_LIBRARY_DIR", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(package_parent)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if env_override is not None:
        env["ORVEL_LIBRARY_DIR"] = env_override
    return subprocess.run([sys.executable, "-c", _PROBE], env=env, capture_output=True, text=True, timeout=60)


def _copy_package(target: Path) -> Path:
    """A copy of the package without any install record, in target/orvel."""
    shutil.copytree(PACKAGE_DIR, target / "orvel", ignore=shutil.ignore_patterns("__pycache__", "_install_location.py"))
    return target


@dataclass
class LoadCase:
    name: str
    in_folder: tuple[str, ...]  # which libraries the named folder holds
    expected: tuple[str, ...]  # parts of the error message


LOAD_CASES = [
    LoadCase("empty_folder", (), ("could not find libOrvel.so.1", "ORVEL_LIBRARY_DIR",
                                  "Set ORVEL_LIBRARY_DIR to the folder that holds them")),
    LoadCase("serial_library_only", ("libTarvex.so.1",), ("could not find libOrvel.so.1",)),
    LoadCase("card_library_without_serial_library", ("libCiphon.so.1", "libOrvel.so.1"),
             ("found libOrvel.so.1", "could not load libTarvex.so.1")),
]


@pytest.mark.parametrize("case", LOAD_CASES, ids=lambda c: c.name)
def test_a_folder_without_the_libraries_gives_an_error_naming_them(case: LoadCase, lib: object,
                                                                    tmp_path: Path) -> None:
    built = _built_libraries(lib)
    folder = tmp_path / "libs"
    folder.mkdir()
    for name in case.in_folder:
        # Copies, not links: the loader resolves a link to the build's folder,
        # where the missing library would be found beside it.
        shutil.copy(built / name, folder / name)
    result = _run(_copy_package(tmp_path / "pkg"), str(folder))
    assert result.returncode == 3, result.stdout + result.stderr
    for part in case.expected:
        assert part in result.stdout
    assert str(folder) in result.stdout


def test_the_libraries_beside_the_package_are_taken(lib: object, tmp_path: Path) -> None:
    built = _built_libraries(lib)
    parent = _copy_package(tmp_path)
    for name in LIBRARIES:
        shutil.copy(built / name, parent / "orvel" / name)
    result = _run(parent, None)
    assert result.returncode == 0, result.stdout + result.stderr
    loaded = result.stdout.split()[1:]
    assert loaded == [str(parent / "orvel" / n) for n in ("libOrvel.so.1", "libTarvex.so.1", "libCiphon.so.1")]


def test_without_any_copy_the_error_lists_every_place(tmp_path: Path) -> None:
    if ctypes.util.find_library("Orvel"):
        pytest.skip("this machine has the libraries installed system-wide")
    parent = _copy_package(tmp_path)
    result = _run(parent, None)
    assert result.returncode == 3, result.stdout + result.stderr
    assert f"{parent / 'orvel'} (beside the package)" in result.stdout
    assert "the system's library search path" in result.stdout


def test_import_needs_no_library_until_a_call(tmp_path: Path) -> None:
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env.update(PYTHONPATH=str(_copy_package(tmp_path)), ORVEL_LIBRARY_DIR=str(tmp_path / "nowhere"),
               PYTHONDONTWRITEBYTECODE="1")
    script = ("import orvel, orvel.testing, orvel.helpers\n"
              "port = orvel.Port(3, baud=19200)\n"
              "try:\n    port.open()\nexcept orvel.LibraryNotFoundError as e:\n    print('refused at open:', e)\n")
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "refused at open: could not find libOrvel.so.1" in result.stdout
