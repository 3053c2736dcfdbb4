#!/usr/bin/env python3
"""Writes the MIT-SHM and XVideo seeds of the request fuzzer:
tests/fuzz/corpus/requests/shm-video-lsb and shm-video-msb, one stream of
requests of both (the segment each session attaches, images put and got
through it in every format, with offsets at and past its end, and every
XVideo request on the ports of the fuzzer's adaptors and others) in either
byte order, laid out as fuzz_requests.cpp takes its input: the requests
from the front, from the back the flags byte (the byte order, and a server
that shares memory for the little-endian one) and the piece size.
usage: shm_video_seeds.py OUT [msb]"""
import struct, sys

from seedpack import MSB, SHARED_MEMORY, order, request, write_stream

msb = len(sys.argv) > 2
o = order(msb)
SHM, XV = 141, 140
base = 0x100000
root, seg, gc = 0x20, base | 0x700, base | 0x11


def req(major, minor, body=b""):
    return request(o, major, minor, body)


reqs = struct.pack(o + "BBHIII", 55, 0, 4, gc, root, 0)  # CreateGC
reqs += req(SHM, 0) + req(SHM, 1, struct.pack(o + "IIB3x", base | 0x12, 0x7fffff00, 1))
for fmt, depth, offset in ((2, 24, 0), (1, 24, 100), (0, 1, 0), (2, 24, 0xfffffff0), (2, 24, 65000), (3, 24, 0)):
    reqs += req(SHM, 3, struct.pack(o + "IIHHHHHHhhBBB1xII", root, gc, 64, 32, 1, 2, 60, 30, 1000, 5, depth, fmt, 1,
                                    seg, offset))
for fmt, mask, offset in ((2, 0xffffffff, 0), (1, 0x00ff00ff, 8), (1, 0xff000000, 0), (2, 0xffffff, 60000)):
    reqs += req(SHM, 4, struct.pack(o + "IhhHHIB3xII", root, 1000, 0, 48, 20, mask, fmt, seg, offset))
reqs += req(SHM, 5, struct.pack(o + "IIHHB3xII", base | 0x13, root, 8, 8, 24, seg, 0))
for port in (0x41, 0x99):
    reqs += req(XV, 0) + req(XV, 1, struct.pack(o + "I", root)) + req(XV, 2, struct.pack(o + "I", port))
    reqs += req(XV, 3, struct.pack(o + "II", port, 0)) + req(XV, 4, struct.pack(o + "II", port, 0))
    for minor in (5, 6, 7, 8):
        reqs += req(XV, minor, struct.pack(o + "IIIhhHHhhHH", port, root, gc, 0, 0, 8, 8, 1000, 0, 16, 16))
    reqs += req(XV, 9, struct.pack(o + "II", port, root)) + req(XV, 10, struct.pack(o + "IB3x", root, 1))
    reqs += req(XV, 11, struct.pack(o + "IB3x", port, 1))
    reqs += req(XV, 12, struct.pack(o + "IHHHHB3x", port, 8, 8, 16, 16, 1))
    reqs += req(XV, 13, struct.pack(o + "IIi", port, 7, 1)) + req(XV, 14, struct.pack(o + "II", port, 7))
    reqs += req(XV, 15, struct.pack(o + "I", port)) + req(XV, 16, struct.pack(o + "I", port))
    reqs += req(XV, 17, struct.pack(o + "IIHH", port, 0x32595559, 8, 8))
    reqs += req(XV, 18, struct.pack(o + "IIIIhhHHhhHHHH", port, root, gc, 0x32595559, 0, 0, 8, 8, 1000, 0, 16, 16, 8,
                                    8) + bytes(128))
    reqs += req(XV, 19, struct.pack(o + "IIIIIIhhHHhhHHHHB3x", port, root, gc, seg, 0x32595559, 0, 0, 0, 8, 8, 1000,
                                    0, 16, 16, 8, 8, 1))
reqs += req(SHM, 2, struct.pack(o + "I", seg)) + req(SHM, 2, struct.pack(o + "I", seg))
write_stream(sys.argv[1], reqs, MSB if msb else SHARED_MEMORY)
