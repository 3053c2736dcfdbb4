"""A client whose server connection is far behind must not hold up the
others: a raw client queues thousands of full-window CopyArea requests with
graphics exposures and then asks for something the proxy can only do once
the server has caught up (a cursor read back from a pixmap or a font, a
pointer grab confined to a window on the other head). A probe client's
round trips are measured meanwhile, through the proxy and, as the baseline
the proxy is held to, with the same clients on one wide Xvfb directly; the
flooding client's own answers must come right and in sequence order, as
they do there."""

import socket
import struct
import threading
import time

import harness
from test_hostile import Watcher

COPIES = 20000
# The probe's round trips must stay below this, as they do directly.
PROBE_LIMIT = 0.1
WIDTH, HEIGHT = 1024, 768

CREATE_WINDOW, MAP_WINDOW, GRAB_POINTER, UNGRAB_POINTER = 1, 8, 26, 27
GET_INPUT_FOCUS, OPEN_FONT, CREATE_PIXMAP, CREATE_GC = 43, 45, 53, 55
CHANGE_WINDOW_ATTRIBUTES, COPY_AREA, POLY_FILL_RECTANGLE = 2, 62, 70
CREATE_CURSOR, CREATE_GLYPH_CURSOR = 93, 94
ERROR, REPLY = 0, 1
GRAPHICS_EXPOSURE, NO_EXPOSURE = 13, 14


def pad(data):
    return data + b"\0" * (-len(data) % 4)


class Client:
    """A little-endian client on the abstract socket of a display: the
    first screen's root and depth from its set-up, and a reader thread that
    keeps every reply, error and event in arrival order."""

    def __init__(self, number):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"\0/tmp/.X11-unix/X{number}")
        self.sock.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\0\0")
        head = harness.recv_exactly(self.sock, 8)
        assert head[0] == 1, "set-up refused"
        body = harness.recv_exactly(self.sock, 4 * struct.unpack("<H", head[6:8])[0])
        self.base, self.mask = struct.unpack("<II", body[4:12])
        vendor, formats = struct.unpack("<H", body[16:18])[0], body[21]
        screen = 32 + len(pad(b"\0" * vendor)) + 8 * formats
        self.root = struct.unpack("<I", body[screen:screen + 4])[0]
        self.sequence = 0
        self.next_id = 1
        self.units = []  # (type, detail, sequence) of each unit, in arrival order
        self.answers = {}  # the reply or error of each sequence
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self.read_all, daemon=True)
        self.reader.start()

    def new_id(self):
        self.next_id += 1
        return self.base | self.next_id

    def read_all(self):
        """Reads in large pieces: the flood's tens of thousands of events
        must not keep the probe's thread from its round trips."""
        data = bytearray()
        try:
            while chunk := self.sock.recv(1 << 16):
                data += chunk
                units, answers, at = [], {}, 0
                while len(data) - at >= 32:
                    size = 32 + (4 * struct.unpack_from("<I", data, at + 4)[0] if data[at] == REPLY else 0)
                    if len(data) - at < size:
                        break
                    kind, detail, sequence = data[at], data[at + 1], struct.unpack_from("<H", data, at + 2)[0]
                    units.append((kind, detail, sequence))
                    if kind in (ERROR, REPLY):
                        answers[sequence] = bytes(data[at:at + size])
                    at += size
                del data[:at]
                with self.arrived:
                    self.units += units
                    self.answers.update(answers)
                    if answers:
                        self.arrived.notify_all()
        except OSError:
            pass

    def send(self, *requests):
        self.sock.sendall(b"".join(requests))
        self.sequence += len(requests)
        return self.sequence

    def reply_to(self, sequence, timeout=120):
        """The reply or error for `sequence`, once it came."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: sequence & 0xffff in self.answers, timeout):
                raise AssertionError(f"no answer to #{sequence} in {timeout} s")
            return self.answers[sequence & 0xffff]

    def close(self):
        self.sock.close()
        self.reader.join(10)


def create_window(c, x, width, height):
    wid = c.new_id()
    # Background pixel, override-redirect.
    values = struct.pack("<II", 0x336699, 1)
    return wid, struct.pack("<BBHIIhhHHHHII", CREATE_WINDOW, 0, 8 + 2, wid, c.root, x, 0, width,
                            height, 0, 1, 0, 0x2 | 0x200) + values


def map_window(wid):
    return struct.pack("<BBHI", MAP_WINDOW, 0, 2, wid)


def create_gc(c, drawable):
    gc = c.new_id()
    return gc, struct.pack("<BBHIII", CREATE_GC, 0, 4, gc, drawable, 0)


def copy_area(wid, gc, width, height):
    return struct.pack("<BBHIIIhhhhHH", COPY_AREA, 0, 7, wid, wid, gc, 0, 0, 0, 0, width, height)


def get_input_focus():
    return struct.pack("<BBH", GET_INPUT_FOCUS, 0, 1)


def create_pixmap_cursor(c, wid):
    """A 16x16 bitmap, filled, and a cursor made from it."""
    pixmap, gc, cursor = c.new_id(), c.new_id(), c.new_id()
    return cursor, [
        struct.pack("<BBHIIHH", CREATE_PIXMAP, 1, 4, pixmap, wid, 16, 16),
        struct.pack("<BBHIIII", CREATE_GC, 0, 5, gc, pixmap, 0x4, 1),  # foreground 1
        struct.pack("<BBHII4h", POLY_FILL_RECTANGLE, 0, 5, pixmap, gc, 0, 0, 16, 16),
    ], struct.pack("<BBHIII6HHH", CREATE_CURSOR, 0, 8, cursor, pixmap, 0, 0, 0, 0, 65535, 65535,
                   65535, 8, 8)


def open_cursor_font(c):
    font = c.new_id()
    return font, pad(struct.pack("<BBHIH2x", OPEN_FONT, 0, 5, font, 6) + b"cursor")


def create_glyph_cursor(c, font):
    cursor = c.new_id()
    return cursor, struct.pack("<BBHIIIHH6H", CREATE_GLYPH_CURSOR, 0, 8, cursor, font, font, 68, 69,
                               0, 0, 0, 65535, 65535, 65535)


def use_cursor(wid, cursor):
    return struct.pack("<BBHIII", CHANGE_WINDOW_ATTRIBUTES, 0, 4, wid, 0x4000, cursor)


def grab_pointer(wid, confine):
    # ButtonPress and PointerMotion, asynchronous, no cursor, CurrentTime.
    return struct.pack("<BBHIHBBIII", GRAB_POINTER, 0, 6, wid, 0x4 | 0x40, 1, 1, confine, 0, 0)


def ungrab_pointer():
    return struct.pack("<BBHI", UNGRAB_POINTER, 0, 2, 0)


class Flood:
    """The flooding client: a head-sized window and a GC with graphics
    exposures (the default), then COPIES full-window copies of the window
    onto itself, then the requests under test, then a round trip."""

    def __init__(self, number, other_head_x):
        self.c = Client(number)
        c = self.c
        self.wid, create = create_window(c, 0, WIDTH, HEIGHT)
        self.gc, gc = create_gc(c, self.wid)
        self.confine, confine = create_window(c, other_head_x, 200, 200)
        self.font, font = open_cursor_font(c)
        self.set_up = c.send(create, map_window(self.wid), confine, map_window(self.confine), gc,
                             font, get_input_focus())
        assert c.reply_to(self.set_up)[0] == REPLY

    def run(self, tail):
        """Sends the copies and `tail` (one or more requests) and a round
        trip; returns the copies' sequence range and the round trip's."""
        c = self.c
        with c.arrived:
            self.seen = len(c.units)
        first = c.sequence + 1
        batch = copy_area(self.wid, self.gc, WIDTH, HEIGHT)
        for done in range(0, COPIES, 1000):
            c.send(*[batch] * 1000)
        last = c.sequence
        tail_sequences = [c.send(r) for r in tail]
        return first, last, tail_sequences, c.send(get_input_focus())

    def check(self, test, first, last, closing, replies):
        """Every copy answered by exposure events of its own sequence, in
        sequence order with everything else; no errors; the replies
        expected (`replies`: sequence -> a check of the reply) there."""
        reply = self.c.reply_to(closing)
        test.assertEqual(reply[0], REPLY)
        with self.c.arrived:
            units = self.c.units[self.seen:]
        sequences = [s for _, _, s in units]
        # Sequence numbers go up (modulo 16 bits) through the whole stream.
        for a, b in zip(sequences, sequences[1:]):
            test.assertLess((b - a) & 0xffff, 0x8000, f"sequence {b:#x} after {a:#x}")
        exposed = {s for kind, _, s in units if kind & 0x7f in (GRAPHICS_EXPOSURE, NO_EXPOSURE)}
        test.assertEqual(exposed, {s & 0xffff for s in range(first, last + 1)})
        errors = [(code, s) for kind, code, s in units if kind == ERROR]
        test.assertEqual(errors, [])
        for s, check in replies.items():
            check(self.c.reply_to(s))

    def close(self):
        self.c.close()


def is_reply(test):
    return lambda unit: test.assertEqual(unit[0], REPLY)


def is_granted(test):
    return lambda unit: test.assertEqual((unit[0], unit[1]), (REPLY, 0), "GrabPointer not granted")


def worst_probe(number, action):
    """The worst round trip of a probe client while `action` runs, how many
    it made, and what the action gave."""
    probe = Watcher(number)
    probe.start()
    try:
        result = action()
    finally:
        probe.finish()
    if probe.error:
        raise probe.error
    return probe.worst, probe.count, result


class FarBehindServer(harness.WideProxyTestCase):
    """One flooding client, one probe, on the proxy and on the wide Xvfb."""

    def flood_cases(self, number, where):
        """The three cases one after the other, each behind its own flood of
        copies, on display `number`: the probe's worst round trip of each,
        once the flooding client's answers were checked."""
        flood = Flood(number, WIDTH + 100)
        worst = {}
        try:
            pixmap_cursor, before, create_cursor = create_pixmap_cursor(flood.c, flood.wid)
            flood.c.send(*before)
            glyph_cursor, create_glyph = create_glyph_cursor(flood.c, flood.font)
            cases = {
                "CreateCursor": ([create_cursor, use_cursor(flood.wid, pixmap_cursor),
                                  get_input_focus()], [None, None, is_reply]),
                "CreateGlyphCursor": ([create_glyph, use_cursor(flood.wid, glyph_cursor),
                                       get_input_focus()], [None, None, is_reply]),
                "GrabPointer": ([grab_pointer(flood.wid, flood.confine), ungrab_pointer()],
                                [is_granted, None]),
            }
            for name, (tail, kinds) in cases.items():
                with self.subTest(request=name, on=where):
                    def drain():
                        run = flood.run(tail)
                        flood.c.reply_to(run[-1], timeout=300)
                        return run
                    worst[name], count, (first, last, sequences, closing) = worst_probe(number, drain)
                    print(f"{name} {where}: probe worst round trip {1000 * worst[name]:.1f} ms "
                          f"over {count} round trips")
                    replies = {s: check(self) for s, check in zip(sequences, kinds) if check}
                    flood.check(self, first, last, closing, replies)
        finally:
            flood.close()
        return worst

    def test_the_others_are_served_while_a_flooding_client_waits_for_its_server(self):
        print()
        direct = self.flood_cases(self.wide.number, "on Xvfb directly")
        if max(direct.values()) >= PROBE_LIMIT:
            self.skipTest(f"Xvfb itself answers the probe only after {1000 * max(direct.values()):.0f} ms here")
        p = self.start_proxy()
        for name, worst in self.flood_cases(p.number, "through the proxy").items():
            with self.subTest(request=name):
                self.assertLess(worst, PROBE_LIMIT, p.log()[-3000:])


if __name__ == "__main__":
    harness.main()
