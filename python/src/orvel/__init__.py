"""orvel: electronic-purse cards in a serial card reader, over the Tarvex
(serial line) and Orvel (card) C libraries, through ctypes.

    import orvel

    with orvel.Port(7, baud=9600) as port:
        card = orvel.Card(port)
        card.power_on()
        print(card.serial_number().hex(), card.balance())

``Port`` opens and closes a serial port; ``Card`` has one method per card
command; ``orvel.helpers`` holds the framing and cipher helpers;
``orvel.testing`` starts the simulated reader and card for tests. Errors
are ``PortError`` (``PortNotOpenError`` for a port that is not open) and
``CardError`` (with the C function, its result code and its meaning), ``LibraryNotFoundError`` when the libraries are missing,
and ValueError or TypeError for arguments refused before any call.

The libraries are loaded on first use; ``native()`` gives every exported C
function, declared, for calls the classes do not cover.
"""

from __future__ import annotations

from . import helpers
from ._library import LIBRARY_DIR_VARIABLE, native, search_places
from .card import Balance, Card, DerivedKeys, KeyFileSelection, PurseKey, SystemKey
from .errors import CardError, LibraryNotFoundError, NativeError, OrvelError, PortError, PortNotOpenError
from .port import BAUD_RATES, Port

__version__ = "1.0.0"

__all__ = [
    "BAUD_RATES",
    "Balance",
    "Card",
    "CardError",
    "DerivedKeys",
    "KeyFileSelection",
    "LIBRARY_DIR_VARIABLE",
    "LibraryNotFoundError",
    "NativeError",
    "OrvelError",
    "Port",
    "PortError",
    "PortNotOpenError",
    "PurseKey",
    "SystemKey",
    "helpers",
    "native",
    "search_places",
]
