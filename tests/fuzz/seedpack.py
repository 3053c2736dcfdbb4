"""The request packer of the request fuzzer's seed writers (the *_seeds.py
beside it): requests in either byte order, and the tails that
fuzz_requests.cpp reads from the back of its input (the flags byte and the
piece size)."""
import os
import struct

# The flags byte: the client's byte order; a server that shares memory;
# a server that emulates DOUBLE-BUFFER by Multi-Buffering.
MSB, SHARED_MEMORY, EMULATED_DBE = 1, 4, 8


def order(big_endian):
    return ">" if big_endian else "<"


def request(o, major, minor, body=b"", pad=False):
    """One request of `body` under its header, in byte order `o`; `pad`
    rounds the body up to whole words first."""
    if pad:
        body += b"\0" * (-len(body) % 4)
    return struct.pack(o + "BBH", major, minor, 1 + len(body) // 4) + body


def stream(big_endian, requests):
    """The requests of a table of (major, minor, body format, values...)."""
    o = order(big_endian)
    return b"".join(request(o, major, minor, struct.pack(o + fmt, *values) if fmt else b"")
                    for major, minor, fmt, *values in requests)


def whole_piece(flags):
    """The tail of a stream read as one piece of 4096 bytes at the most."""
    return bytes((0x00, 0x10, flags))


def pieces_of(length, flags):
    """The tail of a stream of `length` bytes read in pieces of that size,
    after 64 bytes of padding."""
    return bytes(64) + bytes((length & 0xff, length >> 8, flags))


def write_seeds(folder, named, flags=0):
    """NAME-lsb and NAME-msb in the folder for each (name, requests table),
    each read as one piece."""
    for name, requests in named:
        for big_endian in (False, True):
            path = os.path.join(folder, f"{name}-{'msb' if big_endian else 'lsb'}")
            with open(path, "wb") as f:
                f.write(stream(big_endian, requests) + whole_piece(flags | (MSB if big_endian else 0)))


def write_stream(path, requests, flags):
    """A stream of packed requests, read in pieces of its whole length."""
    with open(path, "wb") as f:
        f.write(requests + pieces_of(len(requests), flags))
