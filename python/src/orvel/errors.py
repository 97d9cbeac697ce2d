"""The package's exceptions.

``NativeError`` and its two kinds carry what the C function said: its name,
its result code and what that code means. ``PortError`` comes from the
serial line library (a port that will not open, a transfer that timed out),
``PortNotOpenError``, a kind of it, from a call on a port that is not open,
``CardError`` from a card command that returned a non-zero result.
"""

from __future__ import annotations


class OrvelError(Exception):
    """Base of every error this package raises on its own account."""


class LibraryNotFoundError(OrvelError, OSError):
    """The native libraries could not be found or loaded.

    ``searched`` lists the places looked in, in order.
    """

    def __init__(self, message: str, searched: tuple[str, ...]) -> None:
        super().__init__(message)
        self.searched = searched


class NativeError(OrvelError):
    """A C function of the libraries reported a failure."""

    def __init__(self, function: str, result: int, meaning: str, port: int | None = None,
                 message: str | None = None) -> None:
        self.function = function
        self.result = result
        self.meaning = meaning
        self.port = port
        if message is None:
            where = f" on COM{port}" if port is not None else ""
            message = f"{function}{where} returned {result}: {meaning}"
        super().__init__(message)


class PortError(NativeError):
    """A serial port function failed: the port did not open, was not open,
    or a transfer did not complete in time."""


class PortNotOpenError(PortError):
    """The call needs the port open and it is not: never opened, closed (here
    or from another thread), or now held by another Port. Nothing was sent
    or read. ``function`` names the C function that was not called, or the
    one the close ended."""

    def __init__(self, function: str, port: int) -> None:
        super().__init__(function, 0, "the port is not open", port, message=f"COM{port} is not open")


class CardError(NativeError):
    """A card command returned a non-zero result code.

    ``reply`` holds the reply block when the reader's status refused it
    (``receive_frame``), else None.
    """

    def __init__(self, function: str, result: int, meaning: str, port: int | None = None,
                 reply: bytes | None = None) -> None:
        super().__init__(function, result, meaning, port)
        self.reply = reply
