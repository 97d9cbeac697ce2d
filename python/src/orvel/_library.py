"""Finding and loading the native libraries, once per process.

The three libraries always come from one place, the first of these that
holds the card library:

1. the folder named by the environment variable ORVEL_LIBRARY_DIR, when it
   is set (then nowhere else);
2. the package's own folder (a copy shipped beside the modules);
3. the install prefix's library folder, recorded in ``_install_location`` by
   ``cmake --install``;
4. the system's library search path (the dynamic loader's own rules:
   LD_LIBRARY_PATH, the linker cache, the default folders; PATH on Windows).
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, NamedTuple

from ._functions import CIPHON, ORVEL, SIGNATURES, TARVEX
from .errors import LibraryNotFoundError

LIBRARY_DIR_VARIABLE = "ORVEL_LIBRARY_DIR"

PACKAGE_DIR = Path(__file__).resolve().parent


def file_names() -> dict[str, str]:
    """The file name of each library on this platform."""
    if sys.platform == "win32":
        return {name: f"{name}.dll" for name in (TARVEX, CIPHON, ORVEL)}
    return {name: f"lib{name}.so.1" for name in (TARVEX, CIPHON, ORVEL)}


class Place(NamedTuple):
    """A place to look for the libraries: a folder, or None for the system's search."""

    directory: Path | None
    description: str

    def __str__(self) -> str:
        if self.directory is None:
            return self.description
        return f"{self.directory} ({self.description})"


def _installed_dir(attribute: str) -> Path | None:
    """A folder recorded by ``cmake --install``, relative to the package."""
    try:
        from . import _install_location  # type: ignore[attr-defined]
    except ImportError:
        return None
    relative = getattr(_install_location, attribute, None)
    if not isinstance(relative, str):
        return None
    return (PACKAGE_DIR / relative).resolve()


def installed_library_dir() -> Path | None:
    return _installed_dir("LIBRARY_DIR")


def installed_program_dir() -> Path | None:
    return _installed_dir("PROGRAM_DIR")


def search_places() -> list[Place]:
    """Where the libraries are looked for, in order."""
    override = os.environ.get(LIBRARY_DIR_VARIABLE)
    if override:
        return [Place(Path(override), f"{LIBRARY_DIR_VARIABLE}")]
    places = [Place(PACKAGE_DIR, "beside the package")]
    installed = installed_library_dir()
    if installed is not None:
        places.append(Place(installed, "the install prefix"))
    loader = "PATH" if sys.platform == "win32" else "LD_LIBRARY_PATH, the linker cache, the default folders"
    places.append(Place(None, f"the system's library search path ({loader})"))
    return places


class Native:
    """The loaded libraries: one attribute per exported function, declared
    from the signature table, and where each library came from."""

    def __init__(self, libraries: dict[str, ctypes.CDLL], paths: dict[str, str]) -> None:
        self.libraries = libraries
        self.paths = paths
        for signature in SIGNATURES:
            library = libraries[signature.library]
            try:
                function = getattr(library, signature.name)
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{paths[signature.library]} does not export {signature.name}: "
                    "it is not the library this package was written for",
                    searched=(),
                ) from None
            function.argtypes = signature.argtypes
            function.restype = signature.restype
            setattr(self, signature.name, function)

    # Every function is set in __init__; this only tells type checkers so.
    def __getattr__(self, name: str) -> Any:
        raise AttributeError(name)


def _load_from(place: Place, names: dict[str, str]) -> Native | None:
    """The libraries from one place, or None when the card library is not there."""
    if place.directory is None:
        # The system's search: the card library brings the other two along.
        try:
            ctypes.CDLL(names[ORVEL])
        except OSError:
            return None
        order = (ORVEL, TARVEX, CIPHON)
    else:
        if not (place.directory / names[ORVEL]).exists():
            return None
        if sys.platform == "win32":
            # Orvel.dll finds Tarvex.dll and Ciphon.dll beside itself.
            os.add_dll_directory(str(place.directory))
        # Dependencies first, so that the card library binds to these very copies.
        order = (TARVEX, CIPHON, ORVEL)
    libraries: dict[str, ctypes.CDLL] = {}
    paths: dict[str, str] = {}
    for library in order:
        target = names[library] if place.directory is None else str(place.directory / names[library])
        try:
            libraries[library] = ctypes.CDLL(target)
        except OSError as error:
            raise LibraryNotFoundError(
                f"found {names[ORVEL]} in {place} but could not load {names[library]} there: {error}",
                searched=(str(place),),
            ) from error
        paths[library] = target
    return Native(libraries, paths)


_lock = threading.Lock()
_native: Native | None = None


def native() -> Native:
    """The loaded libraries; loads them on first use."""
    global _native
    if _native is not None:
        return _native
    with _lock:
        if _native is None:
            names = file_names()
            places = search_places()
            for place in places:
                loaded = _load_from(place, names)
                if loaded is not None:
                    _native = loaded
                    break
            else:
                looked = "; ".join(str(p) for p in places)
                raise LibraryNotFoundError(
                    f"could not find {names[ORVEL]} (with {names[TARVEX]} and {names[CIPHON]}); looked in: "
                    f"{looked}. Set {LIBRARY_DIR_VARIABLE} to the folder that holds them.",
                    searched=tuple(str(p) for p in places),
                )
    return _native


def library_dir() -> Path | None:
    """The folder the libraries were loaded from, None when the system's search found them."""
    paths = native().paths
    orvel = Path(paths[ORVEL])
    return orvel.parent if orvel.is_absolute() else None
