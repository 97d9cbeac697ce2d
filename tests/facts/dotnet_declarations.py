"""Checks the C# binding's P/Invoke declarations against the exported
prototypes of the public C headers: the same functions, each in the class of
its library, the same number of arguments, argument and result types the C
types allow, cdecl, and every C bool marshalled as one byte (C#'s default is
a four-byte BOOL, which reads a false result as true).

    python3 dotnet_declarations.py --headers tarvex.h orvel.h ciphon.h --binding NativeMethods.cs

Exits 0 and prints a summary when they agree, 1 with one line per problem."""

from __future__ import annotations

import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

# C type -> the C# types that marshal it. Pointers are caller-owned byte[]
# buffers; char is one byte (C#'s char is two).
ALLOWED = {
    "void": {"void"},
    "int": {"int"},
    "bool": {"bool"},
    "char": {"byte", "sbyte"},
    "unsigned char": {"byte"},
    "unsigned short": {"ushort"},
    "uint32_t": {"uint"},
    "void *": {"IntPtr"},
    "unsigned char *": {"byte[]"},
    "const unsigned char *": {"byte[]"},
    "char *": {"byte[]"},
    "const char *": {"byte[]"},
}
# The library each header's functions come from, and its C# class.
LIBRARY_OF_HEADER = {"tarvex.h": "Tarvex", "orvel.h": "Orvel", "ciphon.h": "Ciphon"}
CLASS_OF_LIBRARY = {"Tarvex": "TarvexApi", "Orvel": "OrvelApi", "Ciphon": "CiphonApi"}
ONE_BYTE_BOOL = "MarshalAs(UnmanagedType.U1)"

_PROTOTYPE = re.compile(r"\b(?:TARVEX|ORVEL|CIPHON)_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", re.S)
_CLASS = re.compile(r"\bclass\s+(\w+)")
_LIB = re.compile(r'const\s+string\s+Lib\s*=\s*"(\w+)"')
_EXTERN = re.compile(r"((?:\[[^\]]*\]\s*)+)public\s+static\s+extern\s+([\w.\[\]]+)\s+(\w+)\s*\(([^)]*)\)\s*;", re.S)


@dataclass(frozen=True)
class CFunction:
    library: str
    result: str
    params: tuple[str, ...]


@dataclass(frozen=True)
class CsParam:
    type: str
    attributes: tuple[str, ...]  # "Out", "In", "MarshalAs(UnmanagedType.U1)", ...
    modifier: str  # "ref", "out", "in" or ""


@dataclass(frozen=True)
class CsFunction:
    cls: str
    library: str
    result: str
    result_attributes: tuple[str, ...]
    import_attributes: str
    params: tuple[CsParam, ...]


def _c_type(text: str) -> str:
    return " ".join(text.replace("*", " * ").split())


def parse_header(text: str, library: str) -> dict[str, CFunction]:
    functions = {}
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    for result, name, params in _PROTOTYPE.findall(text):
        types = []
        if params.strip() not in ("", "void"):
            for param in params.split(","):
                words = param.replace("*", " * ").split()
                types.append(_c_type(" ".join(words[:-1])))  # without the parameter's name
        functions[name] = CFunction(library, _c_type(result), tuple(types))
    return functions


def _split_top(text: str) -> list[str]:
    """Splits at the commas outside brackets and parentheses."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current)
    return [p.strip() for p in parts]


def _attributes(text: str) -> list[str]:
    return [a.strip() for group in re.findall(r"\[([^\]]*)\]", text) for a in _split_top(group)]


def _param(text: str) -> CsParam:
    leading = re.match(r"(?:\s*\[[^\]]*\])*", text)
    attributes = _attributes(leading.group(0)) if leading else []
    rest = text[leading.end() if leading else 0:].split()
    modifier = rest.pop(0) if rest and rest[0] in ("ref", "out", "in", "params") else ""
    return CsParam(" ".join(rest[:-1]).replace(" []", "[]"), tuple(attributes), modifier)


def parse_binding(text: str) -> tuple[dict[str, CsFunction], list[str]]:
    text = re.sub(r"//[^\n]*", "", text)
    functions: dict[str, CsFunction] = {}
    problems = []
    classes = list(_CLASS.finditer(text))
    for i, match in enumerate(classes):
        body = text[match.end():classes[i + 1].start() if i + 1 < len(classes) else len(text)]
        lib = _LIB.search(body)
        for attrs, result, name, params in _EXTERN.findall(body):
            if name in functions:
                problems.append(f"{name}: declared twice")
            import_attrs = " ".join(a for a in re.findall(r"\[([^\]]*)\]", attrs) if a.startswith("DllImport"))
            result_attrs = tuple(a.strip() for group in re.findall(r"\[return:\s*([^\]]*)\]", attrs)
                                 for a in _split_top(group))
            functions[name] = CsFunction(match.group(1), lib.group(1) if lib else "", result, result_attrs,
                                         import_attrs, tuple(_param(p) for p in _split_top(params)))
    return functions, problems


def check(headers: dict[str, str], binding: str) -> list[str]:
    """The problems found; empty when the binding matches the headers."""
    declared: dict[str, CFunction] = {}
    for name, text in headers.items():
        declared.update(parse_header(text, LIBRARY_OF_HEADER[name]))
    bound, problems = parse_binding(binding)
    if not declared:
        problems.append("no exported prototype found in the headers")
    for name in sorted(declared.keys() - bound.keys()):
        problems.append(f"{name}: exported by {declared[name].library} but not declared in C#")
    for name in sorted(bound.keys() - declared.keys()):
        problems.append(f"{name}: declared in C# but exported by no header")
    for name in sorted(declared.keys() & bound.keys()):
        c, cs = declared[name], bound[name]
        where = f"{name}"
        if cs.library != c.library or cs.cls != CLASS_OF_LIBRARY[c.library]:
            problems.append(f"{where}: in {cs.cls} (Lib {cs.library!r}), but {c.library} exports it")
        if "DllImport" not in cs.import_attributes or "CallingConvention.Cdecl" not in cs.import_attributes and \
                "CallingConvention = Cdecl" not in cs.import_attributes:
            problems.append(f"{where}: not imported as cdecl ({cs.import_attributes or 'no DllImport'})")
        if cs.result not in ALLOWED.get(c.result, set()):
            problems.append(f"{where}: returns {cs.result} in C#, {c.result} in C")
        if c.result == "bool" and ONE_BYTE_BOOL not in cs.result_attributes:
            problems.append(f"{where}: the bool result is not marshalled as one byte ([return: {ONE_BYTE_BOOL}])")
        if len(cs.params) != len(c.params):
            problems.append(f"{where}: {len(cs.params)} arguments in C#, {len(c.params)} in C")
            continue
        for index, (c_type, param) in enumerate(zip(c.params, cs.params), start=1):
            arg = f"{where} argument {index}"
            if param.modifier:
                problems.append(f"{arg}: '{param.modifier}' passes a pointer to a managed value, not a buffer")
            if param.type not in ALLOWED.get(c_type, set()):
                problems.append(f"{arg}: {param.type} in C#, {c_type} in C")
            if c_type == "bool" and ONE_BYTE_BOOL not in param.attributes:
                problems.append(f"{arg}: the bool is not marshalled as one byte ([{ONE_BYTE_BOOL}])")
            if c_type.startswith("const ") and "Out" in param.attributes:
                problems.append(f"{arg}: [Out] on a buffer the C function only reads ({c_type})")
    return problems


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--headers", nargs="+", type=Path, required=True)
    parser.add_argument("--binding", type=Path, required=True)
    args = parser.parse_args(argv)
    headers = {path.name: path.read_text() for path in args.headers}
    problems = check(headers, args.binding.read_text())
    for problem in problems:
        print(f"{args.binding.name}: {problem}")
    if problems:
        return 1
    count = sum(len(parse_header(text, LIBRARY_OF_HEADER[name])) for name, text in headers.items())
    print(f"{args.binding.name}: {count} declarations match the headers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
