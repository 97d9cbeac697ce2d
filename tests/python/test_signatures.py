"""The package's one table of C signatures against the public headers and
the libraries' export tables: every exported function is declared, with
the header's result and argument types, and nothing else is."""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from orvel._functions import CIPHON, ORVEL, SIGNATURES, TARVEX

_C_TYPES = {
    "void": None,
    "int": ctypes.c_int,
    "bool": ctypes.c_bool,
    "char": ctypes.c_char,
    "unsigned char": ctypes.c_ubyte,
    "unsigned short": ctypes.c_ushort,
    "uint32_t": ctypes.c_uint32,
    "void *": ctypes.c_void_p,
    "unsigned char *": ctypes.POINTER(ctypes.c_ubyte),
    "const unsigned char *": ctypes.POINTER(ctypes.c_ubyte),
    "char *": ctypes.POINTER(ctypes.c_char),
    "const char *": ctypes.c_char_p,
}

_LIBRARY_OF_HEADER = {"tarvex.h": TARVEX, "orvel.h": ORVEL, "ciphon.h": CIPHON}
_DECLARATION = re.compile(r"(?:TARVEX|ORVEL|CIPHON)_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", re.S)


def _parse(header: Path) -> dict[str, tuple[str, list[str]]]:
    declared = {}
    for result, name, params in _DECLARATION.findall(header.read_text()):
        types = [] if params.strip() in ("", "void") else [_param_type(p) for p in params.split(",")]
        declared[name] = (_normal(result), types)
    return declared


def _normal(text: str) -> str:
    """A C type spaced as in _C_TYPES: "const char *", "unsigned char"."""
    return " ".join(text.replace("*", " * ").split())


def _param_type(param: str) -> str:
    words = param.replace("*", " * ").split()
    return _normal(" ".join(words[:-1]))  # without the parameter's name


def test_every_exported_function_is_declared_as_its_header_says(headers: dict[str, Path]) -> None:
    table = {s.name: s for s in SIGNATURES}
    assert len(table) == len(SIGNATURES), "a function is declared twice"
    seen = set()
    for header_name, path in headers.items():
        for name, (result, params) in _parse(path).items():
            seen.add(name)
            assert name in table, f"{name} ({header_name}) is not in the table"
            signature = table[name]
            assert signature.library == _LIBRARY_OF_HEADER[header_name], name
            assert signature.restype == _C_TYPES[result], f"{name} returns {result}"
            assert list(signature.argtypes) == [_C_TYPES[p] for p in params], f"{name}({', '.join(params)})"
    assert seen == set(table), f"in the table but in no header: {set(table) - seen}"


def test_the_headers_declare_the_known_export_sets(headers: dict[str, Path]) -> None:
    by_library = {library: {s.name for s in SIGNATURES if s.library == library} for library in (TARVEX, ORVEL, CIPHON)}
    assert {library: len(names) for library, names in by_library.items()} == {TARVEX: 38, ORVEL: 35, CIPHON: 2}


def test_the_loaded_libraries_export_exactly_the_table(lib: object) -> None:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    for library, path in lib.paths.items():  # type: ignore[attr-defined]
        if not Path(path).is_absolute():
            pytest.skip("the libraries came from the system's search path; their files are not known")
        out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.split()[1:2] == ["T"]}
        assert exported == {s.name for s in SIGNATURES if s.library == library}, path
