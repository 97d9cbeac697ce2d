"""Why a serial device did not open, found the way the ``orvel`` tool finds it
(POSIX only): what the path is, what opening it as the serial library does
answers, and who holds it when it is busy. The sentences are the tool's
(tools/orvel/device_diagnosis.cpp); a test (tests/facts) diagnoses the same
devices with both and fails when a sentence differs."""

from __future__ import annotations

import errno
import fcntl
import grp
import os
import pwd
import stat


def _command_name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as comm:
            return comm.readline().strip()
    except OSError:
        return ""


def _lock_holders(st: os.stat_result) -> list[int]:
    """Processes holding a whole-file lock (flock) on the device, from
    /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:3 0 EOF"."""
    holders: list[int] = []
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as locks:
            lines = locks.readlines()
    except OSError:
        return holders
    for line in lines:
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK":
            continue
        try:
            pid = int(fields[4])
            major, minor, inode = fields[5].split(":")
            same = (int(major, 16), int(minor, 16), int(inode)) == (os.major(st.st_dev), os.minor(st.st_dev),
                                                                    st.st_ino)
        except ValueError:
            continue
        if same and pid != os.getpid():
            holders.append(pid)
    return holders


def _open_holders(st: os.stat_result) -> list[int]:
    """Every process (that /proc lets us look into) with the device open."""
    holders = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            descriptors = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue  # another user's process, or gone
        for fd in descriptors:
            try:
                target = os.stat(f"/proc/{entry}/fd/{fd}")
            except OSError:
                continue
            if stat.S_ISCHR(target.st_mode) and target.st_rdev == st.st_rdev:
                holders.append(int(entry))
                break
    return holders


def _busy(path: str, st: os.stat_result) -> str:
    holders = _lock_holders(st) or _open_holders(st)
    text = f"{path} is in use by another process"
    if not holders:
        return text + " (which one, /proc does not show you)"
    named = ", ".join(f"PID {pid} {_command_name(pid)}".rstrip() for pid in holders)
    return f"{text} ({named}); close it there first"


def _no_permission(path: str, st: os.stat_result) -> str:
    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = str(st.st_uid)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    text = f"you may not open {path} (owner {owner}, group {group}, {stat.filemode(st.st_mode)[1:]})"
    if st.st_mode & stat.S_IRGRP and st.st_mode & stat.S_IWGRP:
        return text + f'; join its group {group} with: sudo usermod -aG {group} "$USER", then log in again'
    return text + "; only its owner may open it"


_NOT_SERIAL = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISREG, "a regular file"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISBLK, "a block device (a disk)"),
)


def _terminal_by_number(st: os.stat_result) -> str | None:
    """What the device number says of a terminal the serial library refuses:
    5:0 /dev/tty, 5:1 /dev/console, 4:0-63 the virtual consoles (4:64 on are
    the ttyS serial ports)."""
    if not stat.S_ISCHR(st.st_mode):
        return None
    number = (os.major(st.st_rdev), os.minor(st.st_rdev))
    if number == (5, 0):
        return "it stands for the terminal the program runs in"
    if number == (5, 1):
        return "the system console"
    if number[0] == 4 and number[1] < 64:
        return "a virtual console"
    return None


def _terminal_of(fd: int) -> str | None:
    """The console by identity (in a container a pty may be bound over
    /dev/console), or the program's own controlling terminal by any path."""
    st = os.fstat(fd)
    try:
        console = os.stat("/dev/console")
        if (console.st_dev, console.st_ino) == (st.st_dev, st.st_ino):
            return "the system console"
    except OSError:
        pass
    try:
        os.tcgetpgrp(fd)  # answers only on the caller's controlling terminal
        return "the terminal this program runs in"
    except OSError:
        return None


def diagnose(path: str) -> str:
    """One sentence saying why `path` does not open as a serial line."""
    try:
        st = os.stat(path)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            return f"{path} does not exist"
        if error.errno == errno.EACCES:
            return f"you may not reach {path} (a folder on its path is closed to you)"
        return f"{path} did not open: {error.strerror}"
    for test, kind in _NOT_SERIAL:
        if test(st.st_mode):
            return f"{path} is {kind}, not a serial device"
    # By its number, before opening: /dev/tty without a controlling terminal
    # and /dev/console without root do not open, but are still terminals.
    terminal = _terminal_by_number(st)
    if terminal:
        return f"{path} is a terminal, not a serial line ({terminal})"
    # As the serial library opens it; non-blocking, so a modem line without
    # carrier cannot hold us.
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EPERM):
            return _no_permission(path, st)
        if error.errno == errno.EBUSY:
            return _busy(path, st)
        if error.errno in (errno.ENXIO, errno.ENODEV, errno.EIO):
            return f"{path} has no device behind it (no such serial port on this machine, or the adapter is unplugged)"
        return f"{path} did not open: {error.strerror}"
    try:
        if not os.isatty(fd):
            return f"{path} is a character device but not a serial line (no tty)"
        terminal = _terminal_of(fd)
        if terminal:
            return f"{path} is a terminal, not a serial line ({terminal})"
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return _busy(path, st)
        return (f"{path} opens now: it was in use a moment ago, or its driver refused the raw mode "
                "the serial library sets; try again")
    finally:
        os.close(fd)
