#!/usr/bin/env python3
"""Writes the RENDER seeds of the request fuzzer: tests/fuzz/corpus/requests/render-lsb
and render-msb, one stream of RENDER requests (formats guessed, pictures,
glyph sets and their items, traps, filters, gradients, cursors) in either
byte order, laid out as fuzz_requests.cpp takes its input: the requests
from the front, from the back the flags byte and the piece size.
usage: render_seeds.py OUT [msb]"""
import struct, sys

from seedpack import MSB, order, request, write_stream

msb = len(sys.argv) > 2
o = order(msb)
M=139
def req(minor, body=b""):
    return request(o, M, minor, body)
base=0x100000
reqs = b""
reqs += req(0, struct.pack(o+"II",0,11)) + req(1)
win=base|0x80  # clear of the objects every fuzz session starts with (fuzz_fixture.h)
reqs += struct.pack(o+"BBHIIhhHHHHII",1,24,8,win,0x20,1000,0,100,100,0,1,0,0)
for fmt in range(0x30,0x40):  # the proxy's formats of a fuzz session (fuzz_fixture.h)
    reqs += req(4, struct.pack(o+"IIII", base|(fmt), win, fmt, 0))
pic=base|0x31  # made with the depth-24 format, the second
reqs += req(26, struct.pack(o+"BBBBI",1,0,0,0,pic)+struct.pack(o+"HHHH",1,2,3,4)+struct.pack(o+"hhHH",0,0,5,5))
reqs += req(17, struct.pack(o+"II", base|0x40, 0x30))  # the alpha format, the first
reqs += req(20, struct.pack(o+"II", base|0x40, 2)+struct.pack(o+"II",1,2)+struct.pack(o+"hhhhhh",3,3,0,0,3,0)*2+bytes(32))
reqs += req(23, struct.pack(o+"BBBBIIIIhh",3,0,0,0,pic,pic,0,base|0x40,0,0)+struct.pack(o+"BBBBhh",2,0,0,0,1,1)+bytes(4)+struct.pack(o+"BBBBhh",255,0,0,0,0,0)+struct.pack(o+"I",base|0x40))
reqs += req(25, struct.pack(o+"BBBBIIIIhh",3,0,0,0,pic,pic,0,base|0x40,0,0)+struct.pack(o+"BBBBhh",1,0,0,0,1,1)+struct.pack(o+"I",1))
reqs += req(10, struct.pack(o+"BBBBIIIhh",3,0,0,0,pic,pic,0,0,0)+bytes(40))
reqs += req(30, struct.pack(o+"IHH",pic,8,0)+b"bilinear"+struct.pack(o+"i",1))
reqs += req(34, struct.pack(o+"Iiiii",base|0x50,0,0,10,10)+struct.pack(o+"I",2)+struct.pack(o+"ii",0,65536)+bytes(16))
reqs += req(33, struct.pack(o+"I",base|0x51)+bytes(8))
reqs += req(27, struct.pack(o+"IIHH",base|0x60,pic,0,0))
reqs += req(31, struct.pack(o+"I",base|0x61)+struct.pack(o+"II",base|0x60,10))
reqs += req(32, struct.pack(o+"Ihh",pic,0,0)+bytes(24))
reqs += req(7, struct.pack(o+"I",pic)) + req(19, struct.pack(o+"I", base|0x40)) + req(3) + req(21)
write_stream(sys.argv[1], reqs, MSB if msb else 0)
