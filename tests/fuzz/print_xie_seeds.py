#!/usr/bin/env python3
"""Writes the XpExtension and XIE seeds of the request fuzzer into
tests/fuzz/corpus/requests: print-lsb, print-msb (every print request,
contexts made, set, asked and destroyed, a page on a window across the
heads, attributes with strings, two of wrong lengths) and xie-lsb, xie-msb
(XIE's resources, a stored flo that imports a window across the heads and
exports to it, run, modified and redefined, an immediate flo, the client
data and flo queries, a paste-up of the client's own, techniques'
parameters, an element overrunning its request), each one stream of
requests in either byte order, laid out as fuzz_requests.cpp takes its
input. The extensions stand under the majors the fuzz fixture gives them.
usage: print_xie_seeds.py CORPUS_FOLDER"""
import sys

from seedpack import write_seeds
from shape_sync_seeds import BASE, MAP_WINDOW, ROOT, window

XP, XIE = 154, 155
CREATE_GC = 55
WINDOW, GC, CONTEXT = BASE | 1, BASE | 2, BASE | 3
LUT, SPACE, LIST, FLO = BASE | 4, BASE | 5, BASE | 6, BASE | 7

PRINT_REQUESTS = [
    window(WINDOW, 1000, 10), (MAP_WINDOW, 0, "I", WINDOW),
    (XP, 0, ""), (XP, 1, "II", 0, 0), (XP, 2, "III4s", CONTEXT, 4, 0, b"lp0\0"), (XP, 3, "I", CONTEXT),
    (XP, 4, ""), (XP, 6, ""), (XP, 6, "I", CONTEXT), (XP, 15, "II", CONTEXT, 3), (XP, 16, "I", CONTEXT),
    (XP, 7, "Bxxx", 1), (XP, 9, "Bxxx", 0), (XP, 13, "I", WINDOW),
    (XP, 11, "IIHH4s", WINDOW, 4, 0, 0, b"data"), (XP, 14, "Bxxx", 0), (XP, 10, "Bxxx", 0), (XP, 8, "Bxxx", 0),
    (XP, 12, "II", CONTEXT, 100), (XP, 17, "IBxxx", CONTEXT, 1),
    (XP, 18, "IIBBxx8s", CONTEXT, 8, 1, 1, b"*copy: 2"), (XP, 19, "IIBxxx4s", CONTEXT, 4, 1, b"copy"),
    (XP, 21, "I", CONTEXT), (XP, 22, ""), (XP, 23, "IHxx", CONTEXT, 300), (XP, 24, "I", CONTEXT),
    (XP, 20, ""), (XP, 5, "I", CONTEXT), (XP, 3, "II", CONTEXT, 0), (XP, 0, "I", 0),
]

IMPORT = "HHIhhHHIB3x"    # ImportDrawable
EXPORT = "HHHhhxxII"      # ExportDrawable
IMPORT_LUT = "HHI"
PASTE_UP = "HHHxxIIIII" + "HxxII"


def flo_elements(drawable):
    return ((4, 6, drawable, 10, 5, 80, 40, 0, 1), (33, 5, 1, 3, 4, drawable, GC))


XIE_REQUESTS = [
    window(WINDOW, 1000, 10), (MAP_WINDOW, 0, "I", WINDOW), (CREATE_GC, 0, "III", GC, WINDOW, 0),
    (XIE, 1, "HH", 5, 0), (XIE, 2, "Bxxx", 2),
    (XIE, 7, "I", LUT), (XIE, 14, "I", SPACE), (XIE, 3, "I", LIST), (XIE, 6, "I", LIST), (XIE, 5, "I", LIST),
    (XIE, 17, "IHxx" + IMPORT + EXPORT + IMPORT_LUT, FLO, 3, *flo_elements(WINDOW)[0], *flo_elements(WINDOW)[1],
     6, 2, LUT),
    (XIE, 19, "IBxxx", FLO, 1),
    (XIE, 20, "IHH" + IMPORT, FLO, 1, 1, 4, 6, WINDOW, 0, 0, 50, 50, 0, 0),
    (XIE, 20, "IHH" + IMPORT_LUT, FLO, 1, 1, 6, 2, LUT),
    (XIE, 21, "IHxx" + IMPORT + EXPORT, FLO, 2, *flo_elements(WINDOW)[0], *flo_elements(WINDOW)[1]),
    (XIE, 16, "IIHBx" + IMPORT + EXPORT, SPACE, 1, 2, 1, *flo_elements(WINDOW)[0], *flo_elements(WINDOW)[1]),
    (XIE, 22, "IIHBBI4s", 0, FLO, 1, 1, 0, 4, b"abcd"), (XIE, 23, "IIIHBB", 0, FLO, 64, 2, 0, 0),
    (XIE, 24, "II", SPACE, 1), (XIE, 25, "II", 0, FLO), (XIE, 26, "II", SPACE, 1),
    # A paste-up of the client's own and a colour allocation's parameters.
    (XIE, 16, "IIHBx" + PASTE_UP, SPACE, 2, 1, 0, 26, 10, 1, 30, 20, 0, 0, 0, 1, 0, 0),
    (XIE, 17, "IHxx" + "HHHBxIIHHI", BASE | 8, 1, 18, 6, 1, 0, 0x20, LIST, 2, 1, 5),
    # A colour-space conversion shifted to a white point; a convolution's
    # kernel and constant.
    (XIE, 17, "IHxx" + "HHHxxHH" + "I" * 9 + "HH" + "III", BASE | 10, 1, 17, 16, 1, 2, 13, *range(1, 10), 2, 3,
     1, 2, 3),
    (XIE, 17, "IHxx" + "HHHxxiiHBBHH" + "I" * 4, BASE | 11, 1, 20, 10, 1, 0, 0, 0, 7, 1, 2, 3, 0x3f800000, 1, 2, 3),
    # An element overrunning the request, one shorter than its fixed part.
    (XIE, 17, "IHxx" + "HHHBx", BASE | 9, 1, 12, 9, 1, 0),
    (XIE, 17, "IHxx" + "HHI", BASE | 9, 1, 4, 2, WINDOW),
    (XIE, 18, "I", FLO), (XIE, 8, "I", LUT), (XIE, 15, "I", SPACE), (XIE, 4, "I", LIST),
]

if __name__ == "__main__":
    write_seeds(sys.argv[1], (("print", PRINT_REQUESTS), ("xie", XIE_REQUESTS)))
