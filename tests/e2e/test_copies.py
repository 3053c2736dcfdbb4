"""CopyArea and CopyPlane whose source is a window that the heads show in
parts: across the seam, wholly on the second head, partly obscured or
partly outside the window, into a pixmap, into another window and within
one window. Every raster function and several plane masks (and bit planes
for CopyPlane) run through the proxy and on one 2048x768 Xvfb directly;
the pixels of every destination (a pixmap read back on each head) and the
GraphicsExpose and NoExpose events of every copy must be the same."""

from Xlib import X, display, error
from Xlib.protocol import request

import harness
from harness import sync

SEAM = 1024
FUNCTIONS = range(16)  # GXclear .. GXset
PLANE_MASKS = (0xffffff, 0x5a0ff0)
BIT_PLANES = (1, 1 << 12, 1 << 23)
W, H = 40, 6  # every copied rectangle
TILE_W, TILE_H = 48, 8  # a destination tile per copy


def pattern(n, seed):
    return bytes((i * 131 + seed * 17 + (i >> 7) * 29) & 0xff for i in range(n))


def put_pattern(drawable, gc, width, height, seed):
    """ZPixmap rows of a 24-bit pattern, in bands the request size takes."""
    band = max(1, 60000 // (4 * width))
    for y in range(0, height, band):
        rows = min(band, height - y)
        drawable.put_image(gc, 0, y, width, rows, X.ZPixmap, 24, 0,
                           pattern(4 * width * rows, seed + y))


# GC settings beyond the function and plane mask; the clip rectangles lie
# relative to the destination tile.
VARIANTS = {
    "plain": {},
    "inferiors": {"subwindow_mode": X.IncludeInferiors},
    "clipped": {"clip": [(0, 0, W // 2, H), (W // 2 + 5, 2, 10, 3)]},
    "no exposures": {"graphics_exposures": False},
}


def copy_cases():
    """(request, function, plane mask, bit plane, variant) of the copies a
    scene makes from each source rectangle: every function and mask."""
    for function in FUNCTIONS:
        for mask in PLANE_MASKS:
            yield ("CopyArea", function, mask, None, "plain")
        for plane in BIT_PLANES:
            yield ("CopyPlane", function, 0xffffff, plane, "plain")


def variant_cases():
    """A few functions of both requests in every variant of the GC."""
    for variant in VARIANTS:
        for function in (X.GXcopy, X.GXxor, X.GXandInverted):
            yield ("CopyArea", function, 0xffffff, None, variant)
            yield ("CopyPlane", function, 0xffffff, 1 << 12, variant)


class Scene:
    """One client's copies from source windows, each into its own tile of
    the destination, the events of each collected after a round trip."""

    def __init__(self, name):
        self.d = display.Display(name)
        self.root = self.d.screen().root
        self.gc = self.root.create_gc(foreground=0, background=0, graphics_exposures=False)
        self.events = []

    def window(self, x, y, width, height, background, seed=None, parent=None):
        w = (parent or self.root).create_window(x, y, width, height, 0, X.CopyFromParent,
                                                 background_pixel=background)
        w.map()
        sync(self.d)
        if seed is not None:
            put_pattern(w, self.gc, width, height, seed)
        return w

    def copy(self, label, destination, source, sx, sy, dx, dy, case, width=W, height=H,
             clip_origin=None, **gc_values):
        """`gc_values` beyond the variant's; clip rectangles at `clip_origin`
        (the destination tile's corner by default)."""
        kind, function, mask, plane, variant = case
        settings = dict(VARIANTS[variant], **gc_values)
        clip = settings.pop("clip", None)
        gc = destination.create_gc(function=function, plane_mask=mask, foreground=0xc0ffee,
                                   background=0x0b1a2b, **{"graphics_exposures": True, **settings})
        if clip:
            gc.set_clip_rectangles(*(clip_origin or (dx, dy)), clip, X.Unsorted)
        if kind == "CopyArea":
            destination.copy_area(gc, source, sx, sy, width, height, dx, dy)
        else:
            destination.copy_plane(gc, source, sx, sy, width, height, dx, dy, plane)
        sync(self.d)
        gc.free()
        found = []
        while self.d.pending_events():
            e = self.d.next_event()
            if e.type == X.GraphicsExpose:
                found.append(("GraphicsExpose", e.drawable.id == destination.id, e.x, e.y,
                              e.width, e.height, e.count, e.major_event, e.minor_event))
            elif e.type == X.NoExpose:
                found.append(("NoExpose", e.window.id == destination.id, e.major_event,
                              e.minor_event))
        self.events.append(((label, *case), found))

    def tiles(self, label, destination, columns, source, rectangles, origin=(0, 0), cases=copy_cases):
        """Every case from every source rectangle, each into the next tile."""
        i = 0
        for name, (sx, sy) in rectangles:
            for case in cases():
                dx = origin[0] + i % columns * TILE_W
                dy = origin[1] + i // columns * TILE_H
                self.copy(f"{label} {name}", destination, source, sx, sy, dx, dy, case)
                i += 1
        return i

    def read(self, drawable, x, y, width, height):
        """The pixels and the width of the rows."""
        return drawable.get_image(x, y, width, height, X.ZPixmap, 0xffffffff).data, width

    def close(self):
        self.d.close()


def sources(scene):
    """The sources and their rectangles (in the source's coordinates), each
    with the cases copied from it: a window across the seam, partly covered
    by a sibling at the seam and holding a child across the seam; a window
    wholly on the second head; the root where the first window's bottom
    edge crosses the seam."""
    seam = scene.window(SEAM - 200, 20, 400, 120, 0x203040, seed=1)
    scene.window(SEAM - 5, 100, 30, 20, 0x405060, seed=2)  # covers part of the seam's source
    scene.window(190, 40, 30, 12, 0x506070, seed=3, parent=seam)
    right = scene.window(1500, 20, 200, 60, 0x304050, seed=4)
    band = (SEAM - 100, 140, 200, 10)  # of the root, under no window
    scene.root.put_image(scene.gc, band[0], band[1], band[2], band[3], X.ZPixmap, 24, 0,
                         pattern(4 * band[2] * band[3], 5))
    sync(scene.d)
    return [(seam, [("across the seam", (200 - 25, 10)),
                    ("on the first head", (20, 30)),
                    ("on the second head", (300, 30)),
                    ("covered at the seam", (200 - 20, 96)),
                    ("beyond the left edge", (-15, 50)),
                    ("beyond the bottom edge", (200 - 30, 117))], copy_cases),
            (seam, [("over a child", (185, 42))], variant_cases),
            (right, [("window on the second head", (50, 20))], copy_cases),
            (scene.root, [("root", (SEAM - 20, 136))], variant_cases)]


def copy_from_sources(s, label, destination, columns):
    """Every source's cases into the destination's tiles, row after row."""
    top = 0
    for source, rectangles, cases in sources(s):
        n = s.tiles(label, destination, columns, source, rectangles, origin=(0, top), cases=cases)
        top += (n + columns - 1) // columns * TILE_H


def window_to_pixmap(name):
    """Copies into a pixmap, read back from each head by copying the pixmap
    into a window on that head."""
    s = Scene(name)
    columns, rows = 16, 40
    pm = s.root.create_pixmap(columns * TILE_W, rows * TILE_H, 24)
    put_pattern(pm, s.gc, columns * TILE_W, rows * TILE_H, 6)
    copy_from_sources(s, "pixmap from", pm, columns)
    views = s.window(0, 150, 2048, rows * TILE_H, 0)
    for x in (20, SEAM + 20):
        views.copy_area(s.gc, pm, 0, 0, columns * TILE_W, rows * TILE_H, x, 0)
    pixels = [s.read(views, x, 0, columns * TILE_W, rows * TILE_H) for x in (20, SEAM + 20)]
    s.close()
    return pixels, s.events


def window_to_window(name):
    """Copies into another window across the seam, which holds a child
    across the seam; its tiles lie on either head and across the seam."""
    s = Scene(name)
    columns, rows = 14, 46
    x0 = SEAM - columns * TILE_W // 2 + 7
    dst = s.window(x0, 160, columns * TILE_W, rows * TILE_H, 0x0a0b0c, seed=7)
    s.window(columns * TILE_W // 2 - 20, 30, 30, 20, 0x0d0e0f, parent=dst)
    copy_from_sources(s, "window from", dst, columns)
    pixels = [s.read(dst, 0, 0, columns * TILE_W, rows * TILE_H)]
    s.close()
    return pixels, s.events


def within_one_window(name):
    """Copies from the top band of a window across the seam into tiles below
    in the same window, then copies whose source and destination overlap
    (scrolling by a few pixels across the seam)."""
    s = Scene(name)
    columns, rows = 12, 60
    width = columns * TILE_W
    w = s.window(SEAM - width // 2 + 3, 20, width, 40 + rows * TILE_H, 0x0c0b0a, seed=6)
    s.window(SEAM - 8, 25, 20, 10, 0x506070, seed=7)  # covers part of the band
    half = width // 2
    rectangles = [("across the seam", (half - 24, 18)),
                  ("covered at the seam", (half - 15, 3)),
                  ("beyond the right edge", (width - 20, 20))]
    n = s.tiles("window itself from", w, columns, w, rectangles, origin=(0, 40))
    n += s.tiles("window itself from", w, columns, w, rectangles[:1],
                 origin=(0, 40 + (n + columns - 1) // columns * TILE_H), cases=variant_cases)
    y = 40 + (n + columns - 1) // columns * TILE_H
    for function in (X.GXcopy, X.GXxor, X.GXset):
        for dx, dy in ((5, 0), (-5, 0), (0, -3), (7, 2)):
            case = ("CopyArea", function, 0xffffff, None, "plain")
            s.copy(f"scroll by {dx},{dy}", w, w, half - 60, y + 4, half - 60 + dx, y + 4 + dy,
                   case, width=120, height=12)
            y += 20
    pixels = [s.read(w, 0, 0, width, 40 + rows * TILE_H)]
    s.close()
    return pixels, s.events


def many_rectangles(name):
    """Copies whose exposures take more rectangles than the server reports
    one by one into a window: sources covered by rows of small windows on
    both heads (fewer than that on each head, and more), and a pixmap
    copied partly from outside itself into a window with a row of small
    children; into a window across the seam and into a pixmap."""
    s = Scene(name)
    src = s.window(SEAM - 300, 20, 600, 100, 0x203040, seed=1)
    for i in range(36):  # 18 on each head
        s.window(SEAM - 280 + 16 * (i % 18) + (i // 18) * 300, 30, 6, 6, 0x111111)
    for i in range(60):  # 30 on each head
        s.window(SEAM - 290 + 9 * (i % 30) + (i // 30) * 300, 70, 4, 4, 0x222222)
    dst = s.window(SEAM - 320, 200, 640, 300, 0x0a0b0c, seed=2)
    for i in range(40):
        s.window(10 + 15 * i, 250, 5, 5, 0x333333, parent=dst)
    pm = s.root.create_pixmap(640, 200, 24)
    put_pattern(pm, s.gc, 640, 200, 3)
    small = s.root.create_pixmap(600, 20, 24)
    put_pattern(small, s.gc, 600, 20, 4)
    cases = [("CopyArea", X.GXcopy, 0xffffff, None, variant) for variant in ("plain", "inferiors", "no exposures")]
    cases += [("CopyPlane", X.GXxor, 0xffffff, 1 << 12, "plain")]
    y = 0
    for label, source, sy in (("covered by 36", src, 8), ("covered by 60", src, 45)):
        for case in cases:
            for destination in (dst, pm):
                s.copy(label, destination, source, 10, sy, 15, y, case, width=580, height=20)
            y += 24
    for case in cases:
        s.copy("pixmap partly outside", dst, small, 0, 10, 15, 240, case, width=600, height=20)
    pixels = [s.read(dst, 0, 0, 640, 300), s.read(pm, 0, 0, 640, 200)]
    s.close()
    return pixels, s.events


def many_rectangles_clipped(name):
    """Copies whose exposures take more rectangles than the server reports
    one by one before the GC's own clip cuts them: a clip mask and clip
    rectangles, at the origin and away from it (the server cuts the
    exposures by the clip as it was set, the origin left out), each copy
    into a window of its own."""
    s = Scene(name)
    src = s.window(SEAM - 300, 20, 600, 100, 0x203040, seed=1)
    for i in range(60):  # 30 on each head
        s.window(SEAM - 290 + 9 * (i % 30) + (i // 30) * 300, 70, 4, 4, 0x222222)
    masks = []
    for bands in ([(0, 0, 500, 40), (520, 0, 100, 10)],  # keeps 51 of the 60
                  [(0, 0, 200, 40)],  # keeps 21
                  [(4 * i, 0, 2, 40) for i in range(80)]):  # stripes, some cut in two
        mask = s.root.create_pixmap(640, 40, 1)
        mask_gc = mask.create_gc(foreground=0)
        mask.fill_rectangle(mask_gc, 0, 0, 640, 40)
        mask_gc.change(foreground=1)
        mask.poly_fill_rectangle(mask_gc, bands)
        masks.append((mask, bands))
    sync(s.d)
    copy_area = ("CopyArea", X.GXcopy, 0xffffff, None, "plain")
    copy_plane = ("CopyPlane", X.GXxor, 0xffffff, 1 << 12, "plain")
    cases = [(i, origin, copy_area) for i in range(len(masks)) for origin in ((0, 0), (30, 5))]
    cases.append((0, (0, 0), copy_plane))
    destinations = []
    for i, origin, case in cases:
        for clip in ("mask", "rectangles"):
            dst = s.window(SEAM - 320, 130 + 36 * len(destinations), 640, 30, 0x0a0b0c, seed=2)
            mask, bands = masks[i]
            label = f"clip {clip} {i} at {origin}"
            if clip == "mask":
                s.copy(label, dst, src, 10, 45, 15, 5, case, width=580, height=20,
                       clip_mask=mask, clip_x_origin=origin[0], clip_y_origin=origin[1])
            else:
                s.copy(label, dst, src, 10, 45, 15, 5, case, width=580, height=20, clip=bands,
                       clip_origin=origin)
            destinations.append(dst)
    pixels = [s.read(dst, 0, 0, 640, 30) for dst in destinations]
    s.close()
    return pixels, s.events


def input_only(name):
    """CopyPlane and CopyArea from and into an InputOnly window: the error,
    and whether its value names the source or the GC."""
    d = display.Display(name)
    root = d.screen().root
    w = root.create_window(10, 10, 20, 20, 0, 0, X.InputOnly)
    gc = root.create_gc(foreground=1)
    found = []
    for src, dst in ((w, root), (root, w)):
        for make in (lambda h: request.CopyPlane(display=d.display, onerror=h, src_drawable=src,
                                                dst_drawable=dst, gc=gc, src_x=0, src_y=0,
                                                dst_x=0, dst_y=0, width=4, height=4,
                                                bit_plane=1),
                     lambda h: request.CopyArea(display=d.display, onerror=h, src_drawable=src,
                                               dst_drawable=dst, gc=gc, src_x=0, src_y=0,
                                               dst_x=0, dst_y=0, width=4, height=4)):
            caught = []
            make(lambda e, r: caught.append(e) or True)
            sync(d)
            names = {w.id: "window", gc.id: "gc", root.id: "root"}
            found.append([(e.code, e.major_opcode, names.get(e.resource_id, e.resource_id))
                          for e in caught])
    d.close()
    return found


class Copies(harness.WideProxyTestCase):
    def compare(self, scene):
        p = self.start_proxy()
        direct_pixels, direct_events = scene(f"{self.wide.display}.0")
        through_pixels, through_events = scene(p.display)
        self.assertEqual(len(through_events), len(direct_events))
        self.assertTrue(any(e and e[0][0] == "GraphicsExpose" for _, e in direct_events))
        with self.subTest("events"):
            wrong = [(case, got, expected) for (case, got), (_, expected) in
                     zip(through_events, direct_events) if got != expected]
            self.assertEqual(wrong[:8], [], f"{len(wrong)} copies answered otherwise")
        for i, ((got, width), (expected, _)) in enumerate(zip(through_pixels, direct_pixels)):
            with self.subTest(image=i):
                self.assertEqual(len(got), len(expected))
                differing = [k // 4 for k in range(0, len(got), 4) if got[k:k + 3] != expected[k:k + 3]]
                where = [(k % width, k // width) for k in differing[:5]]
                self.assertEqual(where, [], f"{len(differing)} pixels differ")

    def test_window_to_pixmap(self):
        self.compare(window_to_pixmap)

    def test_window_to_window(self):
        self.compare(window_to_window)

    def test_within_one_window(self):
        self.compare(within_one_window)

    def test_many_rectangles(self):
        self.compare(many_rectangles)

    def test_many_rectangles_under_a_client_clip(self):
        self.compare(many_rectangles_clipped)

    def test_input_only_source_and_destination(self):
        p = self.start_proxy()
        direct = input_only(f"{self.wide.display}.0")
        self.assertEqual(direct, [[(X.BadMatch, 63, "window")], [(X.BadMatch, 62, "window")],
                                  [(X.BadMatch, 63, "gc")], [(X.BadMatch, 62, "gc")]])
        self.assertEqual(input_only(p.display), direct)


if __name__ == "__main__":
    harness.main()
