"""Answers in sequence order: errors the proxy composes itself never
overtake the server's answers to earlier requests. Mixed sequences go through
the proxy and straight to Xvfb, in both byte orders, and the order of what
comes back (sequence numbers, error codes, major and minor opcodes) is
compared. Where the proxy still refuses a request Xvfb serves, only the
sequence number of the answer is compared, and the proxy's refusal must be
BadRequest with minor opcode 0. Replies the proxy composes between ones the
server gives keep their place too, behind the server's events."""

import socket
import struct

import harness

from Xlib import X, Xatom, display

BAD_DRAWABLE = 0x00ABCDE0


class RawClient:
    """A client on a raw socket, in either byte order."""

    def __init__(self, number, big_endian):
        self.order = ">" if big_endian else "<"
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(f"\0/tmp/.X11-unix/X{number}")
        self.s.sendall((b"B" if big_endian else b"l") + b"\0" +
                       struct.pack(self.order + "HHHH", 11, 0, 0, 0) + b"\0\0")
        head = self.recv(8)
        assert head[0] == 1, "set-up refused"
        units = struct.unpack(self.order + "H", head[6:8])[0]
        body = self.recv(4 * units)
        self.base = struct.unpack(self.order + "I", body[4:8])[0]
        vendor, formats = struct.unpack(self.order + "H", body[16:18])[0], body[21]
        screen = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.root, self.colormap = struct.unpack(self.order + "II", body[screen:screen + 8])

    def recv(self, n, timeout=10):
        self.s.settimeout(timeout)
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed")
            data += chunk
        return data

    def request(self, major, second, fields=b""):
        length = 4 + len(fields)
        assert length % 4 == 0
        return struct.pack(self.order + "BBH", major, second, length // 4) + fields

    def words(self, *values):
        return struct.pack(self.order + "I" * len(values), *values)

    def answers(self, last_sequence):
        """Every error, reply and event up to the reply for last_sequence."""
        out = []
        while True:
            unit = self.recv(32)
            kind, code = unit[0], unit[1]
            sequence = struct.unpack(self.order + "H", unit[2:4])[0]
            if kind == 1:
                extra = struct.unpack(self.order + "I", unit[4:8])[0]
                self.recv(4 * extra)
                out.append(("reply", sequence, None, None, None))
                if sequence == last_sequence:
                    return out
            elif kind == 0:
                minor = struct.unpack(self.order + "H", unit[8:10])[0]
                out.append(("error", sequence, code, unit[10], minor))
            else:
                out.append(("event", sequence, kind, None, None))

    def close(self):
        self.s.close()


def mixed_sequence(c):
    """CreateGC on a bad drawable, FreeGC of an unknown id, NoOperation,
    InternAtom, CreatePixmap on a bad drawable, another bad CreateGC, then
    GetInputFocus as the sync: seven requests."""
    name = b"ZELVO_ORDER\0"  # 11 characters, padded
    return b"".join([
        c.request(55, 0, c.words(c.base | 1, BAD_DRAWABLE, 0)),
        c.request(60, 0, c.words(c.base | 2)),
        c.request(127, 0),
        c.request(16, 0, struct.pack(c.order + "HH", 11, 0) + name),
        c.request(53, 24, c.words(c.base | 3, BAD_DRAWABLE) + struct.pack(c.order + "HH", 8, 8)),
        c.request(55, 0, c.words(c.base | 4, BAD_DRAWABLE, 0)),
        c.request(43, 0),
    ])


def composed_between_forwarded(c):
    """Twice: a request the server answers with an event (taking the
    SECONDARY selection with the root as owner and converting it gives a
    SelectionRequest; giving it up a SelectionClear), a GetProperty the
    server replies to, and replies the proxy composes: QueryExtension and
    ListExtensions one after the other the first time, QueryExtension alone
    the second; GetInputFocus last. Nine requests."""
    secondary, string, wm_name = 2, 31, 39
    name = b"BIG-REQUESTS"
    get = c.request(20, 0, c.words(c.root, wm_name, 0, 0, 100))
    query = c.request(98, 0, struct.pack(c.order + "HH", len(name), 0) + name)
    return b"".join([
        c.request(22, 0, c.words(c.root, secondary, 0)),
        c.request(24, 0, c.words(c.root, secondary, string, wm_name, 0)),
        get, query, c.request(99, 0),
        c.request(22, 0, c.words(0, secondary, 0)),
        get, query,
        c.request(43, 0),
    ])


class Ordering(harness.ProxyTestCase):

    def run_raw(self, number, big_endian):
        c = RawClient(number, big_endian)
        try:
            c.s.sendall(mixed_sequence(c))
            return c.answers(7)
        finally:
            c.close()

    def check_against_xvfb(self, big_endian):
        p = self.start_proxy()
        ours = self.run_raw(p.number, big_endian)
        theirs = self.run_raw(self.xvfb.number, big_endian)
        sequences = [a[1] for a in ours]
        self.assertEqual(sequences, sorted(sequences), ours)
        self.assertEqual(sequences, [a[1] for a in theirs], (ours, theirs))
        for mine, server in zip(ours, theirs):
            # Kind, code, major and minor as Xvfb gives them.
            self.assertEqual(mine[0], server[0], (mine, server))
            self.assertEqual(mine[2:], server[2:], (mine, server))

    def test_mixed_sequence_answers_in_xvfbs_order(self):
        self.check_against_xvfb(big_endian=False)

    def test_mixed_sequence_answers_in_xvfbs_order_for_the_other_byte_order(self):
        self.check_against_xvfb(big_endian=True)

    def test_composed_replies_between_forwarded_ones_keep_their_place(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                answers = {}
                for name, number in (("proxy", p.number), ("xvfb", self.xvfb.number)):
                    c = RawClient(number, big_endian)
                    try:
                        c.s.sendall(composed_between_forwarded(c))
                        answers[name] = [a[:3] for a in c.answers(9)]
                    finally:
                        c.close()
                SelectionClear, SelectionRequest = 29, 30
                self.assertEqual(answers["xvfb"], [
                    ("event", 2, SelectionRequest), ("reply", 3, None), ("reply", 4, None),
                    ("reply", 5, None), ("event", 6, SelectionClear), ("reply", 7, None),
                    ("reply", 8, None), ("reply", 9, None)])
                self.assertEqual(answers["proxy"], answers["xvfb"])

    def test_a_client_library_sees_its_errors_in_order(self):
        p = self.start_proxy()

        def errors_of(name):
            seen = []
            d = display.Display(name)
            d.set_error_handler(lambda e, request: seen.append((e.sequence_number, type(e).__name__)))
            root = d.screen().root
            bad = d.create_resource_object("window", BAD_DRAWABLE)
            gc = bad.create_gc()
            d.create_resource_object("gc", gc.id + 1).free()
            root.get_full_property(Xatom.RESOURCE_MANAGER, X.AnyPropertyType)
            d.create_resource_object("gc", gc.id + 2).free()
            d.get_input_focus()  # a round trip the proxy serves
            d.close()
            return seen

        # The library's own requests at the opening differ in number: the
        # sequence numbers are compared from the first error on.
        relative = lambda seen: [(s - seen[0][0], n) for s, n in seen]
        ours = errors_of(p.display)
        theirs = errors_of(f"{self.xvfb.display}.0")
        self.assertEqual(relative(ours), relative(theirs))
        self.assertEqual([s for s, _ in ours], sorted(s for s, _ in ours))
        self.assertEqual([n for _, n in ours], ["BadDrawable", "BadGC", "BadGC"])


if __name__ == "__main__":
    harness.main()
