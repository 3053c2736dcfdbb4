#!/usr/bin/env python3
"""Writes the GLX seeds of the request fuzzer: tests/fuzz/corpus/requests/glx-lsb
and glx-msb, one stream of GLX requests (a context made current, Render
with small commands, RenderLarge in pieces, in order and out of it,
vendor-private requests by their codes, single requests with counts,
lengths and sizes that fit and that do not) in either byte order, laid out as fuzz_requests.cpp
takes its input: the requests from the front, from the back the flags byte
and the piece size.
usage: glx_seeds.py OUT [msb]"""
import struct, sys
o = ">" if len(sys.argv) > 2 else "<"
M = 250
def req(minor, body=b""):
    body += b"\0" * (-len(body) % 4)
    return struct.pack(o + "BBH", M, minor, 1 + len(body) // 4) + body
base = 0x100000
win = base | 2
reqs = struct.pack(o + "BBHIIhhHHHHII", 1, 24, 8, win, 0x20, 1000, 0, 100, 100, 0, 1, 0, 0)
reqs += req(3, struct.pack(o + "IIIIBxxx", base | 3, 0x22, 0, 0, 0))   # CreateContext
reqs += req(5, struct.pack(o + "III", win, base | 3, 0))               # MakeCurrent
clear = struct.pack(o + "HH4f", 20, 130, .25, .5, .75, 1) + struct.pack(o + "HHI", 8, 127, 0x4000)
lists = struct.pack(o + "HHIII", 16, 2, 1, 0x1406, 7)
reqs += req(1, struct.pack(o + "I", 1) + clear + lists)                # Render
large = struct.pack(o + "II4f", 24, 130, .1, .2, .3, .4)
for k, (a, b) in enumerate(((0, 12), (12, 16), (16, 24)), 1):        # RenderLarge 1-3 of 3
    reqs += req(2, struct.pack(o + "IHHI", 1, k, 3, b - a) + large[a:b])
reqs += req(2, struct.pack(o + "IHHI", 1, 3, 2, 4) + large[:4])     # beyond the count
reqs += req(16, struct.pack(o + "III", 90066, 1, 2) + struct.pack(o + "I", 4) + b"fast")
# Single requests with counts, fitting and not (GenTextures, AreTexturesResident,
# DeleteTextures, GenQueries, ReadPixels), and the vendor requests read by
# the proxy (the texture-object codes, GetFBConfigsSGIX, head windows).
reqs += req(145, struct.pack(o + "II", 1, 3)) + req(145, struct.pack(o + "II", 1, 0x40000000))
reqs += req(143, struct.pack(o + "II3I", 1, 3, 1, 2, 3)) + req(143, struct.pack(o + "III", 1, 0xffffffff, 1))
reqs += req(144, struct.pack(o + "III", 1, 2, 1)) + req(162, struct.pack(o + "II", 1, 2))
reqs += req(111, struct.pack(o + "IiiIIIIBBxx", 1, 0, 0, 4, 2, 0x1908, 0x1401, 0, 0))
reqs += req(17, struct.pack(o + "III", 13, 1, 3)) + req(17, struct.pack(o + "IIII", 11, 1, 2, 1))
reqs += req(16, struct.pack(o + "III3I", 12, 1, 3, 1, 2, 3)) + req(17, struct.pack(o + "III", 14, 1, 1))
reqs += req(17, struct.pack(o + "III", 0x10004, 0, 0)) + req(17, struct.pack(o + "III", 2053, 0, win))
# The proxy's own object requests at their limits and past them
# (glxObjectCountLimit, glxObjectTextLimit, glxBufferDataLimit of
# Xext/glxobjects.h): counts, info-log and source lengths, names ended
# within the request and not, buffer sub-data sizes.
COUNTS, TEXT, DATA = 1 << 16, 1 << 20, 1 << 26
reqs += req(169, struct.pack(o + "I", 1)) + req(168, struct.pack(o + "II", 1, 0x8B31))
for count in (3, COUNTS, COUNTS + 1, 0xffffffff):
    reqs += req(187, struct.pack(o + "II", 1, count)) + req(173, struct.pack(o + "III", 1, 1, count))
reqs += req(186, struct.pack(o + "II3I", 1, 3, 1, 2, 3)) + req(186, struct.pack(o + "IIII", 1, 0x40000000, 1, 2))
for length in (0, 64, TEXT, TEXT + 1, 0x80000000):
    for minor in (172, 178, 200, 201):
        reqs += req(minor, struct.pack(o + "III", 1, 1, length))
    reqs += req(175, struct.pack(o + "IIII", 1, 1, 0, length))
reqs += req(174, struct.pack(o + "II", 1, 1) + b"abc\0") + req(180, struct.pack(o + "II", 1, 1) + b"abcd")
for size in (8, DATA, DATA + 1, (1 << 32) + 8):
    reqs += req(189, struct.pack(o + "IQQI", 1, 0, size, 0x8892))
reqs += req(191, struct.pack(o + "IQII", 1, 0, 0, 0)) + req(193, struct.pack(o + "III", 1, 0x8892, 0x88B8))
reqs += req(198, struct.pack(o + "III", 1, 2, 0x8B4F)) + req(202, struct.pack(o + "II", 1, 1))
# The vendor requests the proxy serves as GLX requests, at their lengths and
# cut short; a pbuffer with attribute pairs and with half a pair; a code
# passed on with a reply, without a tag and with one.
reqs += req(17, struct.pack(o + "IIIII", 0x10001, 0, win, win, base | 3))
reqs += req(17, struct.pack(o + "IIII", 0x10001, 0, win, win))
reqs += req(16, struct.pack(o + "IIIIIIIBxxx", 0x10005, 0, base | 4, 0x22, 0, 0x8014, 0, 0))
reqs += req(16, struct.pack(o + "IIIIII", 0x10006, 0, 0, 0x22, base | 5, base | 6))
reqs += req(16, struct.pack(o + "IIIIIII", 0x10007, 0, 0, 0x22, base | 7, 0x10040, 16) +
            struct.pack(o + "II", 0x801B, 1))
reqs += req(16, struct.pack(o + "IIIIIIII", 0x10007, 0, 0, 0x22, base | 8, 32, 16, 0x801B))
reqs += req(16, struct.pack(o + "III", 0x10008, 0, base | 7)) + req(16, struct.pack(o + "III", 0x10008, 0, base | 6))
reqs += req(16, struct.pack(o + "IIII", 1416, 1, win, 1)) + req(16, struct.pack(o + "III", 1416, 1, win))
reqs += req(17, struct.pack(o + "III", 1295, 0, 2)) + req(17, struct.pack(o + "III", 1295, 1, 2))
n = len(reqs)
tail = bytes(64) + bytes((n & 0xff, n >> 8, 1 if len(sys.argv) > 2 else 0))
open(sys.argv[1], "wb").write(reqs + tail)
