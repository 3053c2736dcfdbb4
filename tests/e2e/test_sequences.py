"""Sequence numbers past 16 bits: one raw client sends more than 140,000
requests, pipelined, through the proxy and to one Xvfb screen as wide as
both heads, and every reply, error and event that comes back, with its
16-bit sequence number, is compared between the two. The requests mix
replies the server gives and ones the proxy may give itself, errors the
proxy finds and errors both heads give for the same request, and events
from windows on either head and across the seam, so that the proxy's
numbering of what each head's connection answers must meet the client's
across the wraps at 65,536 and 131,072. And a server held off by another
client's grab while one client sends more than 65,536 requests behind one
that fails: the late error must still carry the client's own number."""

import struct
import threading
import time

from Xlib import X, Xatom, display

import harness
import test_ordering

SEAM = 1024
# Far from any client's id range on either display.
BAD_ID = 0x00ABCDE0
CYCLES = 7500
CYCLES_PER_BATCH = 150
MASK = X.ExposureMask | X.StructureNotifyMask | X.PropertyChangeMask
# Errors whose fourth to eighth bytes the protocol defines (the bad value or
# id); in the others they are unused.
ERRORS_WITH_A_VALUE = {X.BadValue, X.BadWindow, X.BadPixmap, X.BadAtom, X.BadCursor, X.BadFont,
                       X.BadDrawable, X.BadColor, X.BadGC, X.BadIDChoice}

# Core opcodes, named as in the protocol.
CREATE_WINDOW, MAP_WINDOW, UNMAP_WINDOW, CONFIGURE_WINDOW = 1, 8, 10, 12
GET_GEOMETRY, INTERN_ATOM, GET_ATOM_NAME, CHANGE_PROPERTY = 14, 16, 17, 18
QUERY_POINTER, TRANSLATE_COORDINATES, GET_INPUT_FOCUS = 38, 40, 43
CLEAR_AREA, LOOKUP_COLOR, NO_OPERATION = 61, 92, 127
QUERY_EXTENSION = 98
# Requests the server is held from while they are sent: more than the 16
# bits of a sequence number count, of the shortest kind there is, so that
# the server is as far behind on them as the sockets' and the proxy's
# buffers let it be.
BEHIND_REQUESTS = 120000
DBE_BEGIN_IDIOM = 4
CONFIGURE_Y = 0x2


class Client(test_ordering.RawClient):
    """A raw client that counts its requests and names its own ids by
    their offset from its resource base."""

    def __init__(self, number, big_endian):
        super().__init__(number, big_endian)
        self.sent = 0

    def send(self, requests):
        self.s.sendall(b"".join(requests))
        self.sent += len(requests)

    def role(self, value):
        if value == self.root:
            return "root"
        if value and value & 0xfff00000 == self.base & 0xfff00000:
            return f"own+{value - self.base:#x}"
        return value

    def name(self, text):
        """A name field padded to whole words."""
        return text + b"\0" * (-len(text) % 4)

    def collect(self, last):
        """What comes back up to the reply for which last(reply) holds, each
        as (kind, sequence, the fields that say what it answers). The end is
        found by the reply's content, not by its sequence number, which is
        what is compared."""
        out = []
        o = self.order
        while True:
            unit = self.recv(32, timeout=30)
            kind, code = unit[0] & 0x7f, unit[1]
            sequence = struct.unpack(o + "H", unit[2:4])[0]
            if kind == 1:
                extra = struct.unpack(o + "I", unit[4:8])[0]
                reply = unit + (self.recv(4 * extra, timeout=30) if extra else b"")
                out.append(("reply", sequence))
                if last(reply):
                    return out, reply
            elif kind == 0:
                bad, minor, major = struct.unpack(o + "IHB", unit[4:11])
                out.append(("error", sequence, code, major, minor,
                            self.role(bad) if code in ERRORS_WITH_A_VALUE else None))
            elif kind == X.Expose:
                w, x, y, wd, h, count = struct.unpack(o + "IHHHHH", unit[4:18])
                out.append(("Expose", sequence, self.role(w), x, y, wd, h, count))
            elif kind in (X.MapNotify, X.UnmapNotify, X.ConfigureNotify):
                event, window = struct.unpack(o + "II", unit[4:12])
                out.append((kind, sequence, self.role(event), self.role(window)))
            elif kind == X.PropertyNotify:
                window, atom, _, state = struct.unpack(o + "IIIB", unit[4:17])
                out.append(("PropertyNotify", sequence, self.role(window), atom, state))
            else:
                out.append(("event", sequence, kind))


def window(c, wid, x, y, width, height, klass=X.InputOutput):
    """CreateWindow on the root selecting MASK, with a background pixel
    when it is an InputOutput window."""
    if klass == X.InputOutput:
        mask, values = X.CWBackPixel | X.CWEventMask, c.words(0x204060, MASK)
    else:
        mask, values = X.CWEventMask, c.words(MASK)
    return c.request(CREATE_WINDOW, 0, c.words(wid, c.root) +
                     struct.pack(c.order + "hhHHHHI", x, y, width, height, 0, klass, 0) +
                     c.words(mask) + values)


def run(number, big_endian):
    """The whole stream one client sees on display `number`, and how many
    requests it sent."""
    c = Client(number, big_endian)
    try:
        seam, head1, head0, input_only, flashing = (c.base | i for i in range(1, 6))
        name, end = b"ZELVO_SEQUENCE", b"ZELVO_SEQUENCE_END"
        c.send([
            window(c, seam, SEAM - 100, 100, 200, 100),
            window(c, head1, SEAM + 300, 300, 100, 100),
            window(c, head0, 300, 300, 100, 100),
            window(c, input_only, SEAM - 50, 500, 100, 50, X.InputOnly),
            window(c, flashing, SEAM - 30, 650, 60, 40),
            *(c.request(MAP_WINDOW, 0, c.words(w)) for w in (seam, head1, head0, input_only)),
            c.request(INTERN_ATOM, 0, struct.pack(c.order + "HH", len(end), 0) + c.name(end)),
        ])
        stream, reply = c.collect(lambda reply: True)
        # Each batch ends with GetAtomName of this atom: the one reply that
        # holds its name.
        end_atom = struct.unpack(c.order + "I", reply[8:12])[0]

        def cycle(i):
            return [
                # From both heads: one ConfigureNotify for the window across
                # the seam, which moves up and down.
                c.request(CONFIGURE_WINDOW, 0, c.words(seam) +
                          struct.pack(c.order + "HH", CONFIGURE_Y, 0) + c.words(100 + i % 2)),
                c.request(GET_GEOMETRY, 0, c.words(seam)),
                c.request(INTERN_ATOM, 0, struct.pack(c.order + "HH", len(name), 0) + c.name(name)),
                # Ids of nobody.
                c.request(GET_GEOMETRY, 0, c.words(BAD_ID)),
                c.request(MAP_WINDOW, 0, c.words(BAD_ID)),
                c.request(CHANGE_PROPERTY, 0, c.words(head0, Xatom.WM_NAME, Xatom.STRING) +
                          struct.pack(c.order + "B3xI", 8, 4) + b"zlvo"),
                c.request(QUERY_POINTER, 0, c.words(c.root)),
                c.request(NO_OPERATION, 0),
                # Events from head 1 alone.
                c.request(UNMAP_WINDOW, 0, c.words(head1)),
                c.request(MAP_WINDOW, 0, c.words(head1)),
                c.request(TRANSLATE_COORDINATES, 0, c.words(seam, c.root) +
                          struct.pack(c.order + "hh", 150, 10)),
                # Both heads refuse to clear an input-only window.
                c.request(CLEAR_AREA, 0, c.words(input_only) +
                          struct.pack(c.order + "hhHH", 0, 0, 0, 0)),
                c.request(LOOKUP_COLOR, 0, c.words(c.colormap) +
                          struct.pack(c.order + "HH", 12, 0) + b"no such hue!"),
                # Exposed on both heads at once.
                c.request(MAP_WINDOW, 0, c.words(flashing)),
                c.request(UNMAP_WINDOW, 0, c.words(flashing)),
                c.request(NO_OPERATION, 0),
                c.request(NO_OPERATION, 0),
                c.request(NO_OPERATION, 0),
                c.request(GET_INPUT_FOCUS, 0),
            ]

        for first in range(0, CYCLES, CYCLES_PER_BATCH):
            c.send([r for i in range(first, min(first + CYCLES_PER_BATCH, CYCLES))
                    for r in cycle(i)] + [c.request(GET_ATOM_NAME, 0, c.words(end_atom))])
            answers, _ = c.collect(lambda reply: reply[32:32 + len(end)] == end)
            stream += answers
        return stream, c.sent
    finally:
        c.close()


def run_far_behind(number, server):
    """One client's answers when its X server (`server`, the display behind
    display `number`) holds off while the client sends a request that both
    heads refuse, BEHIND_REQUESTS requests without an answer (DBE's
    BeginIdiom, four bytes), another refused one and a round trip: another
    client of that server holds its grab meanwhile, so that the server
    answers the first refusal only once far more than 65,536 requests have
    been written behind it."""
    c = Client(number, False)
    holder = display.Display(server)
    try:
        input_only = c.base | 1
        name = b"DOUBLE-BUFFER"
        c.send([window(c, input_only, SEAM - 50, 500, 100, 50, X.InputOnly),
                c.request(QUERY_EXTENSION, 0, struct.pack(c.order + "HH", len(name), 0) + c.name(name))])
        _, reply = c.collect(lambda reply: True)
        assert reply[8], "DOUBLE-BUFFER is missing"
        idiom = c.request(reply[9], DBE_BEGIN_IDIOM)
        clear = c.request(CLEAR_AREA, 0, c.words(input_only) + struct.pack(c.order + "hhHH", 0, 0, 0, 0))
        burst = [clear, *[idiom] * BEHIND_REQUESTS, clear, c.request(GET_INPUT_FOCUS, 0)]
        holder.grab_server()
        holder.sync()
        sender = threading.Thread(target=c.send, args=(burst,))
        sender.start()
        # The client's stream fills the server's socket and the proxy's queue
        # while the server serves only the holder.
        time.sleep(1.5)
        holder.ungrab_server()
        holder.sync()
        sender.join(timeout=60)
        assert not sender.is_alive(), "the burst was not taken"
        answers, _ = c.collect(lambda reply: True)
        return answers, c.sent
    finally:
        holder.close()
        c.close()


class Sequences(harness.WideProxyTestCase):

    def test_a_server_far_behind_answers_with_the_clients_sequences(self):
        proxy = self.start_proxy()
        direct, sent = run_far_behind(self.wide.number, self.wide.display)
        through, _ = run_far_behind(proxy.number, self.xvfb.display)
        self.assertEqual(sent, BEHIND_REQUESTS + 5)
        # Both clears fail, the first before every other request of the burst.
        self.assertEqual([a[:2] for a in direct],
                         [("error", 3), ("error", (BEHIND_REQUESTS + 4) & 0xffff),
                          ("reply", (BEHIND_REQUESTS + 5) & 0xffff)])
        self.assertEqual(through, direct)

    def test_sequences_across_the_16_bit_wraps_are_xvfbs(self):
        proxy = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                start = time.time()
                direct, sent = run(self.wide.number, big_endian)
                middle = time.time()
                through, _ = run(proxy.number, big_endian)
                print(f"{'big' if big_endian else 'little'} endian: direct {middle - start:.1f} s,"
                      f" through the proxy {time.time() - middle:.1f} s", end=" ... ")
                self.assertGreater(sent, 140000)
                kinds = {a[0] for a in direct}
                self.assertLessEqual({"reply", "error", "Expose", "PropertyNotify",
                                      X.ConfigureNotify, X.MapNotify, X.UnmapNotify}, kinds)
                for i, (got, want) in enumerate(zip(through, direct)):
                    if got != want:
                        self.fail(f"answer {i} of {len(direct)}: {got} through the proxy, {want}"
                                  f" on Xvfb; before it: {direct[max(0, i - 8):i]}")
                self.assertEqual(len(through), len(direct))


if __name__ == "__main__":
    harness.main()
