"""Many clients with many windows leaving at once, against the proxy over a
two-screen Xvfb: a client that stays keeps being served meanwhile, nothing
of the departed is left in the proxy's tree, SIGTERM in the middle of it
ends the proxy at once with code 0, and the memory their windows took goes
back. The figures measured are printed; the bounds asserted are generous,
far from the failures they guard against (seconds of stall, memory kept)."""

import os
import signal
import struct
import sys
import time

import harness
from test_hostile import RawClient
from test_setup import resident_kb
import threading

CREATE_WINDOW = 1
MAP_WINDOW = 8
QUERY_TREE = 15
CW_EVENT_MASK = 0x800
# Exposure, StructureNotify and ButtonPress: the last is a pointer event, so
# each window has a node on the response side too.
EVENTS = 0x8000 | 0x20000 | 0x4


class WindowClient(RawClient):
    """A client that makes `count` windows in one go: unmapped children of
    the root ("flat"), or one mapped top-level with the rest mapped inside
    it ("nested")."""

    def __init__(self, number, root, count, shape):
        super().__init__(number)
        requests = []
        for i in range(count):
            wid = self.base + 1 + i
            parent = root if shape == "flat" or i == 0 else self.base + 1
            requests.append(struct.pack("<BBHIIhhHHHHIII", CREATE_WINDOW, 0, 9, wid, parent,
                                        i * 7 % 900, i * 3 % 700, 20, 20, 0, 0, 0,
                                        CW_EVENT_MASK, EVENTS))
            if shape == "nested":
                requests.append(struct.pack("<BBHI", MAP_WINDOW, 0, 2, wid))
        self.send(b"".join(requests), len(requests))


class Watcher(threading.Thread):
    """A client that stays, timing each of its round trips by when it began."""

    def __init__(self, number):
        super().__init__(daemon=True)
        self.client = RawClient(number)
        self.trips, self.error = [], None
        self.done = threading.Event()

    def run(self):
        try:
            while not self.done.is_set():
                started = time.monotonic()
                self.trips.append((started, self.client.round_trip()))
                time.sleep(0.002)
        except Exception as e:  # reported by the test
            self.error = e

    def worst_since(self, moment):
        return max((d for started, d in self.trips if started >= moment), default=0.0)

    def finish(self):
        self.done.set()
        self.join(60)
        self.client.close()


def connect_root(number):
    """The first screen's root through a plain set-up of our own."""
    s, body = harness.raw_x11_connect(number, big_endian=False)
    s.close()
    vendor = struct.unpack("<H", body[16:18])[0]
    offset = 32 + (vendor + 3 & ~3) + 8 * body[21]
    return struct.unpack("<I", body[offset:offset + 4])[0]


def query_tree_children(client, window):
    client.send(struct.pack("<BBHI", QUERY_TREE, 0, 2, window))
    r = client.reply()
    count = struct.unpack("<H", r[16:18])[0]
    return list(struct.unpack(f"<{count}I", r[32:32 + 4 * count]))


def sanitized():
    with open(harness.PROGRAM, "rb") as f:
        return b"__asan_init" in f.read()


class MassDeparture(harness.ProxyTestCase):

    def start(self):
        # Freed memory is given back at once, not held in the sanitizer's
        # quarantine, so that the resident size tells what is kept.
        options = os.environ.get("ASAN_OPTIONS", "")
        return self.start_proxy(["logTypes", "XClients"], env={
            "ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=0"})

    def make_clients(self, p, count, windows, shape):
        root = connect_root(p.number)
        clients = [WindowClient(p.number, root, windows, shape) for _ in range(count)]
        for c in clients:
            c.round_trip()  # every window made
        return clients

    def stopped(self, p):
        return p.log().count(" stopped (")

    def test_a_client_that_stays_is_served_while_100_clients_of_many_windows_leave(self):
        p = self.start()
        pid = p.process.pid
        watcher = Watcher(p.number)
        watcher.start()
        root = connect_root(p.number)
        start_rss = resident_kb(pid)
        figures = []
        # Mapping a window inside a parent of n mapped windows costs the
        # real server and the proxy's tree n: the nested shape is kept
        # smaller, so that making it stays quick.
        for shape, windows in (("flat", 1000), ("nested", 300)):
            with self.subTest(shape=shape):
                before = self.stopped(p)
                clients = self.make_clients(p, 100, windows, shape)
                peak_rss = resident_kb(pid)
                started = time.monotonic()
                for c in clients:
                    c.close()
                self.assertTrue(harness.wait_until(lambda: self.stopped(p) >= before + 100, 60),
                                p.log()[-2000:])
                took = time.monotonic() - started
                time.sleep(0.2)
                worst = watcher.worst_since(started)
                figures.append(f"{shape} 100 x {windows}: departure {took * 1000:.0f} ms, worst round trip "
                               f"{worst * 1000:.1f} ms, RSS {start_rss} -> {peak_rss} kB")
                self.assertIsNone(watcher.error)
                # The freeze was seconds; a quarter second is far from it.
                self.assertLess(worst, 0.25, figures[-1])
                # Nothing of theirs is left in the proxy's tree.
                probe = RawClient(p.number)
                self.assertEqual(query_tree_children(probe, root), [])
                probe.close()
        # The windows' infos are kept 7 s for late events; then all is freed.
        time.sleep(7.5)
        end_rss = resident_kb(pid)
        watcher.finish()
        sys.stdout.write("\n" + "\n".join(figures) + f"\nRSS after {end_rss} kB\n")
        if not sanitized():
            # The allocator gives back what the departed windows took.
            self.assertLess(end_rss - start_rss, 16384, figures)

    def test_sigterm_during_a_mass_departure_ends_the_proxy_at_once_with_code_0(self):
        p = self.start()
        clients = self.make_clients(p, 199, 1000, "flat")
        for c in clients:
            c.close()
        # As soon as the proxy has begun to remove them.
        self.assertTrue(harness.wait_until(lambda: self.stopped(p) > 0, 30))
        started = time.monotonic()
        p.signal(signal.SIGTERM)
        code = p.process.wait(30)
        took = time.monotonic() - started
        sys.stdout.write(f"\nexit {took * 1000:.0f} ms after SIGTERM, {self.stopped(p)} of 199 "
                         "removed\n")
        self.assertEqual(code, 0)
        self.assertIn("Received exit signal 15", p.log())
        self.assertLess(took, 2.0)


if __name__ == "__main__":
    harness.main()
