"""The package as it is shipped: installed by cmake --install into a prefix
(when ORVEL_TEST_PREFIX names it), and as a wheel built from python/ with
Debian's python3-build."""

from __future__ import annotations

import hashlib
import importlib.metadata
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import orvel
from orvel import testing

PREFIX = os.environ.get("ORVEL_TEST_PREFIX")
SOURCE = os.environ.get("ORVEL_PYTHON_SOURCE")
VERSION = os.environ.get("ORVEL_PROJECT_VERSION")

installed_only = pytest.mark.skipif(not PREFIX, reason="not run against an installed prefix")
source_only = pytest.mark.skipif(not SOURCE or bool(PREFIX), reason="run against the source tree only")


@installed_only
def test_everything_comes_from_the_prefix(lib: object) -> None:
    prefix = Path(PREFIX or "").resolve()
    assert Path(orvel.__file__).resolve().is_relative_to(prefix)
    for path in lib.paths.values():  # type: ignore[attr-defined]
        assert Path(path).resolve().is_relative_to(prefix / "lib"), path
    assert testing.find_program() == prefix / "bin" / "orvel-sim"


@installed_only
def test_the_metadata_registers_the_pytest_plugin(pytestconfig: pytest.Config) -> None:
    assert importlib.metadata.version("orvel") == VERSION
    plugins = {ep.name: ep.value for ep in importlib.metadata.entry_points(group="pytest11")}
    assert plugins.get("orvel") == "orvel.pytest_plugin"
    assert pytestconfig.pluginmanager.get_plugin("orvel") is orvel.pytest_plugin  # loaded by its entry point


def _digests(folder: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir())}


@installed_only
def test_the_installed_byte_code_is_used_as_it_is() -> None:
    package = Path(orvel.__file__).parent
    cache = package / "__pycache__"
    modules = sorted(p.stem for p in package.glob("*.py"))
    compiled = sorted(p.name.split(".")[0] for p in cache.glob("*.pyc"))
    assert compiled == modules
    before = _digests(cache)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    subprocess.run([sys.executable, "-c", "import orvel, orvel.testing, orvel.pytest_plugin"], env=env,
                   check=True, timeout=60)
    assert _digests(cache) == before  # nothing rewritten, nothing added


@source_only
def test_the_versions_agree() -> None:
    pyproject = (Path(SOURCE or "") / "pyproject.toml").read_text()
    assert f'version = "{VERSION}"' in pyproject
    assert orvel.__version__ == VERSION


@source_only
def test_the_python_guide_shows_the_example_script() -> None:
    example = (Path(SOURCE or "") / "examples" / "read_card.py").read_text()
    code = example.split('"""', 2)[2].strip()
    guide = (Path(SOURCE or "").parent / "docs" / "python.md").read_text()
    assert code in guide


@source_only
def test_a_wheel_builds_and_works(tmp_path: Path, lib: object) -> None:
    source = tmp_path / "python"
    shutil.copytree(SOURCE or "", source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(tmp_path / "dist"),
                    str(source)], check=True, capture_output=True, timeout=300)
    wheels = list((tmp_path / "dist").glob("*.whl"))
    assert [w.name for w in wheels] == [f"orvel-{VERSION}-py3-none-any.whl"]
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = set(wheel.namelist())
        info = f"orvel-{VERSION}.dist-info"
        entry_points = wheel.read(f"{info}/entry_points.txt").decode()
        wheel_file = wheel.read(f"{info}/WHEEL").decode()
        wheel.extractall(tmp_path / "site")
    modules = {f"orvel/{p.name}" for p in (source / "src" / "orvel").glob("*.py")}
    assert modules | {"orvel/py.typed"} <= names
    assert not [n for n in names if n.endswith((".so", ".so.1", ".dll", "_install_location.py"))]
    assert "Root-Is-Purelib: true" in wheel_file
    assert "[pytest11]" in entry_points and "orvel = orvel.pytest_plugin" in entry_points
    # The unpacked wheel finds the libraries named by ORVEL_LIBRARY_DIR.
    library_dir = Path(lib.paths["Orvel"]).parent  # type: ignore[attr-defined]
    probe = "import orvel; print(orvel.__file__); print(orvel.helpers.make_crc(b'123456789').hex())"
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "site"), "ORVEL_LIBRARY_DIR": str(library_dir)}
    out = subprocess.run([sys.executable, "-c", probe], env=env, check=True, capture_output=True, text=True,
                         timeout=60).stdout.split()
    assert Path(out[0]).is_relative_to(tmp_path / "site")
    assert out[1] == b"123456789".hex() + "31c3"
