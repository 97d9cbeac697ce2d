"""The documentation checks find the faults they are for: each case is a
small README with one fault, or none, and what the check must say."""

from __future__ import annotations

import json
import stat
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import docs_check  # noqa: E402

PRESETS = {
    "configurePresets": [{"name": "default"}, {"name": "fuzz"}],
    "buildPresets": [{"name": "default"}],
    "testPresets": [{"name": "default"}],
    "workflowPresets": [{"name": "test"}, {"name": "demo"}],
    "packagePresets": [{"name": "deb"}],
}

ORVEL_HELP = """orvel: work with a card.
Usage: orvel [OPTIONS] SUBCOMMAND

Options:
  -h,--help                   Print this help message and exit
  --port N=1                  port number n

Subcommands:
  demo                        Run a complete card session.
  power-on                    Power the card up.
  read-binary                 Read bytes of the current file.

Examples:
  orvel demo --trace
Recording the line: orvel trace FILE decodes a record.
"""

GUIDE = "# Guide\n\n## What `orvel trace` guarantees\n\nText.\n"


def tree(tmp_path: Path, readme: str, tool_md: str | None = None) -> Path:
    (tmp_path / "docs").mkdir()
    (tmp_path / "README.md").write_text(readme)
    (tmp_path / "docs" / "guide.md").write_text(GUIDE)
    if tool_md is not None:
        (tmp_path / "docs" / "tool.md").write_text(tool_md)
    (tmp_path / "CMakePresets.json").write_text(json.dumps(PRESETS))
    return tmp_path


def fake_orvel(tmp_path: Path) -> str:
    (tmp_path / "help.txt").write_text(ORVEL_HELP)
    program = tmp_path / "orvel"
    program.write_text(f"#!/bin/sh\ncat '{tmp_path / 'help.txt'}'\n")
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return str(program)


LINK_CASES = [
    ("a file that exists", "[g](docs/guide.md)", None),
    ("a heading with code in it", "[g](docs/guide.md#what-orvel-trace-guarantees)", None),
    ("a heading of the document itself", "# Top\n\n[t](#top)", None),
    ("a URL", "[u](https://example.invalid/x)", None),
    ("a link inside code", "`[x](missing.md)`", None),
    ("a missing file", "[m](docs/missing.md)", "no such file"),
    ("a missing anchor", "[g](docs/guide.md#no-such-heading)", "no heading with that anchor"),
    ("an anchor of the document itself that is gone", "# Top\n\n[t](#bottom)", "no heading with that anchor"),
]


@pytest.mark.parametrize("readme, fault", [c[1:] for c in LINK_CASES], ids=[c[0] for c in LINK_CASES])
def test_links(tmp_path: Path, readme: str, fault: str | None) -> None:
    faults = docs_check.link_faults(tree(tmp_path, "# Readme\n\n" + readme + "\n"))
    if fault is None:
        assert faults == []
    else:
        assert len(faults) == 1 and fault in faults[0]


BASE = "```sh\ncmake --workflow --preset test\norvel --port 3 power-on\n```\n"

COMMAND_CASES = [
    ("known presets and commands", "", None),
    ("every kind of preset command", "`cmake --preset fuzz -DX=1 && cmake --build --preset default && "
     "ctest --preset default && cpack --preset deb`", None),
    ("an unknown workflow preset", "`cmake --workflow --preset nosuch`", "no workflowPresets entry 'nosuch'"),
    ("a workflow name given to ctest", "`ctest --preset test`", "no testPresets entry 'test'"),
    ("a build preset that is only a configure preset", "`cmake --build --preset fuzz`",
     "no buildPresets entry 'fuzz'"),
    ("a command named only in the help's text", "    orvel trace session.rec", None),
    ("options with values before the command", "`orvel --port 3 --baud 9600 read-binary`", None),
    ("an unknown command", "`orvel --port 3 power-up`", "`orvel power-up` is not a command"),
    ("a path to the program", "    build/default/bin/orvel nosuch", "`orvel nosuch` is not a command"),
    ("a shell comment", "    cc x.c $(pkg-config --libs orvel)   # orvel brings tarvex", None),
]


@pytest.mark.parametrize("extra, fault", [c[1:] for c in COMMAND_CASES], ids=[c[0] for c in COMMAND_CASES])
def test_commands(tmp_path: Path, extra: str, fault: str | None) -> None:
    (tmp_path / "src").mkdir()
    source = tree(tmp_path / "src", BASE + "\n" + extra + "\n")
    faults = docs_check.command_faults(source, fake_orvel(tmp_path))
    if fault is None:
        assert faults == []
    else:
        assert len(faults) == 1 and fault in faults[0], faults


TOOL_TABLE_CASES = [
    ("every command listed", "| `power-on` | up |\n| `read-binary` | read |", None),
    ("a command the tool does not have", "| `power-on`, `power-cycle` | up |", "`orvel power-cycle`"),
]


@pytest.mark.parametrize("rows, fault", [c[1:] for c in TOOL_TABLE_CASES], ids=[c[0] for c in TOOL_TABLE_CASES])
def test_the_tool_guides_command_table(tmp_path: Path, rows: str, fault: str | None) -> None:
    (tmp_path / "src").mkdir()
    tool_md = f"# Tool\n\n| Command | What it does |\n|---|---|\n{rows}\n\nAfter.\n"
    faults = docs_check.command_faults(tree(tmp_path / "src", BASE, tool_md), fake_orvel(tmp_path))
    if fault is None:
        assert faults == []
    else:
        assert len(faults) == 1 and fault in faults[0], faults


def test_documents_without_preset_commands_are_reported(tmp_path: Path) -> None:
    (tmp_path / "src").mkdir()
    faults = docs_check.command_faults(tree(tmp_path / "src", "`orvel demo`\n"), fake_orvel(tmp_path))
    assert faults and "no preset command found" in faults[0]


def fake_orvel_exiting(tmp_path: Path, status: int, output: str) -> str:
    program = tmp_path / "orvel-run"
    program.write_text(f"#!/bin/sh\necho '{output}'\nexit {status}\n")
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    return str(program)


EXAMPLE_CASES = [
    ("a succeeding example", "`orvel --sim power-on`", 0, "ok", None),
    ("an example that fails", "`orvel --sim power-on`", 1, "x", "exited with 1"),
    ("a failure the text announces", '`orvel --sim select 9999` fails with "the card\nanswered 6A 82"', 1,
     "the card answered 6A 82: not found", None),
    ("a failure with another message", '`orvel --sim select 9999` fails with "the card answered 6A 82"', 1,
     "the card answered 6A 88", "should fail with"),
    ("an announced failure that succeeds", '`orvel --sim select 9999` fails with "the card answered 6A 82"', 0,
     "the card answered 6A 82", "should fail with"),
]


@pytest.mark.parametrize("readme, status, output, fault", [c[1:] for c in EXAMPLE_CASES],
                         ids=[c[0] for c in EXAMPLE_CASES])
def test_tool_examples(tmp_path: Path, readme: str, status: int, output: str, fault: str | None) -> None:
    (tmp_path / "src").mkdir()
    source = tree(tmp_path / "src", readme + "\n")
    faults = docs_check.tool_example_faults(source, fake_orvel_exiting(tmp_path, status, output))
    if fault is None:
        assert faults == []
    else:
        assert len(faults) == 1 and fault in faults[0], faults
