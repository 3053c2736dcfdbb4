"""Hostile and stalled clients against the proxy over a two-screen Xvfb: one
client that floods the proxy with requests it answers itself, clients that
close with much output unread, and connections that never finish their
set-up must not freeze, bloat or lock out a well-behaved client. The figures
measured are printed; the bounds asserted are generous, far from the
failures they guard against (hundreds of MiB, seconds of stall)."""

import os
import socket
import struct
import threading
import time

import harness
import test_extensions
from test_setup import resident_kb

GET_INPUT_FOCUS = 43
XC_MISC_GET_XID_LIST = 2
IDS_PER_LIST = 65536  # each reply carries 256 KiB of ids


class RawClient(test_extensions.RawClient):
    """A little-endian client that measures its round trips."""

    def send(self, data, count=1):
        self.sock.sendall(data)
        self.sequence += count

    def xc_misc(self):
        present, major = self.query_extension("XC-MISC")
        assert present, "XC-MISC not offered"
        return major

    def round_trip(self):
        start = time.monotonic()
        self.send(struct.pack("<BBH", GET_INPUT_FOCUS, 0, 1))
        self.reply()
        return time.monotonic() - start


class Watcher(threading.Thread):
    """Measures a well-behaved client's round trips until stopped."""

    def __init__(self, number):
        super().__init__(daemon=True)
        self.client = RawClient(number)
        self.worst, self.count, self.error = 0.0, 0, None
        self.done = threading.Event()

    def run(self):
        try:
            while not self.done.is_set():
                self.worst = max(self.worst, self.client.round_trip())
                self.count += 1
                time.sleep(0.002)
        except Exception as e:  # reported by the test
            self.error = e

    def finish(self):
        self.done.set()
        self.join(60)
        self.client.close()


def xid_lists(major, n):
    return struct.pack("<BBHI", major, XC_MISC_GET_XID_LIST, 2, IDS_PER_LIST) * n


class FloodingClients(harness.ProxyTestCase):

    def test_composed_replies_are_bounded_as_they_are_made_and_resume_as_they_drain(self):
        # Freed memory is given back at once, not held in the sanitizer's
        # quarantine, so that the resident size tells what is kept.
        options = os.environ.get("ASAN_OPTIONS", "")
        p = self.start_proxy(env={"ASAN_OPTIONS": (options + ":" if options else "") +
                                  "quarantine_size_mb=0"})
        pid = p.process.pid
        attacker = RawClient(p.number)
        major = attacker.xc_misc()
        watcher = Watcher(p.number)
        time.sleep(0.3)
        before = resident_kb(pid)
        watcher.start()
        # 16 KiB of requests whose answers would be 512 MiB, from a client
        # that does not read.
        attacker.send(xid_lists(major, 2048), 2048)
        time.sleep(3)
        peak = resident_kb(pid)
        watcher.finish()
        print(f"\nGetXIDList flood: RSS {before} -> {peak} KiB; other client's worst round "
              f"trip {watcher.worst * 1000:.1f} ms over {watcher.count}")
        self.assertIsNone(watcher.error)
        self.assertGreater(watcher.count, 10)
        self.assertLess(peak - before, 32 * 1024)
        self.assertLess(watcher.worst, 1.0)
        # Reading on, the client gets every answer, in order.
        for i in range(2048):
            r = attacker.reply()
            self.assertEqual(struct.unpack("<H", r[2:4])[0], (attacker.sequence - 2047 + i) & 0xffff)
            self.assertEqual(struct.unpack("<I", r[8:12])[0], IDS_PER_LIST)
        self.assertLess(attacker.round_trip(), 10)
        attacker.close()

    def test_clients_closing_with_output_unread_do_not_stall_the_others(self):
        p = self.start_proxy(["logTypes", "XClients"])
        watcher = Watcher(p.number)
        closers = []
        for _ in range(4):
            c = RawClient(p.number)
            major = c.xc_misc()
            # About 500 KiB of replies, more than the socket takes.
            c.send(xid_lists(major, 2), 2)
            closers.append(c)
        time.sleep(0.5)
        watcher.start()
        for c in closers:
            c.sock.shutdown(socket.SHUT_WR)  # closes, never reads
        time.sleep(1.5)
        worst_during = watcher.worst
        deadline = time.time() + 15
        while p.log().count("Dropped ") < 4 and time.time() < deadline:
            time.sleep(0.05)
        log = p.log()  # before the watcher's own close is logged
        watcher.finish()
        print(f"\nfour half-closing non-readers: other client's worst round trip "
              f"{worst_during * 1000:.1f} ms over {watcher.count}")
        self.assertIsNone(watcher.error)
        self.assertLess(worst_during, 1.0)
        self.assertEqual(log.count("Dropped "), 4)
        self.assertEqual(log.count("reason=Broken connection"), 4)
        for c in closers:
            c.close()


class StalledSetups(harness.ProxyTestCase):

    def test_half_setups_time_out_and_a_full_table_refuses_with_one_line(self):
        p = self.start_proxy(["logTypes", "XClients", "setupTimeout", "3"])
        stalled = []
        for _ in range(1100):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(f"/tmp/.X11-unix/X{p.number}")
            s.sendall(b"l\0\x0b\0\0\0")  # 6 of the 12 bytes, then nothing
            stalled.append(s)
        deadline = time.time() + 20
        while p.log().count("Client table full") < 77 and time.time() < deadline:
            time.sleep(0.05)
        refusals = p.log().count("Client table full")
        started = time.time()
        # A well-behaved client gets in once the stalled ones time out.
        good = None
        while good is None and time.time() < started + 30:
            try:
                good = RawClient(p.number)
            except (EOFError, ConnectionError, AssertionError, socket.timeout):
                time.sleep(0.2)
        waited = time.time() - started
        print(f"\n1100 stalled set-ups: {refusals} refused, a good client in after {waited:.1f} s")
        self.assertIsNotNone(good, "the client table stayed full")
        self.assertLess(good.round_trip(), 10)
        # Every stalled client that got a number times out in its turn; the
        # good client stays, so that no reset ends the rest meanwhile.
        timed_out = "sent no complete connection set-up within 3000 ms"
        deadline = time.time() + 60
        while p.log().count(timed_out) < 1023 and time.time() < deadline:
            time.sleep(0.1)
        log = p.log()
        good.close()
        self.assertGreaterEqual(refusals, 77)
        self.assertEqual(log.count(timed_out), 1023)
        self.assertNotIn("UNE", log)
        for s in stalled:
            s.close()


UNGRAB_KEYBOARD = 32
GET_GEOMETRY = 14
CREATE_COLORMAP = 78
FREE_COLORMAP = 79
ALLOC_COLOR = 84


def first_screen(number):
    """The first screen's root and root visual, from a set-up of our own."""
    s, body = harness.raw_x11_connect(number, big_endian=False)
    s.close()
    vendor = struct.unpack("<H", body[16:18])[0]
    at = 32 + (vendor + 3 & ~3) + 8 * body[21]
    return struct.unpack("<I", body[at:at + 4])[0], struct.unpack("<I", body[at + 32:at + 36])[0]


class BoundedLog(harness.ProxyTestCase):

    def test_one_clients_bad_requests_log_a_bounded_number_of_lines(self):
        p = self.start_proxy(["logTypes", "XClients", "logTypes", "XHints", "logTypes", "XErrors"])
        keeper = RawClient(p.number)  # keeps the last-client reset away
        hostile = RawClient(p.number)
        root, visual = first_screen(p.number)
        requests = []
        for i in range(300):
            # Nothing to ungrab: a hint each; an unknown drawable: an error
            # each; a colormap freed before its allocation is answered.
            cmap = hostile.base + 1 + i
            requests += [struct.pack("<BBHI", UNGRAB_KEYBOARD, 0, 2, 0),
                         struct.pack("<BBHI", GET_GEOMETRY, 0, 2, hostile.base + 0xfff00),
                         struct.pack("<BBHIII", CREATE_COLORMAP, 0, 4, cmap, root, visual),
                         struct.pack("<BBHIHHHH", ALLOC_COLOR, 0, 4, cmap, 65535, 0, 0, 0),
                         struct.pack("<BBHI", FREE_COLORMAP, 0, 2, cmap)]
        hostile.send(b"".join(requests), len(requests))
        # Errors come for most of them; the reply of the round trip last.
        hostile.send(struct.pack("<BBH", GET_INPUT_FOCUS, 0, 1))
        while True:
            unit = hostile.read(32)
            if unit[0] == 1:
                unit += hostile.read(4 * struct.unpack("<I", unit[4:8])[0])
                if struct.unpack("<H", unit[2:4])[0] == hostile.sequence & 0xffff:
                    break
        # A client's own lines are not held back by another's.
        other = RawClient(p.number)
        for _ in range(3):
            other.send(struct.pack("<BBHI", UNGRAB_KEYBOARD, 0, 2, 0))
        other.round_trip()
        hostile.close()
        self.assertTrue(harness.wait_until(lambda: "reqs=1501" in p.log(), 20), p.log()[-2000:])
        time.sleep(0.3)
        log = p.log()
        hints = [l for l in log.splitlines() if "Not grab client in UngrabKeyboard" in l]
        errors = [l for l in log.splitlines() if "BadDrawable" in l and "GetGeometry" in l]
        if os.environ.get("SHOWLOG"): print(log)
        print(f"\n300 of each bad request: {len(hints)} hint lines, {len(errors)} error lines, "
              f"{len(log.splitlines())} lines in all")
        # Ten of the client's, the count of the rest, and the other's three.
        self.assertEqual(len(hints), 10 + 1 + 3, hints[-3:])
        self.assertIn("... 290 more like this", log)
        self.assertLessEqual(len(errors), 11, errors[-2:])
        self.assertNotIn("UNE", log)
        self.assertLess(len(log.splitlines()), 200)
        keeper.close()
        other.close()


if __name__ == "__main__":
    harness.main()
