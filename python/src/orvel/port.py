"""A serial port of the serial line library (Tarvex), as a context manager."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import time
from types import TracebackType

from . import _values
from ._library import native
from ._meanings import meaning
from .errors import PortError, PortNotOpenError

# The serial library's port numbers and rates (common/include/orvel_common/:
# device_names.h, baud_rates.h); tests/facts holds these copies equal.
PORT_NUMBERS = range(0, 201)
BAUD_RATES = (110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 256000)
PARITIES = "NOEM"
STOP_BITS = {1: 1, 1.5: 0, 2: 2}  # the library's stop-bits code: 1 one, 2 two, any other one and a half
MAX_TIMEOUT_MS = 2**31 - 1
MAX_TRANSFER = 2**32 - 1
# The library holds every read budget 500*n + T to this many ms, so a read
# of more bytes than MAX_READ would not get 500 ms for each of them.
MAX_READ_BUDGET_MS = 2**31 - 1 if sys.platform == "win32" else 2**32 - 2
MAX_READ = MAX_READ_BUDGET_MS // 500
# A read waits for bytes in Python, between short sleeps that Ctrl-C ends,
# and calls COM_Read only for bytes already waiting, so that no C call
# blocks. The sleep grows from the first to the last value while the line
# stays silent.
_FIRST_PAUSE_S = 0.001
_LAST_PAUSE_S = 0.02
_DEVICE_GONE = "the device no longer answers (unplugged, or the far end hung up)"

# Calls on one port number must not overlap (their frames would mix on the
# line); the C libraries leave that to the caller, so every call of this
# package on a port holds that port's lock.
_locks_guard = threading.Lock()
_locks: dict[int, threading.RLock] = {}


def port_lock(number: int) -> threading.RLock:
    with _locks_guard:
        lock = _locks.get(number)
        if lock is None:
            lock = _locks[number] = threading.RLock()
        return lock


def check_port_number(number: object) -> int:
    return _values.integer(number, "port number", PORT_NUMBERS.start, PORT_NUMBERS.stop - 1)


def device_for(number: int) -> str | None:
    """The device that port number `number` names here: TARVEX_COM<n> when set,
    otherwise the serial library's default for COMn (None for COM0)."""
    if sys.platform == "win32":
        return f"\\\\?\\COM{number}"
    mapped = os.environ.get(f"TARVEX_COM{number}")
    if mapped:
        return mapped
    return f"/dev/ttyS{number - 1}" if number >= 1 else None


def _open_failure(number: int, result: int) -> PortError:
    device = device_for(number)
    tried = f"tried {device}" if device else "no device is mapped to it"
    why = meaning("COM_Open", result)
    hint = "" if sys.platform == "win32" else (
        f"; point COM{number} at your device with TARVEX_COM{number}=/dev/ttyUSB0, for example")
    reason = ""
    if result == 0 and device and sys.platform != "win32":
        # The device itself did not open: say what is wrong with it.
        from ._device_diagnosis import diagnose  # POSIX modules only
        reason = f": {diagnose(device)}"
        if os.environ.get(f"TARVEX_COM{number}") and not os.path.lexists(device):
            # Mapped by name and gone: most often an adapter unplugged or
            # renumbered, so the device is what to look for.
            hint = ("; if it is a USB adapter, check its cable and plug, look in `dmesg` for a disconnect, "
                    "and run `orvel ports` for the name it has now")
    return PortError("COM_Open", result, why, number,
                     message=f"COM{number} did not open ({tried}: {why}; COM_Open returned {result}){reason}{hint}")


class Port:
    """Port number `number` (0 to 200, naming COMn) with its line settings.

    ``open()`` (or entering a ``with`` block) stores the settings
    (COM_Initialize) and opens the port (COM_Open); ``close()`` (or leaving
    the block) closes it (COM_Close), also from another thread, which ends
    a read in progress. A port that will not open raises PortError saying
    which device was tried and why. Every call that needs the line raises
    PortNotOpenError while this object does not hold the port open, even
    when another Port holds the same number.

    baud: one of BAUD_RATES. parity: "N", "O", "E" or "M" (either case).
    stop_bits: 1, 1.5 or 2. timeout_ms: T, the fixed part of every read
    time-out: a read of n bytes waits at most 500*n + T ms.
    """

    def __init__(self, number: int, baud: int = 9600, data_bits: int = 8, parity: str = "N",
                 stop_bits: float = 1, timeout_ms: int = 500) -> None:
        self._number = check_port_number(number)
        self._settings = self._checked_settings(baud, data_bits, parity, stop_bits, timeout_ms)
        self._lock = port_lock(self._number)
        # Guards _opened and _handle: close() takes only this, not the port
        # number's lock, so that it can end a transfer that holds that lock.
        self._guard = threading.Lock()
        self._opened = False
        self._handle: int | None = None

    @staticmethod
    def _checked_settings(baud: int, data_bits: int, parity: str, stop_bits: float,
                          timeout_ms: int) -> tuple[int, int, bytes, int, int]:
        _values.integer(baud, "baud", 0, 2**31 - 1)
        if baud not in BAUD_RATES:
            raise ValueError(f"baud must be one of {', '.join(map(str, BAUD_RATES))}, not {baud}")
        _values.integer(data_bits, "data_bits", 5, 8)
        if not isinstance(parity, str) or len(parity) != 1 or parity.upper() not in PARITIES:
            raise ValueError(f"parity must be one of N, O, E, M, not {parity!r}")
        if isinstance(stop_bits, bool) or stop_bits not in STOP_BITS:
            raise ValueError(f"stop_bits must be 1, 1.5 or 2, not {stop_bits!r}")
        _values.integer(timeout_ms, "timeout_ms", 0, MAX_TIMEOUT_MS)
        return baud, data_bits, parity.upper().encode("ascii"), STOP_BITS[stop_bits], timeout_ms

    @property
    def number(self) -> int:
        """The port number, 0 to 200 (COMn)."""
        return self._number

    @property
    def device(self) -> str | None:
        """The device this port number names (see device_for)."""
        return device_for(self._number)

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<orvel.Port COM{self._number} {self._settings[0]} baud, {state}>"

    # ---- opening and closing

    def open(self) -> Port:
        """Stores the settings and opens the port; raises PortError if it does not open."""
        lib = native()
        baud, data_bits, parity, stop_bits, timeout_ms = self._settings
        with self._lock, self._guard:
            if self._opened:
                return self
            lib.COM_Initialize(self._number, baud, data_bits, parity, stop_bits, timeout_ms)
            result = lib.COM_Open(self._number)
            if result != 1:
                if result == 0 and lib.IsOpened(self._number):
                    # Opened but not configured: the library holds the
                    # device until it is closed, so release it now.
                    lib.COM_Close(self._number)
                raise _open_failure(self._number, result)
            # The handle names this very open: another open of the number
            # after a close gets another one.
            self._handle = lib.GetCommHandle(self._number)
            self._opened = True
        return self

    def close(self) -> None:
        """Closes the port if this object opened it and still holds it. Closing
        twice is harmless. From another thread it ends a transfer in
        progress on this port, which then raises PortNotOpenError."""
        with self._guard:
            if self._opened:
                self._opened = False
                if self._holds_open():
                    native().COM_Close(self._number)
                self._handle = None

    def __enter__(self) -> Port:
        return self.open()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        # A forgotten port is closed rather than held until the process ends.
        try:
            if self._opened:
                self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection time
            pass

    def _holds_open(self) -> bool:
        """Whether the library still holds the open this object made: the
        number's handle (GetCommHandle) is the one it got."""
        return self._handle is not None and native().GetCommHandle(self._number) == self._handle

    @property
    def is_open(self) -> bool:
        """True while this object holds the port open: it opened it, has not
        closed it, and the library still holds that open (not closed
        through the C functions, nor opened again by another Port since)."""
        return self._opened and self._holds_open()

    @property
    def handle(self) -> int | None:
        """The device handle of this object's open (GetCommHandle) while
        ``is_open``, else None."""
        return self._handle if self.is_open else None

    def require_open(self, function: str = "IsOpened") -> None:
        """Raises PortNotOpenError unless ``is_open``; `function` names the C
        function the caller was about to call."""
        if not self.is_open:
            raise PortNotOpenError(function, self._number)

    # ---- settings

    def configure(self, baud: int | None = None, data_bits: int | None = None, parity: str | None = None,
                  stop_bits: float | None = None, timeout_ms: int | None = None) -> None:
        """Applies new line settings to the open port (COM_Setting); the ones
        not given stay. Raises PortError on a result other than 1."""
        old_baud, old_bits, old_parity, old_stop, old_timeout = self._settings
        stop_names = {code: bits for bits, code in STOP_BITS.items()}
        settings = self._checked_settings(
            old_baud if baud is None else baud,
            old_bits if data_bits is None else data_bits,
            old_parity.decode("ascii") if parity is None else parity,
            stop_names[old_stop] if stop_bits is None else stop_bits,
            old_timeout if timeout_ms is None else timeout_ms)
        with self._lock:
            self.require_open("COM_Setting")
            result = native().COM_Setting(self._number, *settings)
            if result != 0:
                # From here on the library keeps the new settings, applied or not.
                self._settings = settings
            if result != 1:
                self.require_open("COM_Setting")
                raise PortError("COM_Setting", result, meaning("COM_Setting", result), self._number)

    def reset_line_state(self) -> None:
        """Resets the stored line-state record to 9600 8N1 (DCB_Clear); it never
        reaches the line by itself."""
        native().DCB_Clear(self._number)

    @property
    def debug(self) -> bool:
        """The port's debug flag (Get_DebugFlag / DebugSetting); only stored."""
        return bool(native().Get_DebugFlag(self._number))

    @debug.setter
    def debug(self, value: bool) -> None:
        native().DebugSetting(self._number, 1 if value else 0)

    # ---- transfers

    def read(self, count: int) -> bytes:
        """Reads exactly `count` bytes, 0 to MAX_READ. Raises PortError when
        they do not all arrive within 500*count + T ms (the bytes that did
        are gone), PortNotOpenError when the port is not open or is closed
        during the read.

        The wait is Python's: COM_Read is called only for bytes already in
        the receive queue and never for more than are asked, so Ctrl-C and a
        close from another thread end the read within a few milliseconds."""
        count = _values.integer(count, "count", 0, MAX_READ)
        lib = native()
        with self._lock:
            self.require_open("COM_Read")
            budget_ms = min(max(0, 500 * count + self._settings[4]), MAX_READ_BUDGET_MS)
            deadline = time.monotonic() + budget_ms / 1000
            received = bytearray()
            pause = _FIRST_PAUSE_S
            while len(received) < count:
                waiting = min(int(lib.Get_RxBufferSize(self._number)), count - len(received))
                if waiting > 0:
                    buffer = _values.out_buffer(waiting)
                    if not lib.COM_Read(self._number, buffer, waiting):
                        self.require_open("COM_Read")
                        raise PortError("COM_Read", 0, meaning("COM_Read", 0), self._number)
                    received += ctypes.string_at(buffer, waiting)
                    pause = _FIRST_PAUSE_S
                    continue
                self.require_open("COM_Read")
                if not lib.SetRxEvent(self._number):
                    # Open, yet the device does not answer: unplugged or hung up.
                    self.require_open("COM_Read")
                    raise PortError("COM_Read", 0, _DEVICE_GONE, self._number)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise PortError("COM_Read", 0, meaning("COM_Read", 0), self._number)
                time.sleep(min(pause, left))
                pause = min(2 * pause, _LAST_PAUSE_S)
        return bytes(received)

    def write(self, data: bytes) -> None:
        """Writes all of `data` (COM_Write); raises PortError if not all of it
        was written within 500*n + 1000 ms, PortNotOpenError when the port
        is not open or is closed during the write."""
        payload = _values.data(data, "data", 0, MAX_TRANSFER)
        buffer = _values.in_buffer(payload)
        with self._lock:
            self.require_open("COM_Write")
            if not native().COM_Write(self._number, buffer, len(payload)):
                self.require_open("COM_Write")
                raise PortError("COM_Write", 0, meaning("COM_Write", 0), self._number)

    def ack_check(self, message: bytes) -> bool:
        """Waits for the acknowledgement 0x06 after the caller sent `message`,
        in at most three one-byte reads, sending `message` again after each
        wrong byte (ACK_Check). True when 0x06 arrived."""
        payload = _values.data(message, "message", 0, 2**31 - 1)
        buffer = _values.in_buffer(payload)
        reply = _values.out_buffer(4)
        with self._lock:
            self.require_open("ACK_Check")
            return bool(native().ACK_Check(self._number, buffer, reply, len(payload)))

    # ---- queues and events

    def clear_input(self) -> None:
        """Discards the receive queue (COM_RxBuffer_Clear)."""
        self._queue_call("COM_RxBuffer_Clear")

    def clear_output(self) -> None:
        """Discards the transmit queue (COM_TxBuffer_Clear)."""
        self._queue_call("COM_TxBuffer_Clear")

    def clear_errors(self) -> None:
        """Clears the device's error state (SetRxEvent)."""
        self._queue_call("SetRxEvent")

    def _queue_call(self, function: str) -> None:
        with self._lock:
            self.require_open(function)
            if getattr(native(), function)(self._number) == 0:
                self.require_open(function)
                raise PortError(function, 0, meaning(function, 0), self._number)

    @property
    def in_waiting(self) -> int:
        """Bytes waiting in the receive queue (Get_RxBufferSize); 0 unless ``is_open``."""
        return int(native().Get_RxBufferSize(self._number)) if self.is_open else 0

    @property
    def out_waiting(self) -> int:
        """Bytes still waiting in the transmit queue (Get_TxBufferSize); 0 unless ``is_open``."""
        return int(native().Get_TxBufferSize(self._number)) if self.is_open else 0

    def wait_rx_event(self) -> bool:
        """Blocks until a character arrives (WaitRxEvent), with no time limit.
        True when a received character ended the wait, False when the device
        failed; PortNotOpenError when the port is not open or is closed
        during the wait."""
        self.require_open("WaitRxEvent")
        arrived = bool(native().WaitRxEvent(self._number))
        if not arrived:
            self.require_open("WaitRxEvent")
        return arrived
