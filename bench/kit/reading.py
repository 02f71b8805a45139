"""Reading a file from outside: a regular file within a bound, never a FIFO
or a device, whose open or read would wait for a writer that may never come."""

import os
import stat


class NotRegular(OSError):
    """The path is there, but it is not a regular file."""


def read_bytes(path, limit):
    """Up to limit + 1 bytes of a regular file (so that the caller can tell it
    is over the limit); OSError otherwise, NotRegular for a FIFO, a device,
    a socket or a folder. The open never waits: O_NONBLOCK."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    try:
        kind = os.fstat(fd).st_mode
        if not stat.S_ISREG(kind):
            what = "a folder" if stat.S_ISDIR(kind) else (
                "a FIFO" if stat.S_ISFIFO(kind) else "not a regular file")
            raise NotRegular(0, f"{what}, not a file")
        chunks, left = [], limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def read_text(path, limit):
    """read_bytes, decoded; UnicodeDecodeError where it is not text."""
    return read_bytes(path, limit).decode()
