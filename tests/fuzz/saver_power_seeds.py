#!/usr/bin/env python3
"""Writes the screen-saver and power seeds of the request fuzzer into
tests/fuzz/corpus/requests: saver-lsb, saver-msb (the Generic Event
Extension's version, MIT-SCREEN-SAVER's queries, selection, a saver window
with pixmaps, colormap and cursor and its removal) and power-lsb, power-msb
(every DPMS, FBPM, SCREEN-SAVER and SUN_ALLPLANES request, some of wrong
lengths, the drawing on a window across the heads and on a pixmap), each one
stream of requests in either byte order, laid out as fuzz_requests.cpp takes
its input. The extensions stand under the majors the fuzz fixture gives
them.
usage: saver_power_seeds.py CORPUS_FOLDER"""
import sys

from seedpack import write_seeds
from shape_sync_seeds import BASE, CREATE_PIXMAP, MAP_WINDOW, ROOT, window

GE, SAVER, DPMS, FBPM, SGI, ALLPLANES = 128, 143, 150, 151, 152, 153
CREATE_COLORMAP = 78
PIXMAP, COLORMAP, WINDOW = BASE | 1, BASE | 2, BASE | 3

SAVER_REQUESTS = [
    (GE, 0, "HH", 1, 0), (SAVER, 0, "BBxx", 1, 1), (SAVER, 1, "I", ROOT), (SAVER, 2, "II", ROOT, 1),
    (CREATE_PIXMAP, 24, "IIHH", PIXMAP, ROOT, 8, 8), (CREATE_COLORMAP, 0, "III", COLORMAP, ROOT, 0),
    (SAVER, 3, "IhhHHHBBII" + "I" * 5, ROOT, 0, 0, 2048, 768, 0, 1, 0, 0, 0x200f, PIXMAP, 5, PIXMAP, 7,
     COLORMAP),
    (SAVER, 3, "IhhHHHBBIII", ROOT, 10, 10, 100, 100, 1, 1, 24, 0, 0x4000, 0),
    (SAVER, 4, "I", ROOT), (SAVER, 5, "I", 1),
]
POWER_REQUESTS = [
    (DPMS, 0, "HH", 1, 1), (DPMS, 1, ""), (DPMS, 2, ""), (DPMS, 3, "HHHxx", 60, 120, 180),
    (DPMS, 3, "HH", 1, 2), (DPMS, 4, ""), (DPMS, 5, ""), (DPMS, 6, "Hxx", 3), (DPMS, 7, ""),
    (DPMS, 8, "I", 1),
    (FBPM, 0, "HH", 1, 1), (FBPM, 1, ""), (FBPM, 2, ""), (FBPM, 3, ""), (FBPM, 4, "Hxx", 2),
    (FBPM, 5, ""), (FBPM, 6, "Hxx", 1), (FBPM, 7, ""),
    (SGI, 0, "BBxx", 1, 0), (SGI, 1, "I", 1), (SGI, 2, "I", 0), (SGI, 1, ""),
    window(WINDOW, 1000, 10), (MAP_WINDOW, 0, "I", WINDOW), (ALLPLANES, 0, ""),
    (ALLPLANES, 1, "IBxxxhhhh", WINDOW, 1, 10, 10, 5, -3), (ALLPLANES, 2, "IBxxxhhhh", WINDOW, 0, 0, 0, 90, 70),
    (ALLPLANES, 3, "Ihhhh", WINDOW, 1, 2, 80, 60), (ALLPLANES, 4, "IhhHH", WINDOW, 2, 3, 20, 10),
    (CREATE_PIXMAP, 24, "IIHH", PIXMAP, ROOT, 8, 8), (ALLPLANES, 5, "IhhHH", PIXMAP, 0, 0, 8, 8),
    (ALLPLANES, 3, "Ihh", WINDOW, 1, 2),
]

if __name__ == "__main__":
    write_seeds(sys.argv[1], (("saver", SAVER_REQUESTS), ("power", POWER_REQUESTS)))
