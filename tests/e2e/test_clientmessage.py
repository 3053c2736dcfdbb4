"""ClientMessage events sent with SendEvent from one raw client to another,
in all four pairings of byte orders and in formats 8, 16 and 32: the
receiver through the proxy (two heads) gets the same 32 bytes as the same
receiver on one wide Xvfb directly, where the server does the converting."""

import struct

import harness
from test_properties import RawClient

CREATE_WINDOW, SEND_EVENT, GET_INPUT_FOCUS = 1, 25, 43
CLIENT_MESSAGE, SENT = 33, 0x80
STRING = 31  # a predefined atom: the same on every server


class Receiver(RawClient):
    """A client with one window of its own, the destination of the events."""

    def __init__(self, number, big_endian):
        super().__init__(number, big_endian)
        self.window = self.id_base | 1
        self.send(CREATE_WINDOW, 0, struct.pack(self.o + "IIhhHHHHII", self.window, self.root,
                                                10, 10, 50, 40, 0, 1, 0, 0))
        self.round_trip()

    def round_trip(self):
        self.reply(self.send(GET_INPUT_FOCUS, 0))


def client_message(o, window, fmt):
    """A ClientMessage in byte order `o` whose data has distinct bytes, laid
    out as units of its format."""
    count = 20 * 8 // fmt
    item = {8: "B", 16: "H", 32: "I"}[fmt]
    values = [sum((0x11 * (i * fmt // 8 + b + 1) & 0xff) << (8 * b) for b in range(fmt // 8))
              for i in range(count)]
    return struct.pack(o + "BBHII", CLIENT_MESSAGE, fmt, 0, window, STRING) + \
        struct.pack(o + item * count, *values)


def exchange(number, sender_big, receiver_big):
    """The events one receiver gets from one sender, formats 8, 16 and 32,
    with its window id masked out."""
    r = Receiver(number, receiver_big)
    s = RawClient(number, sender_big)
    got = []
    try:
        for fmt in (8, 16, 32):
            event = client_message(s.o, r.window, fmt)
            s.send(SEND_EVENT, 0, struct.pack(s.o + "II", r.window, 0) + event)
            s.reply(s.send(GET_INPUT_FOCUS, 0))
            unit = r.next()
            window = struct.unpack(r.o + "I", unit[4:8])[0]
            got.append((unit[:4] + b"WWWW" + unit[8:], window == r.window))
            r.round_trip()  # moves the receiver's sequence on between events
    finally:
        s.close()
        r.close()
    return got


class ClientMessages(harness.WideProxyTestCase):

    def test_arrive_as_xvfb_delivers_them_in_every_byte_order_pairing(self):
        p = self.start_proxy()
        for sender_big in (False, True):
            for receiver_big in (False, True):
                with self.subTest(sender="B" if sender_big else "l",
                                  receiver="B" if receiver_big else "l"):
                    ours = exchange(p.number, sender_big, receiver_big)
                    theirs = exchange(self.wide.number, sender_big, receiver_big)
                    self.assertEqual([event[0][0] for event in theirs], [SENT | CLIENT_MESSAGE] * 3)
                    self.assertEqual(ours, theirs)


if __name__ == "__main__":
    harness.main()
