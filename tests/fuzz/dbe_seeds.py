#!/usr/bin/env python3
"""Writes the DOUBLE-BUFFER seeds of the request fuzzer into
tests/fuzz/corpus/requests: dbe-lsb, dbe-msb, and dbe-emulated-lsb,
dbe-emulated-msb on a server that emulates DOUBLE-BUFFER by
Multi-Buffering (back buffers allocated on
windows and freed, drawn into, swapped with each action, the idioms, the
visual and attribute queries, a window destroyed with its back buffer),
each one stream of requests in either byte order, laid out as
fuzz_requests.cpp takes its input: the requests from the front, from the
back the flags byte and the piece size. The ids are those of the fuzzed
client; DOUBLE-BUFFER stands under the major the fuzz fixture gives it.
usage: dbe_seeds.py CORPUS_FOLDER"""
import sys

from seedpack import EMULATED_DBE, write_seeds

DBE = 145
CREATE_WINDOW, DESTROY_WINDOW, MAP_WINDOW, CREATE_GC, POLY_FILL_RECTANGLE = 1, 4, 8, 55, 70
ROOT, BASE = 0x20, 0x100000
W1, W2, B1, B2, GC = BASE | 1, BASE | 2, BASE | 3, BASE | 4, BASE | 5


def window(wid, x, y):
    return (CREATE_WINDOW, 0, "IIhhHHHHII", wid, ROOT, x, y, 100, 80, 2, 1, 0, 0)


REQUESTS = [
    (DBE, 0, "BBxx", 1, 0),
    window(W1, 1000, 10), window(W2, 10, 10), (MAP_WINDOW, 0, "I", W1),
    (DBE, 1, "IIBxxx", W1, B1, 1), (DBE, 1, "IIBxxx", W2, B2, 3),
    (CREATE_GC, 0, "IIII", GC, B1, 4, 0xff00),
    (POLY_FILL_RECTANGLE, 0, "IIhhHH", B1, GC, 5, 5, 50, 40),
    (DBE, 4, ""), (DBE, 3, "I" + "IBxxx" * 2, 2, W1, 0, W2, 2), (DBE, 5, ""),
    (DBE, 3, "IIBxxx", 1, W1, 3),
    (DBE, 6, "I", 0), (DBE, 6, "III", 2, W1, ROOT), (DBE, 7, "I", B1), (DBE, 7, "I", W1),
    (DBE, 2, "I", B2), (DBE, 2, "I", B2),
    (DBE, 1, "IIBxxx", W1, B2, 9), (DBE, 3, "IIBxxx", 1, W2, 0),
    (DESTROY_WINDOW, 0, "I", W1), (DBE, 7, "I", B1), (DBE, 2, "I", B1),
]


if __name__ == "__main__":
    write_seeds(sys.argv[1], (("dbe", REQUESTS),))
    write_seeds(sys.argv[1], (("dbe-emulated", REQUESTS),), EMULATED_DBE)
