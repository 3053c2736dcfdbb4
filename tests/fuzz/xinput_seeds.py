#!/usr/bin/env python3
"""Writes the XInputExtension seeds of the request fuzzer:
tests/fuzz/corpus/requests/xinput-lsb and xinput-msb, one stream of XInput
requests (devices opened, events selected and sent, grabs, focus,
feedbacks, controls, properties of every format, XInput 2 requests) in
either byte order, laid out as fuzz_requests.cpp takes its input: the
requests from the front, from the back the flags byte and the piece size.
usage: xinput_seeds.py OUT [msb]"""
import struct, sys

from seedpack import MSB, order, request, write_stream

msb = len(sys.argv) > 2
o = order(msb)
M=131
def req(minor, body=b""):
    return request(o, M, minor, body)
base=0x100000
win=base|2
reqs = struct.pack(o+"BBHIIhhHHHHII",1,24,8,win,0x20,1000,0,100,100,0,1,0,0)
reqs += req(1, struct.pack(o+"H2x",15)+b"XInputExtension\0")
reqs += req(2) + req(3, struct.pack(o+"B3x",4))
reqs += req(6, struct.pack(o+"IHH",win,2,0)+struct.pack(o+"II",0x443,0x444))
reqs += req(7, struct.pack(o+"I",win)) + req(9, struct.pack(o+"I",win))
reqs += req(8, struct.pack(o+"IHBB",win,1,0,0)+struct.pack(o+"I",0x443))
reqs += req(10, struct.pack(o+"IIB3x",0,0,4))
reqs += req(13, struct.pack(o+"IIHBBBB2x",win,0,1,1,1,0,6)+struct.pack(o+"I",0x643))
reqs += req(14, struct.pack(o+"IB3x",0,6))
reqs += req(17, struct.pack(o+"IBBHHBBBB2x",win,6,255,0,0x8000,1,1,1,0))
reqs += req(18, struct.pack(o+"IHBBB3x",win,0x8000,255,0,6))
reqs += req(21, struct.pack(o+"IIBB2x",win,0,2,7)) + req(20, struct.pack(o+"B3x",7))
reqs += req(22, struct.pack(o+"B3x",6)) + req(30, struct.pack(o+"B3x",6))
reqs += req(23, struct.pack(o+"IBB2x",7,6,1)+struct.pack(o+"BBHxxhhh",1,0,12,3,2,5))
reqs += req(23, struct.pack(o+"IBB2x",1,6,2)+struct.pack(o+"BBHxxHII",2,0,16,2,0x61,0x62))
reqs += req(31, struct.pack(o+"IBBHB3x",win,6,0,1,1)+struct.pack(o+"BBHIIIIhhhhHBB",69,1,0,1,0x20,win,0,1,2,3,4,0,1,6)+struct.pack(o+"I",0x643))
reqs += req(35, struct.pack(o+"HBx",2,6)+struct.pack(o+"HHiiiiiiii",2,36,1,2,3,4,0,1,90,5))
reqs += req(34, struct.pack(o+"HBx",1,6))
for fmt, data in ((8, b"abcd"), (16, struct.pack(o+"HH",1,2)), (32, struct.pack(o+"I",7))):
    reqs += req(37, struct.pack(o+"IIBBBxI",0x72,19,6,fmt,0,len(data)*8//fmt)+data)
reqs += req(39, struct.pack(o+"IIIIB3x",0x72,0,0,10,6)[:20])
reqs += req(47, struct.pack(o+"HH",2,3)) + req(41, struct.pack(o+"IIiiHHiiH2x",0,win,0,0,0,0,65536,65536,2))
write_stream(sys.argv[1], reqs, MSB if msb else 0)
