"""Pixmaps, GCs, drawing and images through the proxy, checked against the
same client on one 2048x768 Xvfb reached directly: what lands on each head
(xwd of each real screen against the halves of the wide screen), images
read back across the seam in both byte orders, and the errors the real
server gives."""

import os
import socket
import struct
import subprocess

from Xlib import X, display, error
from Xlib.protocol import request

import harness
from harness import sync

SEAM = 1024


def pattern(n, seed):
    return bytes((i * 131 + seed * 17 + (i >> 7)) & 0xff for i in range(n))


def draw_scene(name):
    """Every drawing request on the root window, much of it across the seam;
    the open display. The caller closes it once it has looked: the proxy
    resets when its last client leaves, and its heads show nothing of the
    scene then."""
    d = display.Display(name)
    root = d.screen().root
    gc = root.create_gc(foreground=0, background=0, graphics_exposures=False)
    root.fill_rectangle(gc, 0, 0, 2048, 768)
    gc.change(foreground=0xff0000, line_width=3)
    root.poly_point(gc, X.CoordModeOrigin, [(SEAM - 2 + i, 20) for i in range(5)])
    root.poly_line(gc, X.CoordModePrevious, [(900, 40), (250, 30), (-100, 60)])
    gc.change(foreground=0x00ff00, line_width=0, cap_style=X.CapRound)
    root.poly_segment(gc, [(1000, 100, 1050, 140), (1020, 150, 1030, 90)])
    root.rectangle(gc, SEAM - 33, 160, 70, 40)
    root.arc(gc, SEAM - 50, 210, 100, 60, 0, 360 * 64)
    gc.change(foreground=0x3366cc, fill_rule=X.WindingRule)
    root.fill_poly(gc, X.Complex, X.CoordModeOrigin, [(950, 300), (1100, 320), (1000, 380), (1060, 280)])
    root.poly_fill_rectangle(gc, [(SEAM - 7, 400, 15, 15), (SEAM + 30, 400, 5, 5)])
    root.fill_arc(gc, SEAM - 40, 430, 80, 50, 45 * 64, 270 * 64)
    # A depth-1 pixmap as a stipple, then as the source of CopyPlane.
    stipple = root.create_pixmap(16, 16, 1)
    sgc = stipple.create_gc(foreground=0, background=0)
    stipple.fill_rectangle(sgc, 0, 0, 16, 16)
    sgc.change(foreground=1)
    stipple.poly_fill_rectangle(sgc, [(0, 0, 8, 8), (8, 8, 8, 8)])
    gc.change(foreground=0xffff00, fill_style=X.FillStippled, stipple=stipple, ts_x_origin=3)
    root.fill_rectangle(gc, SEAM - 60, 500, 120, 40)
    gc.change(fill_style=X.FillSolid, foreground=0xff00ff, background=0x102030)
    root.copy_plane(gc, stipple, 0, 0, 16, 16, SEAM - 8, 550, 1)
    stipple.free()
    # A pixmap drawn and copied across the seam; then the root copied onto itself.
    pm = root.create_pixmap(90, 40, 24)
    pm.fill_rectangle(gc, 0, 0, 90, 40)
    gc.change(foreground=0x00ffff)
    pm.fill_arc(gc, 5, 5, 80, 30, 0, 360 * 64)
    root.copy_area(gc, pm, 0, 0, 90, 40, SEAM - 45, 600)
    # Straight down, where each head has the source of what it shows, and
    # aslant, where each head needs pixels the other shows.
    root.copy_area(gc, root, SEAM - 45, 600, 90, 40, SEAM - 45, 650)
    root.copy_area(gc, root, SEAM - 45, 600, 90, 40, SEAM - 20, 560)
    pm.free()
    root.put_image(gc, SEAM - 10, 700, 21, 9, X.ZPixmap, 24, 0, pattern(21 * 9 * 4, 1))
    # A cleared band across the seam, in a background pixel both roots take.
    root.change_attributes(background_pixel=0x204060)
    root.clear_area(SEAM - 30, 745, 60, 0)
    sync(d)
    return d


def round_trips(name):
    """Images put and read back across the seam and on pixmaps."""
    d = display.Display(name)
    root = d.screen().root
    gc = root.create_gc(foreground=0xabcdef, background=0x123456)
    out = []
    # ZPixmap, odd width, across the seam.
    root.put_image(gc, SEAM - 15, 20, 31, 13, X.ZPixmap, 24, 0, pattern(31 * 13 * 4, 2))
    out.append(root.get_image(SEAM - 15, 20, 31, 13, X.ZPixmap, 0xffffffff).data)
    # XYPixmap in, XYPixmap and ZPixmap out, with a plane mask.
    bpl = (37 + 31) // 32 * 4
    root.put_image(gc, SEAM - 20, 60, 37, 7, X.XYPixmap, 24, 0, pattern(bpl * 7 * 24, 3))
    out.append(root.get_image(SEAM - 20, 60, 37, 7, X.XYPixmap, 0xffffffff).data)
    out.append(root.get_image(SEAM - 20, 60, 37, 7, X.XYPixmap, 0x00f0f0).data)
    out.append(root.get_image(SEAM - 20, 60, 37, 7, X.XYPixmap, 0x1000000).data)  # no plane of the depth
    out.append(root.get_image(SEAM - 19, 60, 35, 7, X.ZPixmap, 0x0f0f0f).data)
    # XYBitmap: foreground and background of the GC.
    root.put_image(gc, SEAM - 9, 80, 19, 5, X.XYBitmap, 1, 3, pattern(4 * 5, 4))
    out.append(root.get_image(SEAM - 9, 80, 19, 5, X.ZPixmap, 0xffffffff).data)
    # A big image, sent in bands by the library, read whole across the seam.
    big = pattern(600 * 300 * 4, 5)
    for band in range(3):  # a request holds at most 256 KiB
        root.put_image(gc, SEAM - 300, 100 + 100 * band, 600, 100, X.ZPixmap, 24, 0,
                       big[band * 240000:(band + 1) * 240000])
    out.append(root.get_image(SEAM - 300, 100, 600, 300, X.ZPixmap, 0xffffffff).data)
    # Depth-1 and depth-24 pixmaps.
    bitmap = root.create_pixmap(45, 9, 1)
    bgc = bitmap.create_gc(foreground=1, background=0)
    bitmap.put_image(bgc, 0, 0, 45, 9, X.ZPixmap, 1, 0, pattern(8 * 9, 6))
    out.append(bitmap.get_image(0, 0, 45, 9, X.ZPixmap, 1).data)
    out.append(bitmap.get_image(3, 1, 40, 7, X.XYPixmap, 1).data)
    pixmap = root.create_pixmap(50, 20, 24)
    pixmap.put_image(gc, 0, 0, 50, 20, X.ZPixmap, 24, 0, pattern(50 * 20 * 4, 7))
    out.append(pixmap.get_image(1, 2, 47, 17, X.ZPixmap, 0xffffffff).data)
    d.close()
    return out


class RawImageClient:
    """PutImage and GetImage of one rectangle of the root, in either byte order."""

    def __init__(self, number, order):
        self.o = "<" if order == b"l" else ">"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        self.sock.sendall(order + b"\0" + struct.pack(self.o + "HHHH", 11, 0, 0, 0) + b"\0\0")
        head = self.read(8)
        assert head[0] == 1, head
        body = self.read(4 * struct.unpack(self.o + "H", head[6:8])[0])
        self.base = struct.unpack(self.o + "I", body[4:8])[0]
        vendor, formats = struct.unpack(self.o + "H", body[16:18])[0], body[21]
        screen = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.root = struct.unpack(self.o + "I", body[screen:screen + 4])[0]

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(n)
            data += chunk
        return data

    def round_trip(self, x, y, width, height, data):
        gc = self.base | 1
        o = self.o
        self.sock.sendall(struct.pack(o + "BBHIII", 55, 0, 4, gc, self.root, 0))
        self.sock.sendall(struct.pack(o + "BBHIIHHhhBBH", 72, 2, 6 + len(data) // 4, self.root, gc,
                                      width, height, x, y, 0, 24, 0) + data)
        self.sock.sendall(struct.pack(o + "BBHIhhHHI", 73, 2, 5, self.root, x, y, width, height, 0xffffffff))
        while True:
            unit = self.read(32)
            if unit[0] == 0:
                raise RuntimeError(f"X error {unit[1]}")
            if unit[0] == 1:
                length = struct.unpack(o + "I", unit[4:8])[0]
                return unit[1], struct.unpack(o + "H", unit[2:4])[0], self.read(4 * length)

    def close(self):
        self.sock.close()


def copy_exposures(name):
    """The GraphicsExpose and NoExpose events of copies within the root, from
    a pixmap and partly from outside the source, as (type, drawable is the
    root, rectangle, count)."""
    d = display.Display(name)
    root = d.screen().root
    gc = root.create_gc(foreground=1)
    pm = root.create_pixmap(20, 20, 24)
    root.copy_area(gc, root, SEAM - 10, 0, 20, 20, SEAM - 30, 30)   # across the seam
    root.copy_area(gc, pm, 0, 0, 20, 20, SEAM + 100, 30)            # a pixmap to one head
    root.copy_area(gc, pm, 10, 10, 20, 20, SEAM - 5, 60)            # partly outside the pixmap
    root.copy_plane(gc, root, 5, 5, 10, 10, SEAM + 5, 90, 1)
    pm.copy_area(gc, pm, 15, 0, 10, 10, 0, 0)                       # within a pixmap
    sync(d)
    found = []
    for _ in range(d.pending_events()):
        e = d.next_event()
        drawable = e._data.get("drawable", e._data.get("window"))
        found.append((e.type, drawable.id == root.id,
                      tuple(e._data.get(k) for k in ("x", "y", "width", "height", "count"))))
    d.close()
    return found


def window_copy_exposures(name, x):
    """The GraphicsExpose and NoExpose events of copies within a window at
    (x, 100): one inside it, one whose destination lies past its right edge,
    as (type, rectangle and count)."""
    d = display.Display(name)
    root = d.screen().root
    w = root.create_window(x, 100, 200, 100, 0, X.CopyFromParent, background_pixel=0)
    w.map()
    sync(d)
    gc = w.create_gc(foreground=1)
    w.copy_area(gc, w, 0, 0, 50, 50, 100, 20)
    w.copy_area(gc, w, 0, 0, 50, 50, 300, 20)
    sync(d)
    found = []
    for _ in range(d.pending_events()):
        e = d.next_event()
        if e.type in (X.GraphicsExpose, X.NoExpose):
            found.append((e.type, tuple(e._data.get(k) for k in ("x", "y", "width", "height", "count"))))
    d.close()
    return found


def paint_root(name, pixel):
    """A connection that paints the root `pixel` and stays, so that the
    server neither resets nor loses the background while it is open."""
    d = display.Display(name)
    root = d.screen().root
    root.change_attributes(background_pixel=pixel)
    root.clear_area()
    sync(d)
    return d


def errors(name):
    """(request, error name, bad value) of requests the server refuses."""
    d = display.Display(name)
    root = d.screen().root
    gc = root.create_gc(foreground=1)
    bitmap = root.create_pixmap(8, 8, 1)
    unused = d.display.allocate_resource_id()
    base, mask = d.display.info.resource_id_base, d.display.info.resource_id_mask
    found = []

    def attempt(label, send, match_value=False):
        """`match_value`: a BadMatch's value is compared too."""
        caught = []
        try:
            send(lambda e, r: caught.append(e))
        except error.XError as e:  # requests with a reply raise theirs
            caught.append(e)
        sync(d)
        # BadLength carries no value of the request, BadMatch one only
        # where asked; ids are compared relative to the client's own base,
        # the root by name.
        def value(e):
            if isinstance(e, error.BadLength) or (isinstance(e, error.BadMatch) and not match_value):
                return None
            v = e.resource_id.id if hasattr(e.resource_id, "id") else e.resource_id
            if v == root.id:
                return "root"
            return v - base if base <= v <= base | mask else v
        found.append((label, [(type(e).__name__, e.major_opcode, value(e)) for e in caught]))

    attempt("fill bad drawable", lambda h: request.PolyFillRectangle(
        display=d.display, onerror=h, drawable=unused, gc=gc, rectangles=[(0, 0, 1, 1)]))
    attempt("fill bad gc", lambda h: request.PolyFillRectangle(
        display=d.display, onerror=h, drawable=root, gc=unused, rectangles=[(0, 0, 1, 1)]))
    attempt("fill depth mismatch", lambda h: request.PolyFillRectangle(
        display=d.display, onerror=h, drawable=bitmap, gc=gc, rectangles=[(0, 0, 1, 1)]), True)
    attempt("copy depth mismatch", lambda h: request.CopyArea(
        display=d.display, onerror=h, src_drawable=bitmap, dst_drawable=root, gc=gc, src_x=0, src_y=0,
        dst_x=0, dst_y=0, width=4, height=4), True)
    attempt("copy gc depth mismatch", lambda h: request.CopyArea(
        display=d.display, onerror=h, src_drawable=bitmap, dst_drawable=bitmap, gc=gc, src_x=0,
        src_y=0, dst_x=0, dst_y=0, width=4, height=4), True)
    attempt("copy plane bad plane", lambda h: request.CopyPlane(
        display=d.display, onerror=h, src_drawable=root, dst_drawable=root, gc=gc, src_x=0, src_y=0,
        dst_x=0, dst_y=0, width=4, height=4, bit_plane=3))
    attempt("put image bad depth", lambda h: request.PutImage(
        display=d.display, onerror=h, format=X.ZPixmap, drawable=root, gc=gc, width=1, height=1,
        dst_x=0, dst_y=0, left_pad=0, depth=8, data=b"\0\0\0\0"))
    attempt("put image short", lambda h: request.PutImage(
        display=d.display, onerror=h, format=X.ZPixmap, drawable=root, gc=gc, width=2, height=1,
        dst_x=0, dst_y=0, left_pad=0, depth=24, data=b"\0\0\0\0"))
    attempt("get image outside", lambda h: request.GetImage(
        display=d.display, onerror=h, format=X.ZPixmap, drawable=bitmap, x=4, y=0, width=8, height=1,
        plane_mask=1))
    attempt("pixmap depth", lambda h: request.CreatePixmap(
        display=d.display, onerror=h, depth=7, pid=d.display.allocate_resource_id(), drawable=root,
        width=1, height=1))
    attempt("pixmap width", lambda h: request.CreatePixmap(
        display=d.display, onerror=h, depth=24, pid=d.display.allocate_resource_id(), drawable=root,
        width=0, height=1))
    attempt("free pixmap of a gc", lambda h: request.FreePixmap(display=d.display, onerror=h, pixmap=gc.id))
    attempt("change gc dashes", lambda h: request.ChangeGC(
        display=d.display, onerror=h, gc=gc, attrs={"dashes": 0}))
    attempt("change gc tile", lambda h: request.ChangeGC(
        display=d.display, onerror=h, gc=gc, attrs={"tile": bitmap}), True)
    attempt("dashes none", lambda h: request.SetDashes(
        display=d.display, onerror=h, gc=gc, dash_offset=0, dashes=[]))
    attempt("clear pixmap", lambda h: request.ClearArea(
        display=d.display, onerror=h, exposures=False, window=bitmap.id, x=0, y=0, width=1, height=1))
    d.close()
    return found


class Drawing(harness.WideProxyTestCase):
    def test_drawing_lands_on_each_head_as_on_one_wide_screen(self):
        p = self.start_proxy()
        scenes = [draw_scene(f"{self.wide.display}.0"), draw_scene(p.display)]
        try:
            _, _, wide = harness.xwd_rows(f"{self.wide.display}.0")
            # The scene is there: red points at the seam, the cleared band.
            self.assertEqual(wide[20][3 * SEAM:3 * SEAM + 3], bytes.fromhex("0000ff"))
            self.assertEqual(wide[760][3 * SEAM:3 * SEAM + 3], bytes.fromhex("604020"))
            for head in (0, 1):
                with self.subTest(head=head):
                    width, height, rows = harness.xwd_rows(f"{self.xvfb.display}.{head}")
                    self.assertEqual((width, height), (1024, 768))
                    expected = [row[3 * SEAM * head:3 * SEAM * (head + 1)] for row in wide]
                    differing = [y for y in range(height) if rows[y] != expected[y]]
                    self.assertEqual(differing, [], f"rows that differ on head {head}")
        finally:
            for d in scenes:
                # The wide server keeps its root between tests.
                d.screen().root.change_attributes(background_pixel=0)
                d.close()

    def test_images_round_trip_across_the_seam(self):
        p = self.start_proxy()
        direct = round_trips(f"{self.wide.display}.0")
        through = round_trips(p.display)
        self.assertEqual(len(through), len(direct))
        for i, (a, b) in enumerate(zip(through, direct)):
            self.assertEqual(a, b, f"image {i}")

    def test_both_byte_orders_read_back_what_they_put(self):
        p = self.start_proxy()
        data = pattern(27 * 11 * 4, 9)
        for order in (b"l", b"B"):
            with self.subTest(order=order):
                c = RawImageClient(p.number, order)
                depth, sequence, got = c.round_trip(SEAM - 13, 500, 27, 11, data)
                c.close()
                self.assertEqual((depth, sequence), (24, 3))
                self.assertEqual(got, data)

    def test_errors_as_the_server_gives_them(self):
        p = self.start_proxy()
        direct = errors(f"{self.wide.display}.0")
        through = errors(p.display)
        for (label, got), (_, expected) in zip(through, direct):
            with self.subTest(label):
                self.assertTrue(expected, "the server refuses it")
                self.assertEqual(got, expected)

    def test_each_copy_answers_once(self):
        p = self.start_proxy()
        direct = copy_exposures(f"{self.wide.display}.0")
        through = copy_exposures(p.display)
        # One NoExpose, or one series of GraphicsExpose ending at count 0,
        # per copy, each as the server answers it.
        ends = [e for e in through if e[0] == X.NoExpose or e[2][4] == 0]
        self.assertEqual(len(ends), 5, through)
        one_head = [e for e in direct if e[0] == X.NoExpose]
        self.assertEqual([e for e in through if e[0] == X.NoExpose][-2:], one_head[-2:])
        self.assertEqual(through[-1], direct[-1])  # within a pixmap
        self.assertTrue(all(e[1] for e in through[:-1]), through)
        self.assertEqual(through, direct)

    def test_restricted_heads_still_answer_each_copy_once(self):
        # Both heads restricted: the window lies wholly on the second, and
        # the second copy lands on no head at all.
        p = harness.Proxy(["screen", f"{self.xvfb.display}.0", "tags", "optimizedDraw",
                           "screen", f"{self.xvfb.display}.1", "tags", "optimizedDraw"])
        self.proxies.append(p)
        for x in (SEAM + 100, 100):
            with self.subTest(x=x):
                direct = window_copy_exposures(f"{self.wide.display}.0", x)
                self.assertEqual([e[0] for e in direct], [X.NoExpose, X.NoExpose])
                self.assertEqual(window_copy_exposures(p.display, x), direct)

    def test_clients_across_the_seam_as_on_one_wide_screen(self):
        p = self.start_proxy()
        holders = [paint_root(p.display, 0x336699), paint_root(f"{self.wide.display}.0", 0x336699)]
        background = bytes.fromhex("996633")  # as xwd gives it, blue first
        for d in holders:  # where the eyes look
            d.screen().root.warp_pointer(1500, 600)
            sync(d)
        # xeyes uses SHAPE, RENDER and Present where the server has them, and
        # XInput 2 for the pointer. The proxy offers none of them yet, and
        # Xvfb cannot be started without SHAPE, Present and XInput: the
        # options turn the first three off on both sides, and the direct
        # xeyes has XInput 2 hidden by a preload, so that it follows the
        # pointer by asking where it is, as it does through the proxy.
        eyes = ["xeyes", "+shape", "+render", "+present", "-geometry", "300x200+900+450"]
        hidden = {"LD_PRELOAD": os.path.join(harness.BUILD, "tests", "libhide_xinput2.so")}
        clients = [subprocess.Popen([*argv, "-display", name],
                                    env=dict(os.environ, **hidden) if name != p.display else None)
                   for argv in (["xlogo", "-geometry", "600x300+700+100"], eyes)
                   for name in (p.display, f"{self.wide.display}.0")]
        try:
            # Each client draws when its window is exposed; wait for the
            # drawing to stop changing on both before comparing.
            drawn = lambda rows: all(rows[y] != background * 2048 for y in (250, 550))
            shots = []

            def settled():
                shots.append((harness.xwd_stitched(self.xvfb.display, (0, 1)),
                              harness.xwd_stitched(self.wide.display, (0,))))
                return len(shots) > 1 and shots[-1] == shots[-2] and drawn(shots[-1][1])
            harness.wait_until(settled, timeout=20, step=0.2)
            through, direct = shots[-1]
            for y in (250, 550):
                self.assertNotEqual(direct[y], background * 2048, f"nothing drawn at row {y}")
            differing = [y for y in range(768) if through[y] != direct[y]]
            self.assertEqual(differing, [], "rows that differ")
        finally:
            for c in clients:
                c.terminate()
                c.wait()
            for d in holders:
                # The wide server keeps its root between tests.
                d.screen().root.change_attributes(background_pixel=0)
                d.screen().root.clear_area()
                sync(d)
                d.close()

    def test_x11perf_runs_through_the_proxy(self):
        p = self.start_proxy()
        tests = ["-rect10", "-rect100", "-seg10", "-dot", "-copywinwin10", "-copywinwin100",
                 "-copypixwin100", "-putimage10", "-putimage100", "-getimage10", "-getimage100",
                 "-noop", "-prop"]
        ran = {}
        for name in (f"{self.wide.display}.0", p.display):
            run = subprocess.run(["x11perf", "-display", name, "-repeat", "1", "-reps", "5", *tests],
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertNotIn("X Error", run.stdout + run.stderr)
            ran[name] = [line.split(": ", 1)[1] for line in run.stdout.splitlines() if "/sec): " in line]
        self.assertEqual(len(ran[p.display]), len(tests))
        self.assertEqual(ran[p.display], ran[f"{self.wide.display}.0"])

    def test_a_freed_tile_keeps_drawing_and_its_id_is_free_again(self):
        p = self.start_proxy()
        d = display.Display(p.display)
        root = d.screen().root
        tile = root.create_pixmap(4, 4, 24)
        tgc = tile.create_gc(foreground=0x00ff00)
        tile.fill_rectangle(tgc, 0, 0, 4, 4)
        gc = root.create_gc(fill_style=X.FillTiled, tile=tile)
        tile.free()
        root.fill_rectangle(gc, SEAM - 2, 700, 4, 4)
        again = request.CreatePixmap(display=d.display, depth=24, pid=tile.id, drawable=root, width=1, height=1)
        img = root.get_image(SEAM - 2, 700, 4, 1, X.ZPixmap, 0xffffffff).data
        d.close()
        self.assertIsNotNone(again)
        self.assertEqual(img, bytes.fromhex("00ff0000") * 4)


if __name__ == "__main__":
    harness.main()
