"""Colormaps and colours through the proxy, checked against the same
requests on Xvfb directly and against each head's own colormap."""

import re
import subprocess
import sys

import harness
from Xlib import X, display, error
from Xlib.protocol import request
from Xlib.xobject.colormap import Colormap


def xwd_colours(name, window=None):
    """What `xwd` of a real screen (its root, or one window of it) shows: rows
    of the 8-bit (red, green, blue) of every pixel, read through the dump's
    colormap for indexed and DirectColor dumps (xwd resolves windows of
    other visuals through their own colormaps)."""
    h, entries, pixels = harness.xwd_dump(name, window)
    width, height = h[4], h[5]
    order, bpp, bpl, visual_class, masks = h[7], h[11], h[12], h[13], h[14:17]
    cmap = {pixel: (r >> 8, g >> 8, b >> 8) for pixel, r, g, b in entries}
    step = bpp // 8
    byte_order = "little" if order == 0 else "big"
    # Each channel's index in a DirectColor dump is looked up in that
    # channel of the colormap entry holding the index.
    channels = []
    for channel, m in enumerate(masks):
        shift = (m & -m).bit_length() - 1 if m else 0
        table = {}
        for p, c in cmap.items():
            table.setdefault((p & m) >> shift, c[channel])
        channels.append((m, shift, table))
    known = {}

    def colour(v):
        if v not in known:
            if visual_class <= X.PseudoColor:
                known[v] = cmap[v]
            elif visual_class == X.DirectColor:
                known[v] = tuple(table[(v & m) >> shift] for m, shift, table in channels)
            else:
                known[v] = tuple(((v & m) >> shift) * 255 // (m >> shift) for m, shift, _ in channels)
        return known[v]

    rows = []
    for y in range(height):
        row = pixels[y * bpl:y * bpl + width * step]
        if step == 1:
            values = row
        elif step == 4 and byte_order == sys.byteorder:
            values = memoryview(row).cast("I")
        else:
            values = [int.from_bytes(row[i:i + step], byte_order) for i in range(0, len(row), step)]
        rows.append([colour(v) for v in values])
    return rows


def screen_colours(name, window=None):
    """The colour at (x, y) of what `xwd` shows (xwd_colours)."""
    rows = xwd_colours(name, window)
    return lambda x, y: rows[y][x]


def head_windows(xvfb):
    """Per head of the proxy, the window that covers the head's screen (the
    one child of the server's root) and the colormaps installed there."""
    out = []
    for i in (0, 1):
        d = display.Display(f"{xvfb.display}.{i}")
        root = d.screen().root
        children = root.query_tree().children
        window = children[0]
        out.append((len(children), window.id, window.get_attributes().colormap.id,
                    [c.id for c in root.list_installed_colormaps()]))
        d.close()
    return out


def shown(xvfb, seam, points):
    """The colours at points of the wide screen, each read from the head
    that shows it."""
    heads = [screen_colours(f"{xvfb.display}.{i}") for i in (0, 1)]
    return [heads[x >= seam](x - seam if x >= seam else x, y) for x, y in points]


def red_window(test, seam):
    """Through a new proxy, a window across the seam with the named colour
    "red" as its background and a GC-filled band of "blue", checked on both
    heads; the open display and the two pixels."""
    p = test.start_proxy()
    p.wait_ready()
    d = display.Display(p.display)
    s = d.screen()
    cm = s.default_colormap
    red = cm.alloc_named_color("red").pixel
    blue = cm.alloc_named_color("blue").pixel
    w = s.root.create_window(seam - 100, 100, 200, 100, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                             background_pixel=red)
    w.map()
    gc = w.create_gc(foreground=blue)
    w.poly_fill_rectangle(gc, [(20, 50, 160, 20)])
    d.get_input_focus()
    points = [(seam - 90, 110), (seam + 90, 110), (seam - 70, 160), (seam + 70, 160)]
    test.assertEqual(shown(test.xvfb, seam, points), [(0xff, 0, 0)] * 2 + [(0, 0, 0xff)] * 2)
    return d, red, blue


def answers(name):
    """What the server answers to AllocColor, AllocNamedColor and LookupColor
    on the default colormap, without the sequence numbers."""
    d = display.Display(name)
    cm = d.screen().default_colormap
    out = []
    for reply in (cm.alloc_color(0x1234, 0x5678, 0x9abc), cm.alloc_named_color("red"),
                  cm.alloc_named_color("DarkSlateGray"), cm.lookup_color("navy")):
        data = dict(reply._data)
        data.pop("sequence_number")
        out.append(data)
    d.close()
    return out


def errors_of(name):
    """The errors of requests that fail on a TrueColor default colormap:
    (code, major opcode, bad value unless it is an id)."""
    d = display.Display(name)
    screen = d.screen()
    cm = screen.default_colormap
    seen = []

    def collect(e, req=None):
        seen.append(e)

    def run(send):
        try:
            send()
        except error.XError as e:
            seen.append(e)
        d.get_input_focus()  # every error of the step has arrived

    run(lambda: cm.store_colors([(0, 1, 2, 3, 7)], onerror=collect))
    run(lambda: request.AllocNamedColor(display=d.display, cmap=cm.id, name="nosuchcolour"))
    run(lambda: cm.alloc_color_cells(False, 1, 0))
    run(lambda: request.FreeColormap(display=d.display, onerror=collect,
                                     cmap=d.display.allocate_resource_id()))
    run(lambda: request.CreateColormap(display=d.display, onerror=collect, alloc=X.AllocAll,
                                       mid=d.display.allocate_resource_id(), window=screen.root.id,
                                       visual=screen.root_visual))
    d.close()
    # Ids, and values the server leaves unset for these errors, differ.
    ids = (error.BadColor, error.BadAccess, error.BadMatch)
    return [(e.code, e.major_opcode, None if isinstance(e, ids) else e.resource_id) for e in seen]


class TrueColorHeads(harness.ProxyTestCase):

    def test_colours_are_the_servers(self):
        p = self.start_proxy()
        p.wait_ready()
        self.assertEqual(answers(p.display), answers(self.xvfb.display))

    def test_direct_colormap_requests_answer_as_the_server(self):
        p = self.start_proxy()
        p.wait_ready()
        self.assertEqual(colormap_steps(p.display, X.DirectColor),
                         colormap_steps(self.xvfb.display, X.DirectColor))

    def test_red_fills_a_window_across_the_seam(self):
        d, red, blue = red_window(self, 1024)
        # The same pixels the server gives for these names.
        direct = display.Display(self.xvfb.display)
        cm = direct.screen().default_colormap
        self.assertEqual((red, blue), (cm.alloc_named_color("red").pixel, cm.alloc_named_color("blue").pixel))
        direct.close()
        d.close()

    def test_errors_are_the_servers(self):
        p = self.start_proxy()
        p.wait_ready()
        direct = errors_of(self.xvfb.display)
        self.assertEqual(len(direct), 5, direct)
        self.assertEqual(errors_of(p.display), direct)


def query(name, screen, pixels):
    d = display.Display(name)
    colours = [(c.red, c.green, c.blue) for c in d.screen(screen).default_colormap.query_colors(pixels)]
    d.close()
    return colours


def colormap_steps(name, visual_class=X.PseudoColor):
    """A new colormap of the screen's first visual of the class through
    planes, cells, a shared colour, CopyColormapAndFree and installing: what
    the server answers at each step, with the colormap ids named."""
    d = display.Display(name)
    s = d.screen()
    root = s.root
    out = []
    visual = next(v.visual_id for depth in s.allowed_depths if depth.depth == s.root_depth
                  for v in depth.visuals if v.visual_class == visual_class)
    cm = root.create_colormap(visual, X.AllocNone)
    planes = cm.alloc_color_planes(False, 2, 1, 1, 1)
    out.append(("planes", list(planes.pixels), planes.red_mask, planes.green_mask, planes.blue_mask))
    if visual_class == X.DirectColor:
        # Channels of different widths. Not on PseudoColor: with no blue
        # planes Xvfb's own shared-component bookkeeping frees a cell's
        # component early and reads it after, sent directly too; the proxy
        # forwards the request as the client sent it.
        wide = cm.alloc_color_planes(False, 1, 2, 1, 0)
        out.append(("wide planes", list(wide.pixels), wide.red_mask, wide.green_mask, wide.blue_mask))
    cells = cm.alloc_color_cells(False, 2, 0).pixels
    out.append(("cells", cells))
    cm.store_colors([(cells[0], 0x1000, 0x2000, 0x3000, 7)])
    shared = cm.alloc_color(0x4000, 0x5000, 0x6000)
    out.append(("shared", shared.pixel, shared.red, shared.green, shared.blue))
    mid = d.display.allocate_resource_id()
    request.CopyColormapAndFree(display=d.display, mid=mid, src_cmap=cm.id)
    copy = Colormap(d.display, mid)
    out.append(("copied", [(c.red, c.green, c.blue) for c in copy.query_colors([cells[0], shared.pixel])]))
    # The planes' cells went with the copy, still writable there.
    plane_pixel = planes.pixels[0] | planes.red_mask | planes.green_mask | planes.blue_mask
    copy.store_colors([(plane_pixel, 0x7000, 0x8000, 0x9000, 7)])
    out.append(("copied planes", [(c.red, c.green, c.blue) for c in copy.query_colors([plane_pixel])]))
    out.append(("copy cells", copy.alloc_color_cells(False, 2, 1).pixels))
    # The cells left the source.
    out.append(("source again", cm.alloc_color_cells(False, 2, 0).pixels))
    names = {s.default_colormap.id: "default", cm.id: "source", copy.id: "copy"}

    def installed():
        return sorted(names.get(c.id, c.id) for c in root.list_installed_colormaps())
    out.append(("installed", installed()))
    copy.install_colormap()
    out.append(("copy installed", installed()))
    copy.uninstall_colormap()
    out.append(("copy uninstalled", installed()))
    d.close()
    return out


def colours_across_the_seam(test, p, seam=1024):
    """Through the proxy, one colormap of a PseudoColor 8 visual: shared
    colours, private cells with stored and named colours, CopyColormapAndFree
    and new cells in the source, in windows across the seam; `xwd` of both
    heads shows the colours stored, and no X error reaches the client."""
    d = display.Display(p.display)
    errors = []
    d.set_error_handler(lambda e, r=None: errors.append(e))
    s = d.screen()
    visual = next(v.visual_id for dp in s.allowed_depths if dp.depth == 8 for v in dp.visuals
                  if v.visual_class == X.PseudoColor)
    cm = s.root.create_colormap(visual, X.AllocNone)
    red = cm.alloc_named_color("red").pixel
    green = cm.alloc_color(0, 0xffff, 0).pixel
    cells = cm.alloc_color_cells(False, 1, 1)
    private = cells.pixels + [cells.pixels[0] | cells.masks[0]]
    cm.store_colors([(private[0], 0x8000, 0x4000, 0x2000, 7)])
    cm.store_named_color("navy", private[1], 7)
    # A shared colour freed and another taken: its cell may be reused.
    gone = cm.alloc_color(0x1000, 0x9000, 0x5000).pixel
    cm.free_colors([gone], 0)
    blue = cm.alloc_color(0, 0, 0xffff).pixel
    test.assertEqual(len({red, green, blue, *private}), 5)
    wanted = {red: (0xff, 0, 0), green: (0, 0xff, 0), blue: (0, 0, 0xff), private[0]: (0x80, 0x40, 0x20),
              private[1]: (0, 0, 0x80)}
    # The values the client is told are the ones shown.
    told = {px: (c.red >> 8, c.green >> 8, c.blue >> 8) for px, c in zip(wanted, cm.query_colors(list(wanted)))}
    test.assertEqual(told, wanted)

    def window(colormap, y, background, bands):
        """A window across the seam in the colormap with a band of each
        (pixel, colour); the colours wanted at points of the background
        and of each band on both heads."""
        w = s.root.create_window(seam - 100, y, 200, 20 * len(bands) + 20, 0, 8, X.InputOutput,
                                 visual, background_pixel=background[0], colormap=colormap)
        w.map()
        gc = w.create_gc()
        points = {(seam + dx, y + 5): background[1] for dx in (-60, 60)}
        for i, (px, colour) in enumerate(bands):
            gc.change(foreground=px)
            w.poly_fill_rectangle(gc, [(0, 20 * i + 20, 200, 10)])
            points.update({(seam + dx, y + 20 * i + 25): colour for dx in (-60, 60)})
        return w, points

    def check(points):
        d.get_input_focus()
        test.assertEqual(dict(zip(points, shown(test.xvfb, seam, list(points)))), points)

    w, points = window(cm, 50, (red, wanted[red]), [(px, wanted[px]) for px in (green, blue, *private)])
    check(points)
    # The client's cells move into a copy, which the window takes; the
    # source keeps working for new cells on both heads.
    mid = d.display.allocate_resource_id()
    request.CopyColormapAndFree(display=d.display, mid=mid, src_cmap=cm.id)
    copy = Colormap(d.display, mid)
    w.change_attributes(colormap=copy)
    copy.store_colors([(private[0], 0x2000, 0xa000, 0x6000, 7)])
    points.update({pt: (0x20, 0xa0, 0x60) for pt, colour in points.items() if colour == wanted[private[0]]})
    again = cm.alloc_color_cells(False, 1, 0).pixels[0]
    cm.store_colors([(again, 0xc000, 0xc000, 0x4000, 7)])
    yellow = cm.alloc_named_color("yellow").pixel
    w2, more = window(cm, 300, (yellow, (0xff, 0xff, 0)), [(again, (0xc0, 0xc0, 0x40))])
    points.update(more)
    check(points)
    d.get_input_focus()
    test.assertEqual(errors, [])
    d.close()

def free_cells(name, screen, colormap=None):
    """The cells of the screen's default colormap (or of the colormap with
    that id) that a direct client can take (and holds until it closes)."""
    d = display.Display(name)
    cm = Colormap(d.display, colormap) if colormap else d.screen(screen).default_colormap
    free = set()
    try:
        while True:
            free.update(cm.alloc_color_cells(False, 1, 0).pixels)
    except error.BadAlloc:
        pass
    d.close()
    return free


def colours_of(cm, pixels):
    return [(c.red, c.green, c.blue) for c in cm.query_colors(pixels)]


def stepper(out, *displays):
    """Runs a step and records what it gives or the code of its error, once
    every display has its answers."""
    def step(label, run):
        try:
            out.append((label, run()))
        except error.XError as e:
            out.append((label, "error", e.code))
        for d in displays:
            d.get_input_focus()
    return step


def allocall_copy_steps(name, visual=None):
    """CopyColormapAndFree of AllocAll maps of a PseudoColor visual (the
    root's unless named): by their maker, and by another client."""
    d, other = display.Display(name), display.Display(name)
    s = d.screen()
    visual = visual or s.root_visual
    out, seen = [], []
    collect = lambda e, r=None: seen.append((e.code, e.major_opcode))
    step = stepper(out, d, other)
    cm = s.root.create_colormap(visual, X.AllocAll)
    pixels = [0, 7, 200, 255]
    cm.store_colors([(px, 0x101 * px, 0xffff - 0x101 * px, 0x3333, 7) for px in pixels], onerror=collect)
    mid = d.display.allocate_resource_id()
    request.CopyColormapAndFree(display=d.display, onerror=collect, mid=mid, src_cmap=cm.id)
    copy = Colormap(d.display, mid)
    step("copied", lambda: colours_of(copy, pixels))
    copy.store_colors([(7, 0x7777, 0x8888, 0x9999, 7)], onerror=collect)
    step("stored in the copy", lambda: colours_of(copy, [7]))
    step("the copy is full", lambda: copy.alloc_color(0x1000, 0x2000, 0x3000).pixel)
    step("the source is free", lambda: cm.alloc_color_cells(False, 2, 0).pixels)
    # Another client's copy of a map it did not make is an empty one, and
    # the source stays its maker's.
    whole = s.root.create_colormap(visual, X.AllocAll)
    d.get_input_focus()
    theirs = other.display.allocate_resource_id()
    request.CopyColormapAndFree(display=other.display, onerror=collect, mid=theirs, src_cmap=whole.id)
    step("another client's copy", lambda: Colormap(other.display, theirs).alloc_color_cells(False, 2, 0).pixels)
    step("the source stays full", lambda: whole.alloc_color(0x1000, 0x2000, 0x3000).pixel)
    out.append(("errors", seen))
    other.close()
    d.close()
    return out


class PseudoColorHeads(harness.ProxyTestCase):
    """Two 8-bit heads: cells are allocated on the colour head and made with
    the same pixels on the other."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, size="640x480x8")

    def test_red_fills_a_window_across_the_seam(self):
        d, red, blue = red_window(self, 640)
        # One pixel for each colour, holding it in both heads' colormaps.
        for screen in (0, 1):
            self.assertEqual(query(self.xvfb.display, screen, [red, blue]), [(0xffff, 0, 0), (0, 0, 0xffff)])
        d.close()

    def test_colormap_requests_answer_as_the_server(self):
        p = self.start_proxy()
        p.wait_ready()
        self.assertEqual(colormap_steps(p.display), colormap_steps(self.xvfb.display))

    def test_a_shared_colour_has_one_pixel_on_every_head(self):
        p = self.start_proxy()
        p.wait_ready()
        d = display.Display(p.display)
        cm = d.screen().default_colormap
        red = cm.alloc_named_color("red")
        for screen in (0, 1):
            self.assertEqual(query(self.xvfb.display, screen, [red.pixel]), [(0xffff, 0, 0)], screen)
        colour = cm.alloc_color(0x2000, 0x4000, 0x6000)
        shown = query(self.xvfb.display, 0, [colour.pixel])
        self.assertEqual(query(self.xvfb.display, 1, [colour.pixel]), shown)
        self.assertEqual(shown, [(colour.red, colour.green, colour.blue)])
        d.close()

    def test_private_cells_are_stored_on_every_head_and_freed_with_their_client(self):
        p = self.start_proxy()
        p.wait_ready()
        d = display.Display(p.display)
        cm = d.screen().default_colormap
        cells = cm.alloc_color_cells(False, 2, 1)
        pixels = cells.pixels + [x | cells.masks[0] for x in cells.pixels]
        wanted = [(0x1100 * (i + 1), 0x2200, 0xff00 - 0x1100 * i) for i in range(len(pixels))]
        cm.store_colors([(px, r, g, b, 7) for px, (r, g, b) in zip(pixels, wanted)])
        d.get_input_focus()
        through = [(c.red, c.green, c.blue) for c in cm.query_colors(pixels)]
        for screen in (0, 1):
            self.assertEqual(query(self.xvfb.display, screen, pixels), through, screen)
        cm.store_named_color("navy", pixels[0], 7)
        d.get_input_focus()
        self.assertEqual(query(self.xvfb.display, 1, [pixels[0]]), [(0, 0, 0x8080)])
        # Another client may not free them.
        other = display.Display(p.display)
        seen = []
        other.screen().default_colormap.free_colors(pixels[:1], 0, onerror=lambda e, r=None: seen.append(e))
        other.get_input_focus()
        self.assertEqual([type(e) for e in seen], [error.BadAccess])
        other.close()
        d.close()
        # The client's cells went with it on the second head too: a direct
        # client can now take them as its own.
        free = free_cells(self.xvfb.display, 1)
        self.assertTrue(set(pixels) <= free, (pixels, sorted(free)))

    def test_stores_into_read_only_or_unknown_cells_fail_as_on_the_server(self):
        p = self.start_proxy()
        p.wait_ready()

        def refused(name):
            d = display.Display(name)
            cm = d.screen().default_colormap
            shared = cm.alloc_color(0x3000, 0x3000, 0x3000).pixel
            seen = []
            collect = lambda e, r=None: seen.append((e.code, e.major_opcode))
            cm.store_colors([(shared, 1, 2, 3, 7)], onerror=collect)
            cm.store_colors([(500, 1, 2, 3, 7)], onerror=collect)
            cm.free_colors([shared], 0x100, onerror=collect)
            d.get_input_focus()
            d.close()
            return seen

        direct = refused(self.xvfb.display)
        self.assertEqual(len(direct), 3, direct)
        self.assertEqual(refused(p.display), direct)


    def test_an_allocall_map_is_copied_with_its_colours(self):
        p = self.start_proxy()
        p.wait_ready()
        direct = allocall_copy_steps(self.xvfb.display)
        self.assertEqual(direct[-1], ("errors", []))
        self.assertEqual(allocall_copy_steps(p.display), direct)

    def test_stores_reach_every_head_in_the_requests_order(self):
        p = self.start_proxy()
        p.wait_ready()
        d = display.Display(p.display)
        cm = d.screen().default_colormap
        mine = cm.alloc_color_cells(False, 1, 0).pixels[0]
        # A cell that another X client of the server holds on both heads,
        # unknown to the proxy.
        direct = display.Display(self.xvfb.display)
        held = [set(direct.screen(i).default_colormap.alloc_color_cells(False, 8, 0).pixels) for i in (0, 1)]
        theirs = min(held[0] & held[1])
        # Of two items for one pixel the later holds, as on the colour head.
        cm.store_colors([(mine, 0x1111, 0x2222, 0x3333, 7), (mine, 0x4444, 0x5555, 0x6666, 7),
                         (theirs, 0x7777, 0x8888, 0x9999, 7)])
        d.get_input_focus()
        for screen in (0, 1):
            self.assertEqual(query(self.xvfb.display, screen, [mine, theirs]),
                             [(0x4444, 0x5555, 0x6666), (0x7777, 0x8888, 0x9999)], screen)
        direct.close()
        d.close()

    def test_freed_cells_are_free_again_on_every_head(self):
        p = self.start_proxy()
        p.wait_ready()
        d = display.Display(p.display)
        cm = d.screen().default_colormap
        single = cm.alloc_color_cells(False, 6, 0).pixels
        planes = cm.alloc_color_cells(False, 2, 1)
        shared = cm.alloc_color(0x1357, 0x2468, 0x3579).pixel
        mask = planes.masks[0]
        cm.free_colors(single, 0)
        cm.free_colors(planes.pixels, mask)
        cm.free_colors([shared], 0)
        d.get_input_focus()
        freed = set(single) | set(planes.pixels) | {x | mask for x in planes.pixels} | {shared}
        for screen in (0, 1):
            free = free_cells(self.xvfb.display, screen)
            self.assertTrue(freed <= free, (screen, sorted(freed - free)))
        d.close()

    def test_the_default_colormap_starts_with_the_servers_cells(self):
        p = self.start_proxy(["logTypes", "visuals"])
        p.wait_ready()
        listed = {int(px): tuple(int(v, 16) for v in rgb)
                  for px, *rgb in re.findall(r"Prealloced color (\d+) \(RGB 0x(\w+), 0x(\w+), 0x(\w+)\)",
                                             p.log())}
        direct = display.Display(self.xvfb.display)
        s = direct.screen()
        self.assertIn(s.black_pixel, listed)
        self.assertIn(s.white_pixel, listed)
        self.assertEqual(list(listed.values()), query(self.xvfb.display, 0, list(listed)))
        direct.close()
        quiet = self.start_proxy()
        quiet.wait_ready()
        self.assertNotIn("Prealloced color", quiet.log())

def pseudo_cell_steps(d, visual):
    """Planes and named colours in a new colormap of the PseudoColor visual,
    up to a full map: what each step gives."""
    cm = d.screen().root.create_colormap(visual, X.AllocNone)
    out = []
    step = stepper(out, d)

    def planes(*wanted):
        got = cm.alloc_color_planes(*wanted)
        return list(got.pixels), got.red_mask, got.green_mask, got.blue_mask

    def named(name):
        return request.AllocNamedColor(display=d.display, cmap=cm.id, name=name).pixel
    step("unknown name", lambda: named("nosuchcolour"))
    step("planes", lambda: planes(False, 2, 1, 1, 1))
    step("contiguous planes", lambda: planes(True, 1, 1, 2, 1))
    step("more planes than the depth", lambda: planes(False, 1, 3, 3, 3))
    step("no colours", lambda: planes(False, 0, 1, 1, 1))
    pixels, r, g, b = out[1][1]
    # The planes' cells are writable.
    cm.store_colors([(pixels[1] | r | b, 0x1111, 0x2222, 0x3333, 7)])
    step("stored", lambda: [tuple(v >> 8 for v in c) for c in colours_of(cm, [pixels[1] | r | b])])
    step("the rest", lambda: len(cm.alloc_color_cells(False, 256 - 32, 0).pixels))
    step("red in a full map", lambda: named("red"))
    step("unknown name in a full map", lambda: named("nosuchcolour"))
    step("planes in a full map", lambda: planes(False, 1, 1, 1, 1))
    return out


def allocall_steps(d, visual):
    """A full AllocAll map of the PseudoColor visual: what each allocation
    and a free answer (error codes only: servers leave their bad values
    unset), and that every cell takes a stored colour."""
    cm = d.screen().root.create_colormap(visual, X.AllocAll)
    out = []
    step = stepper(out, d)
    step("colour", lambda: cm.alloc_color(0x1000, 0x2000, 0x3000).pixel)
    step("named", lambda: request.AllocNamedColor(display=d.display, cmap=cm.id, name="red").pixel)
    step("cells", lambda: cm.alloc_color_cells(False, 1, 0).pixels)
    step("planes", lambda: list(cm.alloc_color_planes(False, 1, 1, 1, 1).pixels))

    def free():
        seen = []
        cm.free_colors([3], 0, onerror=lambda e, r=None: seen.append(e.code))
        d.get_input_focus()
        return seen
    step("free", free)
    stored = [(px, 0x101 * px, 0xffff - 0x101 * px, 0x4242, 7) for px in range(256)]
    step("store every cell", lambda: cm.store_colors(stored))
    step("stored", lambda: [tuple(v >> 8 for v in c) for c in colours_of(cm, list(range(256)))])
    return out


def colour_values(d, visual):
    """The 16-bit values a new colormap of the PseudoColor visual reports:
    for a shared colour, a named one, a looked-up one and a stored cell,
    in the allocation's reply and in QueryColors."""
    cm = d.screen().root.create_colormap(visual, X.AllocNone)
    rgb = lambda c: (c.red, c.green, c.blue)
    shared = cm.alloc_color(0x1234, 0x5678, 0x9abc)
    named = request.AllocNamedColor(display=d.display, cmap=cm.id, name="DarkSlateGray")
    looked = cm.lookup_color("navy")
    cell = cm.alloc_color_cells(False, 1, 0).pixels[0]
    cm.store_colors([(cell, 0x1234, 0x5678, 0x9abc, 7)])
    return [("shared", rgb(shared)),
            ("named", (named.exact_red, named.exact_green, named.exact_blue),
             (named.screen_red, named.screen_green, named.screen_blue)),
            ("looked up", (looked.exact_red, looked.exact_green, looked.exact_blue),
             (looked.screen_red, looked.screen_green, looked.screen_blue)),
            ("queried", [rgb(c) for c in cm.query_colors([shared.pixel, named.pixel, cell])])]


class EmulatedPseudoColor(harness.ProxyTestCase):
    """TrueColor heads that carry a PseudoColor visual on their DirectColor
    visual."""

    def emulating_proxy(self):
        args = []
        for i in range(2):
            args += ["screen", f"{self.xvfb.display}.{i}", "emulateVisual", "PseudoColor8"]
        p = harness.Proxy(args)
        self.proxies.append(p)
        p.wait_ready()
        return p

    def pseudo_visual(self, d):
        return [v.visual_id for dp in d.screen().allowed_depths if dp.depth == 8 for v in dp.visuals
                if v.visual_class == X.PseudoColor]

    def test_xdpyinfo_lists_the_emulated_visual(self):
        p = self.emulating_proxy()
        out = subprocess.run(["xdpyinfo", "-display", p.display], capture_output=True, text=True,
                             timeout=20).stdout
        self.assertRegex(out, r"class:\s+PseudoColor\s+depth:\s+8 planes")
        direct = subprocess.run(["xdpyinfo", "-display", self.xvfb.display], capture_output=True,
                                text=True, timeout=20).stdout
        self.assertNotIn("PseudoColor", direct)

    maxDiff = None

    def test_emulated_pixels_show_their_colours_on_every_head(self):
        p = self.emulating_proxy()
        seam = 1024
        d = display.Display(p.display)
        s = d.screen()
        visual = self.pseudo_visual(d)[0]
        cm = s.root.create_colormap(visual, X.AllocNone)
        cells = cm.alloc_color_cells(False, 8, 0).pixels
        self.assertIn(1, cells)  # a new GC's background
        colours = [(0xff, 0, 0), (0, 0xff, 0), (0, 0, 0xff), (0xff, 0xff, 0), (0xff, 0, 0xff),
                   (0, 0xff, 0xff), (0x80, 0x40, 0x20), (0x20, 0x60, 0xa0)]
        cm.store_colors([(px, r << 8, g << 8, b << 8, 7) for px, (r, g, b) in zip(cells, colours)])
        colour_of = dict(zip(cells, colours))
        back, border, fore, fore2, opaque, changed, _, _ = cells
        # x from seam - 100 to seam + 108 with its border, y from 100 to 258.
        w = s.root.create_window(seam - 100, 100, 200, 150, 4, 8, X.InputOutput, visual,
                                 background_pixel=back, border_pixel=border, colormap=cm)
        w.map()
        gc = w.create_gc(foreground=fore)
        w.poly_fill_rectangle(gc, [(20, 20, 160, 10)])
        gc.change(foreground=fore2)
        w.poly_fill_rectangle(gc, [(20, 40, 160, 10)])
        # An opaque stipple: set bits in the foreground, the rest in the
        # GC's background, first the default one (pixel 1), then a given one.
        stipple = w.create_pixmap(16, 16, 1)
        sgc = stipple.create_gc(foreground=0)
        stipple.fill_rectangle(sgc, 0, 0, 16, 16)
        sgc.change(foreground=1)
        stipple.fill_rectangle(sgc, 0, 0, 16, 8)
        ogc = w.create_gc(foreground=opaque, fill_style=X.FillOpaqueStippled, stipple=stipple)
        w.fill_rectangle(ogc, 20, 60, 160, 16)
        ogc.change(background=fore)
        w.fill_rectangle(ogc, 20, 80, 160, 16)
        # A background changed and cleared into.
        w.change_attributes(background_pixel=changed)
        w.clear_area(20, 120, 160, 10)
        d.get_input_focus()
        wanted = {}
        for dx in (-76, 76):  # one point on each head
            x = seam + dx
            wanted.update({(x, 110): back, (x, 125): fore, (x, 145): fore2, (x, 164): 1,
                           (x, 172): opaque, (x, 184): opaque, (x, 192): fore,
                           (x, 225): changed})
        wanted.update({(seam - 98, 150): border, (seam + 106, 150): border})
        points = sorted(wanted)
        self.assertEqual(dict(zip(points, shown(self.xvfb, seam, points))),
                         {pt: colour_of[px] for pt, px in wanted.items()})
        d.close()

    def test_a_colormap_and_its_copy_show_their_colours_on_every_head(self):
        colours_across_the_seam(self, self.emulating_proxy())

    def test_cells_of_an_emulated_colormap(self):
        p = self.emulating_proxy()
        d = display.Display(p.display)
        visual = self.pseudo_visual(d)
        self.assertEqual(len(visual), 1)
        cm = d.screen().root.create_colormap(visual[0], X.AllocNone)
        first = cm.alloc_color(0x1234, 0x5678, 0x9abc)
        # The values the cell holds, at the visual's precision as a server reports them.
        self.assertEqual((first.red, first.green, first.blue), (0x1212, 0x5656, 0x9a9a))
        again = cm.alloc_color(0x12ff, 0x5600, 0x9a00)
        self.assertEqual(again.pixel, first.pixel)
        red = cm.alloc_named_color("red")
        self.assertEqual((red.exact_red, red.exact_green, red.exact_blue), (0xffff, 0, 0))
        self.assertNotEqual(red.pixel, first.pixel)
        cells = cm.alloc_color_cells(False, 3, 0)
        self.assertEqual(len(cells.pixels), 3)
        cm.store_colors([(px, 0x1000 * (i + 1), 0x2000, 0x3000, 7) for i, px in enumerate(cells.pixels)])
        got = [(c.red >> 8, c.green >> 8, c.blue >> 8) for c in cm.query_colors(cells.pixels)]
        self.assertEqual(got, [(0x10 * (i + 1), 0x20, 0x30) for i in range(3)])
        self.assertEqual([(c.red >> 8, c.green >> 8, c.blue >> 8) for c in cm.query_colors([first.pixel])],
                         [(0x12, 0x56, 0x9a)])
        seen = []
        collect = lambda e, r=None: seen.append(type(e))
        cm.store_colors([(first.pixel, 0, 0, 0, 7)], onerror=collect)  # a shared cell
        cm.free_colors([250], 0, onerror=collect)  # not allocated
        d.get_input_focus()
        self.assertEqual(seen, [error.BadAccess, error.BadAccess])
        try:
            cm.alloc_color_cells(False, 300, 0)
            self.fail("more cells than the map has")
        except error.BadAlloc as e:
            self.assertEqual(e.resource_id, 300)
        d.close()

    def on_an_8_bit_server(self, *runs):
        """What each run(display, visual) gives on an 8-bit PseudoColor Xvfb
        with its root visual."""
        eight = harness.Xvfb(screens=1, size="640x480x8")
        try:
            d = display.Display(eight.display)
            out = [run(d, d.screen().root_visual) for run in runs]
            d.close()
            return out
        finally:
            eight.stop()

    def test_planes_and_named_colours_answer_as_an_8_bit_server(self):
        p = self.emulating_proxy()
        direct, = self.on_an_8_bit_server(pseudo_cell_steps)
        self.assertEqual([s[2] for s in direct if s[1] == "error"],
                         [X.BadName, X.BadAlloc, X.BadValue, X.BadAlloc, X.BadName, X.BadAlloc])
        d = display.Display(p.display)
        self.assertEqual(pseudo_cell_steps(d, self.pseudo_visual(d)[0]), direct)
        d.close()

    def test_colour_values_are_an_8_bit_servers(self):
        p = self.emulating_proxy()
        direct, = self.on_an_8_bit_server(colour_values)
        d = display.Display(p.display)
        self.assertEqual(colour_values(d, self.pseudo_visual(d)[0]), direct)
        d.close()

    def test_an_allocall_map_answers_as_on_an_8_bit_server(self):
        p = self.emulating_proxy()
        direct, copied = self.on_an_8_bit_server(
            allocall_steps, lambda d, visual: allocall_copy_steps(d.get_display_name(), visual))
        self.assertEqual([s[2] for s in direct if s[1] == "error"], [X.BadAlloc] * 4)
        self.assertIn(("free", [X.BadAccess]), direct)
        self.assertEqual(copied[-1], ("errors", []))
        d = display.Display(p.display)
        visual = self.pseudo_visual(d)[0]
        self.assertEqual(allocall_steps(d, visual), direct)
        d.close()
        self.assertEqual(allocall_copy_steps(p.display, visual), copied)


class MixedHeads(harness.ProxyTestCase):
    maxDiff = None
    """An 8-bit PseudoColor head beside a 24-bit TrueColor head that carries
    PseudoColor 8 by an emulation: the meta screen's PseudoColor visual is
    real on one head and emulated on the other, and one colormap of it must
    show the same colours on both."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, size=["1024x768x8", "1024x768x24"])

    def mixed_proxy(self, colour_head):
        args = ["screen", f"{self.xvfb.display}.0", "screen", f"{self.xvfb.display}.1", "emulateVisual",
                "PseudoColor8"]
        if colour_head == 1:
            args += ["tags", "color"]
        # An earlier proxy on the same server would redraw the heads when it
        # resets after its client left, over this one's windows.
        for earlier in self.proxies:
            earlier.stop()
        # PseudoColor 8 is the only visual both heads have, so it is the
        # root visual, emulated on the 24-bit head.
        p = harness.Proxy(args)
        self.proxies.append(p)
        return p

    def test_one_colormap_shows_the_same_colours_on_both_heads(self):
        for colour_head in (0, 1):
            with self.subTest(colour_head=colour_head):
                colours_across_the_seam(self, self.mixed_proxy(colour_head))

    def test_the_default_colormap_shows_the_same_colours_on_both_heads(self):
        for colour_head in (0, 1):
            with self.subTest(colour_head=colour_head):
                p = self.mixed_proxy(colour_head)
                p.wait_ready()
                d = display.Display(p.display)
                s = d.screen()
                cm = s.default_colormap
                # Black and white are what their pixels hold.
                self.assertEqual(colours_of(cm, [s.black_pixel, s.white_pixel]),
                                 [(0, 0, 0), (0xffff, 0xffff, 0xffff)])
                shared = [cm.alloc_color(0xffff, 0x8000, 0).pixel, cm.alloc_named_color("navy").pixel]
                cell = cm.alloc_color_cells(False, 1, 0).pixels[0]
                cm.store_colors([(cell, 0x4000, 0xc000, 0x8000, 7)])
                bands = [(s.white_pixel, (0xff, 0xff, 0xff)), (shared[0], (0xff, 0x80, 0)),
                         (shared[1], (0, 0, 0x80)), (cell, (0x40, 0xc0, 0x80))]
                seam = 1024
                w = s.root.create_window(seam - 100, 100, 200, 20 * len(bands) + 20, 0, X.CopyFromParent,
                                         X.InputOutput, X.CopyFromParent, background_pixel=s.black_pixel)
                w.map()
                gc = w.create_gc()
                wanted = {}
                for dx in (-60, 60):
                    wanted[(seam + dx, 105)] = (0, 0, 0)
                for i, (pixel, colour) in enumerate(bands):
                    gc.change(foreground=pixel)
                    w.poly_fill_rectangle(gc, [(0, 20 * i + 20, 200, 10)])
                    for dx in (-60, 60):
                        wanted[(seam + dx, 100 + 20 * i + 25)] = colour
                d.get_input_focus()
                heads = [screen_colours(self.xvfb.display + f".{i}", window)
                         for i, (_, window, _, _) in enumerate(head_windows(self.xvfb))]
                got = {(x, y): heads[x >= seam](x - seam if x >= seam else x, y) for x, y in wanted}
                self.assertEqual(got, wanted)
                d.close()

    def test_planes_show_the_same_colours_on_both_heads_and_go_with_their_client(self):
        seam = 1024
        for colour_head in (0, 1):
            with self.subTest(colour_head=colour_head):
                p = self.mixed_proxy(colour_head)
                p.wait_ready()
                # Keeps the proxy from resetting when `d` closes.
                keeper = display.Display(p.display)
                d = display.Display(p.display)
                errors = []
                d.set_error_handler(lambda e, r=None: errors.append(e))
                s = d.screen()
                cm = s.default_colormap
                # The 8-bit head's own copy of the default colormap.
                real = head_windows(self.xvfb)[0][2]

                def planes():
                    got = cm.alloc_color_planes(False, 1, 1, 1, 1)
                    masks = (got.red_mask, got.green_mask, got.blue_mask)
                    mask = sum(masks)
                    return (got.pixels[0], masks,
                            [got.pixels[0] | m for m in range(mask + 1) if m & mask == m])
                base, masks, pixels = planes()
                self.assertEqual(len(pixels), 8)
                # Each channel by its own plane only: an 8-bit server shares
                # a channel's value among the pixels with the same bit there.
                stored = {px: tuple(0xe0 - 0x40 * c if px & m else 0x20 + 0x20 * c for c, m in enumerate(masks))
                          for px in pixels}
                cm.store_colors([(px, *(v << 8 for v in rgb), 7) for px, rgb in stored.items()])
                told = {px: (c.red >> 8, c.green >> 8, c.blue >> 8)
                        for px, c in zip(pixels, cm.query_colors(pixels))}
                self.assertEqual(told, stored)
                w = s.root.create_window(seam - 100, 100, 200, 20 * len(pixels) + 20, 0, X.CopyFromParent,
                                         X.InputOutput, X.CopyFromParent, background_pixel=s.black_pixel)
                w.map()
                gc = w.create_gc()
                wanted = {}
                for i, px in enumerate(pixels):
                    gc.change(foreground=px)
                    w.poly_fill_rectangle(gc, [(0, 20 * i + 20, 200, 10)])
                    wanted.update({(seam + dx, 100 + 20 * i + 25): told[px] for dx in (-60, 60)})
                d.get_input_focus()
                heads = [screen_colours(self.xvfb.display + f".{i}", window)
                         for i, (_, window, _, _) in enumerate(head_windows(self.xvfb))]
                got = {(x, y): heads[x >= seam](x - seam if x >= seam else x, y) for x, y in wanted}
                self.assertEqual(got, wanted)
                self.assertEqual(errors, [])
                # The 8-bit head holds the cells while the client does, and
                # gives them up with FreeColors and with the client.
                self.assertFalse(set(pixels) & free_cells(self.xvfb.display, 0, real))
                cm.free_colors([base], sum(masks))
                d.get_input_focus()
                self.assertTrue(set(pixels) <= free_cells(self.xvfb.display, 0, real))
                base, masks, pixels = planes()
                self.assertFalse(set(pixels) & free_cells(self.xvfb.display, 0, real))
                d.close()
                self.assertTrue(harness.wait_until(lambda: set(pixels) <= free_cells(self.xvfb.display, 0, real)))
                keeper.close()

    def test_planes_the_8_bit_head_cannot_have_are_refused_and_given_back(self):
        p = self.mixed_proxy(1)
        p.wait_ready()
        d = display.Display(p.display)
        cm = d.screen().default_colormap
        first = cm.alloc_color_planes(False, 1, 1, 1, 1)
        mask = first.red_mask | first.green_mask | first.blue_mask
        cm.free_colors(first.pixels, mask)
        d.get_input_focus()
        # Another client of the server takes every free cell on the 8-bit head.
        holder = display.Display(self.xvfb.display)
        real = Colormap(holder.display, head_windows(self.xvfb)[0][2])
        try:
            while True:
                real.alloc_color_cells(False, 1, 0)
        except error.BadAlloc:
            pass
        with self.assertRaises(error.BadAlloc):
            cm.alloc_color_planes(False, 1, 1, 1, 1)
        holder.close()
        # The emulation gave the refused cells back: the same ones come again.
        again = cm.alloc_color_planes(False, 1, 1, 1, 1)
        self.assertEqual((again.pixels, again.red_mask, again.green_mask, again.blue_mask),
                         (first.pixels, first.red_mask, first.green_mask, first.blue_mask))
        d.close()


if __name__ == "__main__":
    harness.main()
