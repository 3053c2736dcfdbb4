"""MIT-SHM through the proxy: the version and what it refuses, x11perf's
shared-memory tests, images put and got through client segments across the
seam in both byte orders (checked against the same client on one 2048x768
Xvfb reached directly, and on the heads), also with heads whose server has
no MIT-SHM and with an emulated PseudoColor visual, ShmCompletion events,
the checks that keep a client to the segments its user may reach and to
their bounds, segments let go when their clients go, and the core's large
images through the proxy's own segments."""

import ctypes
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile

from Xlib import X, display

import harness
from test_colours import shown
from test_images_emulated import colour_of, start_emulated_pseudocolor

SEAM = 1024
HERE = os.path.dirname(os.path.abspath(__file__))

# X errors by code.
BAD_VALUE, BAD_MATCH, BAD_ACCESS, BAD_IMPLEMENTATION = 2, 8, 10, 17

libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmdt.argtypes = [ctypes.c_void_p]
libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
IPC_PRIVATE, IPC_CREAT, IPC_RMID = 0, 0o1000, 0


class Segment:
    """A System V segment of the test's own, removed when it is closed: it
    lives on while anything keeps it attached."""

    def __init__(self, size, mode=0o600):
        self.id = libc.shmget(IPC_PRIVATE, size, IPC_CREAT | mode)
        if self.id < 0:
            raise OSError(ctypes.get_errno(), "shmget")
        self.address = libc.shmat(self.id, None, 0)
        if self.address in (None, ctypes.c_void_p(-1).value):
            libc.shmctl(self.id, IPC_RMID, None)
            raise OSError(ctypes.get_errno(), "shmat")
        self.size = size

    def write(self, offset, data):
        ctypes.memmove(self.address + offset, data, len(data))

    def read(self, offset, n):
        return ctypes.string_at(self.address + offset, n)

    def remove(self):
        libc.shmctl(self.id, IPC_RMID, None)

    def close(self):
        self.remove()
        if self.address is not None:
            libc.shmdt(ctypes.c_void_p(self.address))
            self.address = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def segment_exists(shmid):
    run = subprocess.run(["ipcs", "-m", "-i", str(shmid)], capture_output=True, text=True)
    return f"shmid={shmid}" in run.stdout


def segments_of(pid):
    """The ids of the segments a process made that still exist."""
    out = subprocess.run(["ipcs", "-m", "-p"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        words = line.split()
        if len(words) >= 4 and words[0].isdigit() and words[2] == str(pid):
            found.append(int(words[0]))
    return found


def pattern(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


class XError(Exception):
    def __init__(self, unit, o):
        self.code = unit[1]
        self.value, self.minor, self.major = struct.unpack(o + "IHB", unit[4:11])
        super().__init__(f"X error {self.code} value 0x{self.value:x} for {self.major}.{self.minor}")


class ShmClient:
    """A client of either byte order on a local socket or TCP, speaking the
    core and MIT-SHM by hand: what it reads besides replies (events and
    errors) is kept in order."""

    def __init__(self, number, order=b"l", tcp=False):
        self.o = "<" if order == b"l" else ">"
        o = self.o
        if tcp:
            self.sock = socket.create_connection(("127.0.0.1", 6000 + number), timeout=20)
        else:
            # The abstract name, which any user may reach.
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(20)
            self.sock.connect(f"\0/tmp/.X11-unix/X{number}")
        self.sock.sendall(order + b"\0" + struct.pack(o + "HHHH", 11, 0, 0, 0) + b"\0\0")
        head = self.read(8)
        assert head[0] == 1, head
        body = self.read(4 * struct.unpack(o + "H", head[6:8])[0])
        self.base = struct.unpack(o + "I", body[4:8])[0]
        vendor, formats = struct.unpack(o + "H", body[16:18])[0], body[21]
        screen = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.root = struct.unpack(o + "I", body[screen:screen + 4])[0]
        self.root_visual = struct.unpack(o + "I", body[screen + 32:screen + 36])[0]
        self.root_depth = body[screen + 38]
        self.bitmap_lsb_first = body[23] == 0
        self.sequence = 0
        self.units = []  # events and errors, as read
        self.next_id = 1
        self.major, self.first_event, self.first_error = self.query_extension(b"MIT-SHM")

    def read(self, n):
        return harness.recv_exactly(self.sock, n)

    def new_id(self):
        self.next_id += 1
        return self.base | self.next_id

    def send(self, major, minor=0, body=b""):
        self.sock.sendall(struct.pack(self.o + "BBH", major, minor, 1 + len(body) // 4) + body)
        self.sequence += 1
        return self.sequence

    def reply(self, sequence=None):
        """The reply to `sequence` (the last request), its extra bytes with
        it; an error for that request raises."""
        sequence = self.sequence if sequence is None else sequence
        while True:
            unit = self.read(32)
            seq = struct.unpack(self.o + "H", unit[2:4])[0]
            if unit[0] == 1:
                extra = self.read(4 * struct.unpack(self.o + "I", unit[4:8])[0])
                if seq == sequence & 0xffff:
                    return unit + extra
                continue
            self.units.append(unit)
            if unit[0] == 0 and seq == sequence & 0xffff:
                raise XError(unit, self.o)

    def sync(self):
        """A round trip; the errors it brings are in `units`."""
        self.send(43)  # GetInputFocus
        while True:
            unit = self.read(32)
            if unit[0] == 1:
                self.read(4 * struct.unpack(self.o + "I", unit[4:8])[0])
                if struct.unpack(self.o + "H", unit[2:4])[0] == self.sequence & 0xffff:
                    return
                continue
            self.units.append(unit)

    def errors(self):
        """The errors read so far as (code, sequence, value, major, minor); taken."""
        found = [(u[1],) + struct.unpack(self.o + "HIHB", u[2:11]) for u in self.units if u[0] == 0]
        found = [(code, seq, value, major, minor) for code, seq, value, minor, major in found]
        self.units = [u for u in self.units if u[0] != 0]
        return found

    def checked(self, sequence):
        """Syncs and raises the first error of `sequence`."""
        self.sync()
        for u in self.units:
            if u[0] == 0 and struct.unpack(self.o + "H", u[2:4])[0] == sequence & 0xffff:
                raise XError(u, self.o)

    def query_extension(self, name):
        self.send(98, 0, struct.pack(self.o + "H2x", len(name)) + name + b"\0" * (-len(name) % 4))
        r = self.reply()
        return (r[9], r[10], r[11]) if r[8] else (0, 0, 0)

    def create_window(self, x, y, width, height, depth=0, visual=0, colormap=0):
        w = self.new_id()
        mask, values = 0xa, [0, 0]  # background and border pixel 0
        if colormap:
            mask |= 0x2000
            values.append(colormap)
        self.send(1, depth, struct.pack(self.o + "IIhhHHHHII", w, self.root, x, y, width, height, 0, 1,
                                        visual, mask) + b"".join(struct.pack(self.o + "I", v) for v in values))
        self.send(8, 0, struct.pack(self.o + "I", w))
        return w

    def create_gc(self, drawable):
        gc = self.new_id()
        self.send(55, 0, struct.pack(self.o + "III", gc, drawable, 0))
        return gc

    def attach(self, shmid, read_only=False, seg=None):
        seg = seg or self.new_id()
        return seg, self.send(self.major, 1, struct.pack(self.o + "IIB3x", seg, shmid, 1 if read_only else 0))

    def detach(self, seg):
        return self.send(self.major, 2, struct.pack(self.o + "I", seg))

    def put(self, drawable, gc, total, source, at, depth, seg, offset=0, fmt=X.ZPixmap, send_event=False):
        """ShmPutImage of the rectangle `source` (x, y, width, height) of a
        total image of `total` (width, height) to `at` (x, y)."""
        return self.send(self.major, 3, struct.pack(self.o + "IIHHHHHHhhBBB1xII", drawable, gc, *total, *source,
                                                    *at, depth, fmt, 1 if send_event else 0, seg, offset))

    def get(self, drawable, x, y, width, height, seg, offset=0, mask=0xffffffff, fmt=X.ZPixmap):
        """ShmGetImage: (depth, visual, size) of its reply."""
        self.send(self.major, 4, struct.pack(self.o + "IhhHHIB3xII", drawable, x, y, width, height, mask, fmt,
                                             seg, offset))
        r = self.reply()
        return (r[1],) + struct.unpack(self.o + "II", r[8:16])

    def completions(self):
        """The ShmCompletion events read so far as (drawable, minor, major,
        segment, offset); taken."""
        found = [u for u in self.units if u[0] & 0x7f == self.first_event]
        self.units = [u for u in self.units if u[0] & 0x7f != self.first_event]
        return [struct.unpack(self.o + "IHBxII", u[4:20]) for u in found]

    def close(self):
        self.sock.close()


def z_size(width, height, bpp=32):
    return (width * bpp + 31) // 32 * 4 * height


def xy_size(width, height, planes):
    return (width + 31) // 32 * 4 * height * planes


def scene(number, order, tcp=False):
    """Images through a client segment into a window across the seam and
    back: the bytes each ShmGetImage left in the segment with its reply's
    depth and size, and the completions; the open client (the window stays
    while it does)."""
    c = ShmClient(number, order, tcp)
    window = c.create_window(SEAM - 150, 100, 300, 200)
    gc = c.create_gc(window)
    got = []
    with Segment(1 << 21) as seg:
        shm, _ = c.attach(seg.id)
        c.sync()
        seg.remove()
        total = (310, 205)
        seg.write(0, pattern(z_size(*total), 1))
        c.put(window, gc, total, (5, 3, 300, 200), (0, 0), 24, shm, 0, send_event=True)
        # An XYPixmap of 24 planes, put part across the seam.
        xy = xy_size(60, 40, 24)
        seg.write(1 << 20, pattern(xy, 2))
        c.put(window, gc, (60, 40), (0, 0, 60, 40), (120, 150), 24, shm, 1 << 20, fmt=X.XYPixmap)
        # A bitmap in the GC's colours.
        seg.write(1 << 19, pattern(xy_size(48, 20, 1), 3))
        c.send(56, 0, struct.pack(c.o + "III", gc, 0xc, 0x00ff00) + struct.pack(c.o + "I", 0x0000ff))
        c.put(window, gc, (48, 20), (0, 0, 48, 20), (130, 20), 1, shm, 1 << 19, fmt=X.XYBitmap)
        # The server reads a segment when it carries out the request: the
        # memory is reused only after a round trip.
        c.sync()
        reads = [(X.ZPixmap, 0xffffffff, (0, 0, 300, 200)), (X.ZPixmap, 0x00ff0f0f, (140, 50, 30, 40)),
                 (X.XYPixmap, 0x00f0f00f, (100, 10, 100, 60)), (X.XYPixmap, 0xff000000, (0, 0, 9, 9)),
                 (X.ZPixmap, 0xffffffff, (149, 0, 2, 200))]
        for fmt, mask, (x, y, w, h) in reads:
            at = 1 << 20
            seg.write(at, b"\x55" * (1 << 20))
            depth, visual, size = c.get(window, x, y, w, h, shm, at, mask, fmt)
            got.append((fmt, mask, depth, size, seg.read(at, size)))
        c.detach(shm)
        c.sync()
    return got, c.completions(), c, (window, shm)


class Images(harness.WideProxyTestCase):

    def assert_same_heads(self, area):
        assert_same_heads(self, area)

    def compare_scenes(self, p, orders=(b"l", b"B")):
        for order in orders:
            with self.subTest(order=order):
                direct, direct_done, dc, _ = scene(self.wide.number, order)
                through, through_done, pc, (window, shm) = scene(p.number, order)
                try:
                    self.assertEqual(len(through), len(direct))
                    for i, (a, b) in enumerate(zip(through, direct)):
                        self.assertEqual(a[:4], b[:4], f"read {i}")
                        self.assertTrue(a[4] == b[4], f"bytes of read {i}")
                    self.assertEqual(direct_done, [(direct_done[0][0], 3, dc.major, direct_done[0][3], 0)])
                    self.assertEqual(through_done, [(window, 3, pc.major, shm, 0)])
                    self.assertEqual(pc.errors(), [])
                    self.assert_same_heads((SEAM - 150, 100, 300, 200))
                finally:
                    dc.close()
                    pc.close()

    def test_version_and_what_it_refuses(self):
        p = self.start_proxy()
        run = subprocess.run(["xdpyinfo", "-display", p.display, "-ext", "MIT-SHM"], capture_output=True,
                             text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("MIT-SHM version 1.1 opcode:", run.stdout)
        self.assertIn("shared pixmaps: no", run.stdout)
        for order in (b"l", b"B"):
            with self.subTest(order=order):
                c = ShmClient(p.number, order)
                c.send(c.major, 0)
                r = c.reply()
                self.assertEqual(r[1], 0)  # no shared pixmaps
                self.assertEqual(struct.unpack(c.o + "HH", r[8:12]), (1, 1))
                self.assertEqual(r[16], X.ZPixmap)
                pixmap = c.new_id()
                with Segment(4096) as seg:
                    shm, _ = c.attach(seg.id)
                    sequence = c.send(c.major, 5, struct.pack(c.o + "IIHHB3xII", pixmap, c.root, 8, 8, 24,
                                                              shm, 0))
                    with self.assertRaises(XError) as raised:
                        c.checked(sequence)
                    self.assertEqual((raised.exception.code, raised.exception.major, raised.exception.minor),
                                     (BAD_IMPLEMENTATION, c.major, 5))
                c.close()

    def test_x11perf_shared_memory_tests(self):
        p = self.start_proxy()
        ran = {}
        for name in (f"{self.wide.display}.0", p.display):
            run = subprocess.run(["x11perf", "-display", name, "-shmput100", "-shmget100", "-shmputxy100",
                                  "-repeat", "1", "-time", "1"], capture_output=True, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertNotIn("X Error", run.stdout + run.stderr)
            ran[name] = [line.split(": ", 1)[1] for line in run.stdout.splitlines() if "/sec): " in line]
        self.assertEqual(len(ran[p.display]), 3)
        self.assertEqual(ran[p.display], ran[f"{self.wide.display}.0"])

    def test_images_through_segments_as_on_one_wide_screen(self):
        self.compare_scenes(self.start_proxy())

    def test_completion_comes_once_after_the_image_is_on_every_head(self):
        completions_after_heads(self, self.start_proxy())

    def test_large_core_images_through_the_proxys_segments(self):
        core_images_through_own_segments(self)


def assert_same_heads(test, area):
    """What both heads show of an area of the meta screen (x, y, width,
    height) against the wide screen."""
    x, y, width, height = area
    _, _, wide = harness.xwd_rows(f"{test.wide.display}.0")
    for head in (0, 1):
        _, _, rows = harness.xwd_rows(f"{test.xvfb.display}.{head}")
        left, right = max(x, SEAM * head), min(x + width, SEAM * (head + 1))
        differing = [row for row in range(y, y + height)
                     if rows[row][3 * (left - SEAM * head):3 * (right - SEAM * head)] != wide[row][3 * left:3 * right]]
        test.assertEqual(differing, [], f"rows that differ on head {head}")


def completions_after_heads(test, p, depth=24, setup=None):
    """Three ShmPutImage asking for completion and two not, into a window
    across the seam: exactly three completions, in order, each naming the
    client's window, segment and offset, and each image is on both heads
    by the time its completion comes."""
    c = ShmClient(p.number)
    window = c.create_window(SEAM - 40, 300, 80, 30) if setup is None else setup(c)
    gc = c.create_gc(window)
    size = z_size(80, 30, 32 if depth == 24 else 8)
    try:
        with Segment(8 * size) as seg:
            shm, _ = c.attach(seg.id)
            c.sync()
            seg.remove()
            for i, ask in enumerate((True, False, True, False, True)):
                seg.write(i * size, pattern(size, 10 + i))
                c.put(window, gc, (80, 30), (0, 0, 80, 30), (0, 0), depth, shm, i * size, send_event=ask)
                if not ask:
                    continue
                # The completion, then what each real screen shows.
                while not any(u[0] & 0x7f == c.first_event for u in c.units):
                    unit = c.read(32)
                    test.assertNotEqual(unit[0], 0, XError(unit, c.o) if unit[0] == 0 else "")
                    c.units.append(unit)
                [done] = c.completions()
                test.assertEqual(done, (window, 3, c.major, shm, i * size))
                put = seg.read(i * size, size)
                if depth == 24:
                    # The 24 bits of each pixel, as each real screen shows them.
                    halves = [harness.xwd_rows(f"{test.xvfb.display}.{head}")[2] for head in (0, 1)]
                    for row in range(30):
                        line = put[row * 320:(row + 1) * 320]
                        wanted = b"".join(line[j:j + 3] for j in range(0, 320, 4))
                        got = halves[0][300 + row][3 * (SEAM - 40):] + halves[1][300 + row][:3 * 40]
                        test.assertEqual(got, wanted, f"image {i} row {row} not yet on the heads")
                else:
                    points = [(SEAM - 40 + x, 300 + y) for y in (0, 29) for x in range(0, 80, 3)]
                    wanted = [colour_of(put[(y - 300) * 80 + x - SEAM + 40]) for x, y in points]
                    test.assertEqual(shown(test.xvfb, SEAM, points), wanted, f"image {i} not yet on the heads")
            c.sync()
            test.assertEqual(c.completions(), [])
            test.assertEqual(c.errors(), [])
    finally:
        c.close()


class ReceivedBytes:
    """What a process receives on its sockets while it is watched (strace
    of its reads), in bytes."""

    def __init__(self, pid):
        self.out = os.path.join(tempfile.mkdtemp(prefix="zelvo-strace-"), "trace")
        self.trace = subprocess.Popen(["strace", "-p", str(pid), "-e", "trace=read,readv,recvmsg,recvfrom",
                                       "-e", "signal=none", "-o", self.out], stderr=subprocess.PIPE, text=True)
        line = self.trace.stderr.readline()
        if "attached" not in line:
            raise RuntimeError(line)

    def stop(self):
        self.trace.terminate()
        self.trace.wait(10)
        self.trace.stderr.close()
        total = 0
        with open(self.out) as f:
            for line in f:
                value = line.rsplit("=", 1)[-1].split()[0] if "=" in line else ""
                if value.isdigit():
                    total += int(value)
        shutil.rmtree(os.path.dirname(self.out), ignore_errors=True)
        return total


def core_images_through_own_segments(test):
    """Core PutImage of an image at least shmPutImageMinSize bytes reaches a
    server that shares memory through the proxy's own segment (the image's
    bytes never cross the server's socket), one below it as requests; both
    land as on the wide screen, and no segment of the proxy's outlives it."""
    if not shutil.which("strace"):
        test.skipTest("strace is needed to see what the server reads")
    p = test.start_proxy(env={"shmPutImageMinSize": "65536"})
    big, small = pattern(z_size(200, 150), 7), pattern(z_size(60, 40), 8)
    clients = []
    received = {}
    for name in (f"{test.wide.display}.0", p.display):
        d = display.Display(name)
        clients.append(d)
        w = d.screen().root.create_window(SEAM - 100, 400, 200, 150, 0, 24, X.InputOutput, X.CopyFromParent,
                                          background_pixel=0)
        w.map()
        gc = w.create_gc()
        d.sync()
        for label, data, width, height in (("big", big, 200, 150), ("small", small, 60, 40)):
            watch = ReceivedBytes(test.xvfb.process.pid) if name == p.display else None
            w.put_image(gc, 0, 0 if label == "big" else 100, width, height, X.ZPixmap, 24, 0, data)
            d.sync()
            if watch:
                received[label] = watch.stop()
    try:
        # Each head takes a copy: through the socket that is twice the image.
        test.assertLess(received["big"], len(big) // 4)
        test.assertGreater(received["small"], 2 * len(small))
        assert_same_heads(test, (SEAM - 100, 400, 200, 150))
    finally:
        for d in clients:
            d.close()
    pid = p.process.pid
    p.stop()
    test.assertEqual(segments_of(pid), [])


class WithoutServerShm(Images):
    """Heads whose server has no MIT-SHM: the proxy offers it all the same
    and serves it from its own attachment with core images."""

    xvfb_extra = ("-extension", "MIT-SHM")

    def test_large_core_images_through_the_proxys_segments(self):
        self.skipTest("the heads' server shares no memory")

    def test_a_client_gone_mid_request_lets_its_segment_go(self):
        p = self.start_proxy()
        for gone_after in ("get", "attach"):
            with self.subTest(gone_after=gone_after):
                c = ShmClient(p.number)
                window = c.create_window(SEAM - 150, 100, 300, 200)
                seg = Segment(1 << 20)
                try:
                    shm, _ = c.attach(seg.id)
                    c.sync()
                finally:
                    seg.close()  # the proxy's attachment alone keeps it
                self.assertTrue(segment_exists(seg.id))
                if gone_after == "get":
                    # Pieces from both heads are pending when the client goes.
                    c.send(c.major, 4, struct.pack(c.o + "IhhHHIB3xII", window, 0, 0, 300, 200, 0xffffffff,
                                                   X.ZPixmap, shm, 0))
                c.close()
                self.assertTrue(harness.wait_until(lambda: not segment_exists(seg.id)), "segment kept")


class EmulatedPseudoColor(harness.WideProxyTestCase):
    """An emulated PseudoColor visual: images are converted per head on the
    way to the heads and back."""

    def setUp(self):
        super().setUp()
        start_emulated_pseudocolor(self)
        self.d.sync()

    def tearDown(self):
        self.d.close()
        super().tearDown()

    def window(self, c, x, y, width, height):
        return c.create_window(x, y, width, height, depth=8, visual=self.visual, colormap=self.cm.id)

    def test_images_are_converted_per_head_and_come_back(self):
        for order in (b"l", b"B"):
            with self.subTest(order=order):
                c = ShmClient(self.proxy.number, order)
                window = self.window(c, SEAM - 100, 100, 200, 150)
                gc = c.create_gc(window)
                size = z_size(200, 150, 8)
                data = pattern(size, 4)
                with Segment(4 * size) as seg:
                    shm, _ = c.attach(seg.id)
                    c.sync()
                    seg.write(0, data)
                    c.put(window, gc, (200, 150), (0, 0, 200, 150), (0, 0), 8, shm, 0, send_event=True)
                    depth, visual, got = c.get(window, 0, 0, 200, 150, shm, size)
                    self.assertEqual((depth, visual, got), (8, self.visual, size))
                    self.assertEqual(seg.read(size, size), data)
                    # The planes of a mask, across the seam.
                    self.assertTrue(c.bitmap_lsb_first)
                    depth, visual, got = c.get(window, 90, 10, 20, 7, shm, 2 * size, 0x5a, X.XYPixmap)
                    planes = [bit for bit in range(7, -1, -1) if 0x5a >> bit & 1]
                    self.assertEqual(got, xy_size(20, 7, len(planes)))
                    back = seg.read(2 * size, got)
                    stride = xy_size(20, 1, 1)
                    for p_i, bit in enumerate(planes):
                        for row in range(7):
                            line = back[(p_i * 7 + row) * stride:(p_i * 7 + row + 1) * stride]
                            for col in range(20):
                                value = data[(10 + row) * 200 + 90 + col] >> bit & 1
                                shown_bit = line[col // 8] >> (col % 8) & 1
                                self.assertEqual(shown_bit, value, (bit, row, col))
                    c.sync()
                    self.assertEqual(len(c.completions()), 1)
                    self.assertEqual(c.errors(), [])
                points = [(SEAM - 100 + x, 100 + y) for y in (0, 77, 149) for x in range(0, 200, 7)]
                wanted = [colour_of(data[(y - 100) * 200 + x - SEAM + 100]) for x, y in points]
                self.assertEqual(shown(self.xvfb, SEAM, points), wanted)
                c.close()

    def test_completion_comes_once_after_the_image_is_on_every_head(self):
        completions_after_heads(self, self.proxy, depth=8,
                                setup=lambda c: self.window(c, SEAM - 40, 300, 80, 30))


ATTACH_HELPER = """
import json, sys
sys.path.insert(0, {here!r})
import test_shm
print(json.dumps(test_shm.attach_results({number}, {cases!r})))
"""


def attach_results(number, cases, tcp=False):
    """For each (shmid, read-only) the error code of a ShmAttach (0: none)."""
    c = ShmClient(number, tcp=tcp)
    results = []
    for shmid, read_only in cases:
        seg, sequence = c.attach(shmid, read_only)
        try:
            c.checked(sequence)
            results.append(0)
        except XError as e:
            results.append(e.code)
        c.units = []
    c.close()
    return results


class Safety(harness.ProxyTestCase):

    def test_a_client_attaches_only_what_its_user_may(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run a client as another user")
        p = self.start_proxy()
        modes = {0o600: None, 0o640: None, 0o644: None, 0o666: None}
        segments = [Segment(4096, mode) for mode in modes]
        try:
            # Made by root: for nobody the "other" bits count.
            cases = [(segments[0].id, True), (segments[1].id, True), (segments[2].id, True),
                     (segments[2].id, False), (segments[3].id, False), (0x7ffffff0, True)]
            code = ATTACH_HELPER.format(here=HERE, number=p.number, cases=cases)
            run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=60,
                                 cwd="/")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(json.loads(run.stdout),
                             [BAD_ACCESS, BAD_ACCESS, 0, BAD_ACCESS, 0, BAD_ACCESS])
            # The owner (root here) may attach its own 0600 segment.
            self.assertEqual(attach_results(p.number, [(segments[0].id, False)]), [0])
            # A client over TCP has no local credentials: only what all may.
            self.assertEqual(attach_results(p.number, [(s.id, ro) for s, ro in
                                                       ((segments[0], True), (segments[2], True),
                                                        (segments[2], False), (segments[3], False))],
                                            tcp=True),
                             [BAD_ACCESS, 0, BAD_ACCESS, 0])
        finally:
            for s in segments:
                s.close()

    def test_images_stay_inside_their_segments(self):
        p = self.start_proxy()
        c = ShmClient(p.number)
        window = c.create_window(100, 100, 64, 32)
        gc = c.create_gc(window)
        size = z_size(64, 32)
        with Segment(size + 100) as seg:
            shm, _ = c.attach(seg.id)
            ro, _ = c.attach(seg.id, read_only=True)
            c.sync()
            cases = [
                ("put at the end", lambda: c.put(window, gc, (64, 32), (0, 0, 64, 32), (0, 0), 24, shm, 100), 0),
                ("put one past", lambda: c.put(window, gc, (64, 32), (0, 0, 64, 32), (0, 0), 24, shm, 101),
                 BAD_VALUE),
                ("put wrapping", lambda: c.put(window, gc, (64, 32), (0, 0, 64, 32), (0, 0), 24, shm,
                                               0xfffffff0), BAD_VALUE),
                ("put huge total", lambda: c.put(window, gc, (65535, 65535), (0, 0, 1, 1), (0, 0), 24, shm, 0),
                 BAD_VALUE),
                ("source too wide", lambda: c.put(window, gc, (64, 32), (1, 0, 64, 32), (0, 0), 24, shm, 0),
                 BAD_ACCESS),
                ("get one past", lambda: c.send(c.major, 4, struct.pack(c.o + "IhhHHIB3xII", window, 0, 0, 64,
                                                                        32, 0xffffffff, 2, shm, 101)), BAD_VALUE),
                ("get wrapping", lambda: c.send(c.major, 4, struct.pack(c.o + "IhhHHIB3xII", window, 0, 0, 64,
                                                                        32, 0xffffffff, 2, shm, 0xffffff00)),
                 BAD_VALUE),
                ("get into read-only", lambda: c.send(c.major, 4, struct.pack(c.o + "IhhHHIB3xII", window, 0,
                                                                              0, 4, 4, 0xffffffff, 2, ro, 0)),
                 BAD_ACCESS),
                ("read-write after read-only", lambda: c.attach(seg.id, seg=c.new_id())[1], 0),
            ]
            with Segment(4096) as first_read_only:
                cases += [
                    ("read-only first", lambda: c.attach(first_read_only.id, read_only=True)[1], 0),
                    ("then read-write", lambda: c.attach(first_read_only.id)[1], BAD_ACCESS),
                ]
                for label, send, wanted in cases:
                    with self.subTest(label):
                        sequence = send()
                        c.sync()
                        errors = [e for e in c.errors() if e[1] == sequence & 0xffff]
                        self.assertEqual([e[0] for e in errors], [wanted] if wanted else [])
        c.close()


if __name__ == "__main__":
    harness.main()
