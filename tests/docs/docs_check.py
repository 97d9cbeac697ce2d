#!/usr/bin/env python3
"""Checks that the README and the guides in docs/ say what the tree does.

    docs_check.py links SOURCE
        every relative link of README.md and docs/*.md names a file, and an
        anchor a heading of it
    docs_check.py commands SOURCE ORVEL
        every preset a `cmake`/`ctest`/`cpack` command names exists in
        CMakePresets.json, and every `orvel <command>` is one `orvel --help`
        lists
    docs_check.py tool-examples SOURCE ORVEL
        every `orvel --sim ...` and `orvel demo` the documents show runs and
        succeeds, or fails as the text says it does
    docs_check.py c-example SOURCE SIM LIBDIR CC
    docs_check.py python-example SOURCE SIM LIBDIR PYTHON
    docs_check.py csharp-example SOURCE SIM LIBDIR MCS MONO BINDING_DLL
        the README's first program in that language, built and run against
        the simulator on COM7, prints what the simulated card holds

Exit status 0 when every check holds, 1 with one line per fault otherwise.
"""

from __future__ import annotations

import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator

# Long enough for a loaded 2-core machine; a healthy run takes well under a second.
SIM_START_SECONDS = 30
PROGRAM_SECONDS = 120


def documents(source: Path) -> list[Path]:
    return [source / "README.md", *sorted((source / "docs").glob("*.md"))]


def strip_code(text: str) -> str:
    """The text with fenced blocks and code spans blanked, so that a link
    inside code is not taken for one."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def code_text(text: str) -> Iterator[str]:
    """Every fenced block's lines, indented block's lines and code span."""
    in_fence = False
    for line in text.splitlines():
        if line.startswith("```"):
            in_fence = not in_fence
            continue
        if in_fence or line.startswith("    "):
            yield line
        else:
            yield from re.findall(r"`([^`\n]+)`", line)


def fenced_blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"^```{re.escape(language)}\n(.*?)^```", text, flags=re.S | re.M)


def slug(heading: str) -> str:
    """The anchor a heading gets on the usual Markdown hosts."""
    heading = heading.strip().lower().replace("`", "")
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def anchors(path: Path) -> set[str]:
    text = re.sub(r"^```.*?^```", "", path.read_text(), flags=re.S | re.M)
    return {slug(m) for m in re.findall(r"^#{1,6} (.+)$", text, flags=re.M)}


def link_faults(source: Path) -> list[str]:
    faults = []
    for doc in documents(source):
        for target in re.findall(r"\]\(([^)\s]+)\)", strip_code(doc.read_text())):
            if re.match(r"[a-z]+:", target):
                continue  # a URL: not this tree's to check
            path_part, _, anchor = target.partition("#")
            resolved = (doc.parent / path_part).resolve() if path_part else doc
            where = f"{doc.relative_to(source)}: {target}"
            if not resolved.exists():
                faults.append(f"{where}: no such file")
            elif anchor and (resolved.suffix != ".md" or anchor not in anchors(resolved)):
                faults.append(f"{where}: no heading with that anchor")
    return faults


PRESET_COMMAND = re.compile(
    r"\b(?P<tool>cmake|ctest|cpack)\b(?P<args>(?: +--?[\w-]+(?:[ =](?!-)[\w./$-]+)?)*?) +--preset[ =](?P<name>[\w.-]+)")


def preset_kind(tool: str, args: str) -> str:
    if tool == "ctest":
        return "testPresets"
    if tool == "cpack":
        return "packagePresets"
    if "--workflow" in args:
        return "workflowPresets"
    if "--build" in args:
        return "buildPresets"
    return "configurePresets"


def orvel_commands(help_text: str) -> set[str]:
    """The command names `orvel --help` lists: each at the start of an
    indented line followed by its description, or named in the text as
    `orvel <command>` (the commands that take a program or a record)."""
    listed = re.findall(r"^ {1,8}([a-z][a-z0-9]*(?:-[a-z0-9]+)*) {2,}\S", help_text, flags=re.M)
    named = re.findall(r"\borvel ([a-z][a-z0-9]*(?:-[a-z0-9]+)*)\b", help_text)
    return set(listed) | set(named)


# Options of orvel that take a value; any other option stands alone.
ORVEL_VALUE_OPTIONS = {"--port", "--baud", "--timeout", "--ports", "--record", "--pcapng", "--key-a", "--key-b",
                       "--master", "--cla", "--p1", "--p2", "--p3", "--le"}


def named_orvel_commands(source: Path) -> set[tuple[str, str]]:
    """(document, command) for every `orvel <command>` in code and for every
    command of the guide's command table."""
    named = set()
    for doc in documents(source):
        text = doc.read_text()
        for code in code_text(text):
            code = re.sub(r"(^| )#.*", "", code)  # a shell comment names no command
            for match in re.finditer(r"(?:^|[\s/(|])orvel(?:\.exe)? +([^|;&#\n]*)", code):
                words = match.group(1).split()
                skip = False
                for word in words:
                    if skip:
                        skip = False
                    elif word.startswith("-"):
                        skip = word in ORVEL_VALUE_OPTIONS
                    elif re.fullmatch(r"[a-z][a-z-]*", word) and not word.startswith("orvel"):
                        named.add((doc.name, word))
                        break
                    else:
                        break
        if doc.name == "tool.md":
            table = re.search(r"^\| Command \|.*?(?=\n\n)", text, flags=re.S | re.M)
            if not table:
                named.add((doc.name, "(the command table is missing)"))
                continue
            for row in table.group(0).splitlines()[2:]:
                first_cell = row.split("|")[1]
                for name in re.findall(r"`([a-z][a-z-]*)", first_cell):
                    named.add((doc.name, name))
    return named


def command_faults(source: Path, orvel: str) -> list[str]:
    faults = []
    presets = json.loads((source / "CMakePresets.json").read_text())
    checked = 0
    for doc in documents(source):
        for code in code_text(doc.read_text()):
            for match in PRESET_COMMAND.finditer(code):
                kind = preset_kind(match["tool"], match["args"])
                names = {p["name"] for p in presets.get(kind, [])}
                checked += 1
                if match["name"] not in names:
                    faults.append(f"{doc.name}: `{match.group(0)}`: no {kind} entry '{match['name']}'")
    if checked == 0:
        faults.append("no preset command found in the README and guides: the pattern no longer matches them")

    help_text = subprocess.run([orvel, "--help"], capture_output=True, text=True, check=True,
                               timeout=PROGRAM_SECONDS).stdout
    known = orvel_commands(help_text)
    named = named_orvel_commands(source)
    if not named:
        faults.append("no orvel command found in the README and guides: the pattern no longer matches them")
    for doc, command in sorted(named):
        if command not in known:
            faults.append(f"{doc}: `orvel {command}` is not a command `orvel --help` lists")
    return faults


TOOL_EXAMPLE = re.compile(r"`(orvel (?:--sim|demo)\b[^`]*)`(?:\s+fails\s+with\s+\"([^\"]+)\")?")


def tool_example_faults(source: Path, orvel: str) -> list[str]:
    """Runs each example against the built-in simulator: exit status 0, or,
    where the text says the example fails with a message, 1 and that message."""
    faults = []
    examples = {}
    for doc in documents(source):
        for match in TOOL_EXAMPLE.finditer(doc.read_text()):
            failure = " ".join(match.group(2).split()) if match.group(2) else None
            examples[match.group(1)] = (doc.name, failure)
    if not any(command.startswith("orvel --sim") for command in examples):
        faults.append("no `orvel --sim` example found in the README and guides: the pattern no longer matches them")
    for command, (doc, failure) in sorted(examples.items()):
        result = subprocess.run([orvel, *command.split()[1:]], capture_output=True, text=True,
                                timeout=PROGRAM_SECONDS)
        said = " ".join((result.stdout + result.stderr).split())
        if failure is None and result.returncode != 0:
            faults.append(f"{doc}: `{command}` exited with {result.returncode}: {said[-300:]}")
        elif failure is not None and (result.returncode != 1 or failure not in said):
            faults.append(f"{doc}: `{command}` should fail with \"{failure}\"; it exited with "
                          f"{result.returncode}: {said[-300:]}")
    return faults


# ---- the README's first programs -------------------------------------------------

class Simulator:
    """orvel-sim on a pseudo-terminal, COM7 mapped to it for what runs next."""

    def __init__(self, sim: str, *options: str) -> None:
        self.process = subprocess.Popen([sim, "--port", "7", *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        selector = selectors.DefaultSelector()
        selector.register(self.process.stdout, selectors.EVENT_READ)  # type: ignore[arg-type]
        line = ""
        if selector.select(timeout=SIM_START_SECONDS):
            line = self.process.stdout.readline()  # type: ignore[union-attr]
        selector.close()
        if not line.startswith("TARVEX_COM7="):
            self.stop()
            raise RuntimeError(f"orvel-sim named no line: {line!r}")
        self.env = dict(os.environ, TARVEX_COM7=line.strip().split("=", 1)[1])

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=PROGRAM_SECONDS)

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()


def readme_block(source: Path, language: str) -> str:
    blocks = fenced_blocks((source / "README.md").read_text(), language)
    if not blocks:
        raise SystemExit(f"FAIL: the README shows no ```{language} example")
    return blocks[0]


def claimed_serial(source: Path) -> str:
    found = re.search(r"`([0-9A-F]{16})`\s+on\s+the\s+simulated\s+card", (source / "README.md").read_text())
    if not found:
        raise SystemExit("FAIL: the README does not say which serial number its examples print")
    return found.group(1)


def run_against_simulator(sim: str, command: list[str], libdir: str, *sim_options: str,
                          cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    with Simulator(sim, *sim_options) as simulator:
        env = dict(simulator.env, LD_LIBRARY_PATH=libdir)
        return subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=PROGRAM_SECONDS)


def output_faults(result: subprocess.CompletedProcess[str], expected: list[str]) -> list[str]:
    if result.returncode != 0:
        return [f"the example exited with {result.returncode}: {result.stdout}{result.stderr}"]
    if result.stdout.split() != expected:
        return [f"the example printed {result.stdout!r}, expected {' '.join(expected)!r}"]
    return []


def c_example_faults(source: Path, sim: str, libdir: str, cc: str) -> list[str]:
    with tempfile.TemporaryDirectory() as work:
        program = Path(work) / "first"
        (Path(work) / "first.c").write_text(readme_block(source, "c"))
        subprocess.run([cc, "-std=c99", "-Wall", "-Werror", f"-I{source}/serial/include", f"-I{source}/card/include",
                        str(Path(work) / "first.c"), "-o", str(program), f"-L{libdir}", "-lOrvel", "-lTarvex",
                        f"-Wl,-rpath,{libdir}"], check=True, timeout=PROGRAM_SECONDS)
        return output_faults(run_against_simulator(sim, [str(program)], libdir), [claimed_serial(source)])


def python_example_faults(source: Path, sim: str, libdir: str, python: str) -> list[str]:
    balance = "4321"  # not the simulated card's default, so the example must read it
    with tempfile.TemporaryDirectory() as work:
        script = Path(work) / "first.py"
        script.write_text(readme_block(source, "python"))
        os.environ.update(PYTHONPATH=str(source / "python" / "src"), ORVEL_LIBRARY_DIR=libdir,
                          PYTHONDONTWRITEBYTECODE="1")
        result = run_against_simulator(sim, [python, str(script)], libdir, "--balance", balance)
        return output_faults(result, [claimed_serial(source), balance])


def csharp_example_faults(source: Path, sim: str, libdir: str, mcs: str, mono: str, binding: str) -> list[str]:
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(binding, work)
        program = Path(work) / "first.exe"
        (Path(work) / "first.cs").write_text(readme_block(source, "csharp"))
        subprocess.run([mcs, "-nologo", "-warnaserror+", f"-r:{Path(binding).name}", f"-out:{program}", "first.cs"],
                       check=True, cwd=work, timeout=PROGRAM_SECONDS)
        result = run_against_simulator(sim, [mono, str(program)], libdir, cwd=Path(work))
        return output_faults(result, [claimed_serial(source)])


def main(argv: list[str]) -> int:
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    check, source = argv[1], Path(argv[2]).resolve()
    # Paths may be relative to where the check was started; the programs run elsewhere.
    rest = [str(Path(a).resolve()) if os.sep in a else a for a in argv[3:]]
    checks = {
        "links": lambda: link_faults(source),
        "commands": lambda: command_faults(source, *rest),
        "tool-examples": lambda: tool_example_faults(source, *rest),
        "c-example": lambda: c_example_faults(source, *rest),
        "python-example": lambda: python_example_faults(source, *rest),
        "csharp-example": lambda: csharp_example_faults(source, *rest),
    }
    if check not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    faults = checks[check]()
    for fault in faults:
        print(f"FAIL: {fault}")
    if not faults:
        print(f"{check}: every check holds")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
