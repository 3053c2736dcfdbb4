#!/usr/bin/env python3
"""Writes the GLX seeds of the request fuzzer: tests/fuzz/corpus/requests/glx-lsb
and glx-msb, one stream of GLX requests (a context made current, Render
with small commands, RenderLarge in pieces, in order and out of it,
vendor-private requests, single requests with counts that fit and that do
not) in either byte order, laid out as fuzz_requests.cpp
takes its input: the requests from the front, from the back the flags byte
and the piece size.
usage: glx_seeds.py OUT [msb]"""
import struct, sys

from seedpack import MSB, order, request, write_stream

msb = len(sys.argv) > 2
o = order(msb)
M = 250
def req(minor, body=b""):
    return request(o, M, minor, body, pad=True)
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
write_stream(sys.argv[1], reqs, MSB if msb else 0)
