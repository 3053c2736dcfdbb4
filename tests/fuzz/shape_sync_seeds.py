#!/usr/bin/env python3
"""Writes the SHAPE and SYNC seeds of the request fuzzer into
tests/fuzz/corpus/requests: shape-lsb, shape-msb (windows shaped by
rectangles, combinations, offsets, a bitmap and its removal, the queries)
and sync-lsb, sync-msb (counters, an alarm, a wait, a fence, priorities),
each one stream of requests in either byte order, laid out as
fuzz_requests.cpp takes its input: the requests from the front, from the
back the flags byte and the piece size. The ids are those of the fuzzed
client; SHAPE and SYNC stand under the majors the fuzz fixture gives them.
usage: shape_sync_seeds.py CORPUS_FOLDER"""
import sys

from seedpack import write_seeds

SHAPE, SYNC = 129, 134
CREATE_WINDOW, MAP_WINDOW, CREATE_PIXMAP = 1, 8, 53
ROOT, BASE = 0x20, 0x100000
W1, W2, PIXMAP = BASE | 1, BASE | 2, BASE | 3
COUNTER, ALARM, FENCE = BASE | 0x10, BASE | 0x11, BASE | 0x12
RECT = "hhHH"


def window(wid, x, y):
    return (CREATE_WINDOW, 0, "IIhhHHHHII", wid, ROOT, x, y, 100, 80, 2, 1, 0, 0)


SHAPE_REQUESTS = [
    window(W1, 1000, 10), (MAP_WINDOW, 0, "I", W1), window(W2, 50, 50), (MAP_WINDOW, 0, "I", W2),
    (SHAPE, 6, "IB3x", W1, 1),
    (SHAPE, 1, "BBBxIhh" + RECT * 3, 0, 0, 0, W1, 0, 0, 0, 0, 30, 20, 50, 10, 20, 40, -2, -2, 6, 6),
    (SHAPE, 1, "BBBxIhh" + RECT * 2, 1, 0, 3, W1, 3, -1, 0, 0, 10, 10, 20, 0, 10, 10),
    (SHAPE, 3, "BBBxIhhI", 2, 0, 1, W1, 4, 4, W2),
    (SHAPE, 4, "BxxxIhh", 0, W1, -3, 5),
    (CREATE_PIXMAP, 1, "IIHH", PIXMAP, ROOT, 8, 8),
    (SHAPE, 2, "BBxxIhhI", 1, 2, W1, 1, 1, PIXMAP),
    (SHAPE, 5, "I", W1), (SHAPE, 7, "I", W1), (SHAPE, 8, "IB3x", W1, 0), (SHAPE, 8, "IB3x", W1, 2),
    (SHAPE, 0, ""),
    (SHAPE, 2, "BBxxIhhI", 0, 1, W1, 0, 0, 0),
    (SHAPE, 1, "BBBxIhh" + RECT, 3, 2, 1, W2, 0, 0, 5, 5, 10, 10),
]
SYNC_REQUESTS = [
    (SYNC, 0, "BBxx", 3, 1), (SYNC, 1, ""), (SYNC, 2, "IiI", COUNTER, 0, 5), (SYNC, 3, "IiI", COUNTER, 0, 7),
    (SYNC, 4, "IiI", COUNTER, 0, 1), (SYNC, 5, "I", COUNTER),
    (SYNC, 8, "IIIIiIIiII", ALARM, 0x3f, COUNTER, 0, 0, 10, 2, 0, 1, 1),
    (SYNC, 9, "IIiI", ALARM, 4, 0, 20), (SYNC, 10, "I", ALARM),
    (SYNC, 7, "IIiIIiI", COUNTER, 0, 0, 3, 2, 0, 1),
    window(W1, 1000, 10), (SYNC, 14, "IIB3x", W1, FENCE, 0), (SYNC, 15, "I", FENCE),
    (SYNC, 18, "I", FENCE), (SYNC, 19, "I", FENCE), (SYNC, 16, "I", FENCE), (SYNC, 17, "I", FENCE),
    (SYNC, 12, "Ii", 0, 5), (SYNC, 13, "I", W1), (SYNC, 11, "I", ALARM), (SYNC, 6, "I", COUNTER),
]


if __name__ == "__main__":
    write_seeds(sys.argv[1], (("shape", SHAPE_REQUESTS), ("sync", SYNC_REQUESTS)))
