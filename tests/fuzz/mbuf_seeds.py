#!/usr/bin/env python3
"""Writes the Multi-Buffering seeds of the request fuzzer into
tests/fuzz/corpus/requests: mbuf-lsb, mbuf-msb (image buffers made on
windows, made again, drawn into, displayed, their attributes set and
asked, their area cleared, the buffer information asked, a stereo window
refused, the buffers destroyed and a window destroyed with its buffers),
each one stream of requests in either byte order, laid out as
fuzz_requests.cpp takes its input: the requests from the front, from the
back the flags byte and the piece size. The ids are those of the fuzzed
client; Multi-Buffering stands under the major the fuzz fixture gives it.
usage: mbuf_seeds.py CORPUS_FOLDER"""
import sys

from seedpack import write_seeds

MBUF = 156
CREATE_WINDOW, DESTROY_WINDOW, MAP_WINDOW, CREATE_GC, POLY_FILL_RECTANGLE = 1, 4, 8, 55, 70
ROOT, BASE = 0x20, 0x100000
W1, W2, B1, B2, B3, GC = BASE | 1, BASE | 2, BASE | 3, BASE | 4, BASE | 5, BASE | 6


def window(wid, x, y):
    return (CREATE_WINDOW, 0, "IIhhHHHHII", wid, ROOT, x, y, 100, 80, 2, 1, 0, 0)


REQUESTS = [
    (MBUF, 0, ""),
    window(W1, 1000, 10), window(W2, 10, 10), (MAP_WINDOW, 0, "I", W1),
    (MBUF, 1, "IBBxxII", W1, 1, 2, B1, B2), (MBUF, 1, "IBBxxI", W2, 0, 0, B3),
    (CREATE_GC, 0, "IIII", GC, B1, 4, 0xff00),
    (POLY_FILL_RECTANGLE, 0, "IIhhHH", B2, GC, 5, 5, 50, 40),
    (MBUF, 3, "HHII", 0, 10, B2, B3), (MBUF, 3, "HH", 0, 0),
    (MBUF, 4, "III", W1, 1, 2), (MBUF, 5, "I", W1),
    (MBUF, 6, "III", B1, 1, 3), (MBUF, 7, "I", B2), (MBUF, 7, "I", W1),
    (MBUF, 8, "I", W1), (MBUF, 8, "I", B1),
    (MBUF, 9, "xxxBIIIIhhHHHHII", 24, BASE | 9, ROOT, BASE | 10, BASE | 11, 0, 0, 10, 10, 0, 1, 0, 0),
    (MBUF, 10, "IhhHHxxxB", B1, 0, 0, 20, 20, 1),
    (MBUF, 1, "IBBxxI", W1, 0, 0, B1), (MBUF, 1, "IBBxxII", W1, 0, 0, B3, B3),
    (MBUF, 2, "I", W2), (MBUF, 3, "HHI", 0, 0, B3),
    (DESTROY_WINDOW, 0, "I", W1), (MBUF, 7, "I", B1), (MBUF, 2, "I", W1),
]


if __name__ == "__main__":
    write_seeds(sys.argv[1], (("mbuf", REQUESTS),))
