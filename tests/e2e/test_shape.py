"""SHAPE through the proxy against the same clients on one wide Xvfb: shaped
clients across the seam pixel for pixel, the shapes each head's copy of a
window has, clicks through holes, ShapeNotify once per change, the queries'
answers, a client of the other byte order, and refused requests."""

import contextlib
import os
import re
import socket
import struct
import subprocess
import time

import harness
import rawclient
from harness import real_location, sync, xdotool, xwd_stitched
from Xlib import X, display, error
from Xlib.ext import shape

SEAM = 1024
BACKGROUND = 0x336699
BELOW = 0x993366
HIDE = os.path.join(harness.BUILD, "tests", "libhide_extensions.so")
# XInput as the proxy offers it, without XInput 2 (xeyes follows the
# pointer by XInput 2 where the server has it).
HIDE_XINPUT2 = os.path.join(harness.BUILD, "tests", "libhide_xinput2.so")


def hidden_extensions(proxy, direct):
    """What the direct server offers and the proxy does not, for a client
    run directly to take the proxy's paths."""
    names = []
    for name in (proxy, direct):
        d = display.Display(name)
        names.append(set(d.list_extensions()))
        d.close()
    return sorted(names[1] - names[0])


def start_client(argv, name, hide=()):
    env = dict(os.environ)
    if hide:
        env.update(LD_PRELOAD=f"{HIDE}:{HIDE_XINPUT2}", ZELVO_HIDE_EXTENSIONS=",".join(hide))
    return subprocess.Popen([*argv, "-display", name], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


class Scene:
    """A painted root, a window below the shaped clients that counts its
    exposures and presses, and the pointer where the eyes look."""

    def __init__(self, name):
        self.d = display.Display(name)
        root = self.d.screen().root
        root.change_attributes(background_pixel=BACKGROUND)
        root.clear_area()
        self.below = root.create_window(600, 50, 1000, 650, 0, X.CopyFromParent,
                                        background_pixel=BELOW, override_redirect=True,
                                        event_mask=X.ExposureMask | X.ButtonPressMask)
        self.below.map()
        root.warp_pointer(1500, 600)
        sync(self.d)
        self.events = []

    def collect(self, timeout=0.3):
        end = time.time() + timeout
        while time.time() < end:
            while self.d.pending_events():
                self.events.append(self.d.next_event())
            time.sleep(0.02)
        return self.events

    def close(self):
        root = self.d.screen().root
        self.below.destroy()
        root.change_attributes(background_pixel=0)
        root.clear_area()
        sync(self.d)
        self.d.close()


def exposed_area(events, window):
    """The cells of 8 x 8 pixels that the Expose events of a window touch."""
    cells = set()
    for e in events:
        if e.type == X.Expose and e.window.id == window:
            for y in range(e.y // 8, (e.y + e.height + 7) // 8):
                for x in range(e.x // 8, (e.x + e.width + 7) // 8):
                    cells.add((x, y))
    return cells


def xwininfo_shape(name, window):
    """What `xwininfo -shape` says of the shapes of a window and of each of
    its children (the toolkits shape either)."""
    d = display.Display(name)
    children = [c.id for c in d.create_resource_object("window", window).query_tree().children]
    d.close()
    lines = []
    for w in [window, *children]:
        out = subprocess.run(["xwininfo", "-display", name, "-shape", "-id", str(w)],
                             capture_output=True, text=True, timeout=20).stdout
        lines += [line.strip() for line in out.splitlines() if "shape" in line.lower()]
    return lines


def head_copy(name, geometry):
    """The window on one head's screen that stands for a client window of
    the proxy: a child of the head's copy of the meta screen's root (the
    2048x768 window) at the client window's place."""
    d = display.Display(name)
    try:
        pending = [d.screen().root]
        while pending:
            w = pending.pop()
            g = w.get_geometry()
            if (g.width, g.height) == (2 * SEAM, 768) and w.id != d.screen().root.id:
                for child in w.query_tree().children:
                    c = child.get_geometry()
                    if (c.x, c.y, c.width, c.height) == geometry:
                        return child.id
            pending.extend(w.query_tree().children)
        return None
    finally:
        d.close()


def geometry_of(name, window):
    d = display.Display(name)
    g = d.create_resource_object("window", window).get_geometry()
    d.close()
    return g.x, g.y, g.width, g.height


class ShapedClients(harness.WideProxyTestCase):
    """xeyes, xlogo -shape and oclock across the seam land as on one wide
    screen; the windows below their holes get their exposures and clicks."""

    clients = {
        "xeyes": ["xeyes", "-geometry", "300x200+900+300"],
        "xlogo": ["xlogo", "-shape", "-geometry", "240x240+880+60"],
        "oclock": ["oclock", "-geometry", "220x220+930+500"],
    }

    @contextlib.contextmanager
    def run_both(self, p, argv):
        """The scene and the client through the proxy and on the wide screen."""
        hide = hidden_extensions(p.display, f"{self.wide.display}.0")
        scenes = [Scene(p.display), Scene(f"{self.wide.display}.0")]
        procs = [start_client(argv, p.display), start_client(argv, f"{self.wide.display}.0", hide)]
        try:
            yield scenes
        finally:
            for c in procs:
                c.terminate()
                c.wait()
            for s in scenes:
                s.close()

    def settled_pixels(self, p):
        shots = []

        def settled():
            shots.append((xwd_stitched(self.xvfb.display, (0, 1)), xwd_stitched(self.wide.display, (0,))))
            return len(shots) > 2 and shots[-1] == shots[-2] == shots[-3]
        harness.wait_until(settled, timeout=20, step=0.3)
        return shots[-1]

    def test_shaped_clients_across_the_seam_as_on_one_wide_screen(self):
        p = self.start_proxy()
        for client, argv in self.clients.items():
            with self.subTest(client=client):
                with self.run_both(p, argv) as scenes:
                    # A clock's hands move on their own: a minute that
                    # turns between the two pictures gets another look.
                    for _ in range(3):
                        through, direct = self.settled_pixels(p)
                        if through == direct:
                            break
                        time.sleep(1)
                    below = bytes.fromhex("663399")  # BELOW as the rows give it: blue first
                    # The client drew, and the window below shows through its holes.
                    self.assertTrue(any(below in row for row in direct))
                    differing = [y for y in range(768) if through[y] != direct[y]]
                    self.assertEqual(differing, [], f"{client}: rows that differ")
                    # The window below was exposed where the shaped window
                    # left it, as on the wide screen.
                    areas = [exposed_area(s.collect(), s.below.id) for s in scenes]
                    self.assertEqual(areas[0], areas[1])

    def test_xwininfo_shows_the_shapes_through_the_proxy_and_on_each_head(self):
        p = self.start_proxy()
        for client, argv in self.clients.items():
            with self.subTest(client=client):
                with self.run_both(p, argv):
                    title = client
                    ids = [harness.wait_for_named_window(n, title) for n in
                           (p.display, f"{self.wide.display}.0")]
                    self.assertNotIn(None, ids)
                    self.settled_pixels(p)
                    through = xwininfo_shape(p.display, ids[0])
                    direct = xwininfo_shape(f"{self.wide.display}.0", ids[1])
                    self.assertIn("shape extents", "\n".join(direct))
                    self.assertEqual(through, direct)
                    # Each head's copy of the window has the shape, relative
                    # to the window, that the window has.
                    geometry = geometry_of(p.display, ids[0])
                    for head in (0, 1):
                        name = f"{self.xvfb.display}.{head}"
                        copy = head_copy(name, geometry)
                        self.assertIsNotNone(copy, f"head {head}")
                        self.assertEqual(xwininfo_shape(name, copy), direct, f"head {head}")


# ---- Clicks through holes ----

class ClicksThroughHoles(harness.WideProxyTestCase):
    """The real pointer, moved with xdotool into a hole of the shaped xeyes
    across the seam, clicks the window below, which QueryPointer names."""

    HOLE = (1195, 305)  # inside xeyes' rectangle, outside both eyes; on the second head
    EYE = (975, 400)    # in the left eye, on the first head

    def move_pointer(self, name, point, heads):
        """Moves the real pointer of `name` to a meta-screen point."""
        x, y = point
        screen = x // SEAM if heads > 1 else 0
        x -= screen * SEAM if heads > 1 else 0
        for _ in range(3):
            xdotool(name, "mousemove", "--screen", screen, x, y)
            if harness.wait_until(lambda: real_location(name) == (screen, x, y), 3):
                return
        self.fail(f"pointer at {real_location(name)}, not {(screen, x, y)}")

    def click(self, client_name, real_name, heads, point):
        """Where a click at `point` lands: the window of the ButtonPress the
        client's windows get (the scene's window below or xeyes' own), the
        press's positions, and the child QueryPointer names."""
        scene = Scene(client_name)
        hide = [] if heads > 1 else hidden_extensions(self.proxies[0].display, client_name)
        eyes = start_client(["xeyes", "-geometry", "300x200+900+300"], client_name, hide)
        try:
            top = harness.wait_for_named_window(client_name, "xeyes")
            self.assertIsNotNone(top)
            d = scene.d
            harness.wait_until(lambda: shape.query_extents(
                d.create_resource_object("window", top)).bounding_shaped or
                any(shape.query_extents(c).bounding_shaped
                    for c in d.create_resource_object("window", top).query_tree().children))
            self.move_pointer(real_name, point, heads)
            # The client sees the pointer there before the click.
            root = d.screen().root
            self.assertTrue(harness.wait_until(
                lambda: (lambda q: (q.root_x, q.root_y) == point)(root.query_pointer()), 5))
            xdotool(real_name, "click", 1)
            presses = [e for e in scene.collect(1.0) if e.type == X.ButtonPress]
            pointer = d.screen().root.query_pointer()
            return ([(e.window.id == scene.below.id, e.root_x, e.root_y, e.event_x, e.event_y)
                     for e in presses],
                    {scene.below.id: "below", top: "xeyes"}.get(getattr(pointer.child, "id", 0), pointer.child))
        finally:
            eyes.terminate()
            eyes.wait()
            scene.close()

    def test_a_click_in_a_hole_reaches_the_window_below_as_on_one_wide_screen(self):
        p = self.start_proxy()
        for point in (self.EYE, self.HOLE):
            with self.subTest(point=point):
                through = self.click(p.display, self.xvfb.display, 2, point)
                direct = self.click(f"{self.wide.display}.0", self.wide.display, 1, point)
                self.assertEqual(through, direct)
                if point == self.HOLE:
                    self.assertEqual(direct, ([(True, 1195, 305, 595, 255)], "below"))
                else:
                    self.assertEqual(direct[0], [])
                    self.assertEqual(direct[1], "xeyes")


# ---- The protocol, against the server ----

BOUNDING, CLIP, INPUT = shape.SK.Bounding, shape.SK.Clip, shape.SK.Input


def shape_story(name):
    """A client that shapes a window across the seam in every way, with a
    second client watching it: the ShapeNotify events each gets (the window
    as each knows it, the time left aside), and what the queries answer."""
    d, watcher = display.Display(name), display.Display(name)
    root = d.screen().root
    base = d.display.info.resource_id_base
    w = root.create_window(SEAM - 150, 100, 300, 200, 3, X.CopyFromParent, override_redirect=True)
    source = root.create_window(10, 10, 80, 60, 0, X.CopyFromParent, override_redirect=True)
    w.map()
    bitmap = root.create_pixmap(40, 30, 1)
    gc = bitmap.create_gc(foreground=0)
    bitmap.fill_rectangle(gc, 0, 0, 40, 30)
    gc.change(foreground=1)
    bitmap.fill_arc(gc, 0, 0, 40, 30, 0, 360 * 64)
    w.shape_select_input(1)
    sync(d)
    watched = watcher.create_resource_object("window", w.id)
    watched.shape_select_input(1)
    sync(watcher)
    story = []

    def step(label, change):
        change()
        sync(d)
        extents = dict(w.shape_query_extents()._data)
        extents.pop("sequence_number")
        answers = [label, extents]
        for kind in (BOUNDING, CLIP, INPUT):
            r = w.shape_get_rectangles(kind)
            answers.append((r.ordering, [tuple(b._data.values()) for b in r.rectangles]))
        story.append(answers)
    step("start", lambda: None)
    step("set", lambda: w.shape_rectangles(shape.SO.Set, BOUNDING, X.YXBanded, 0, 0,
                                           [(0, 0, 100, 50), (150, 0, 100, 50), (0, 100, 300, 100)]))
    step("union", lambda: w.shape_rectangles(shape.SO.Union, BOUNDING, X.Unsorted, 5, -4,
                                             [(120, 40, 20, 80), (-3, -3, 6, 6)]))
    step("clip union without a shape", lambda: w.shape_rectangles(shape.SO.Union, CLIP, X.Unsorted, 0, 0,
                                                                  [(10, 10, 20, 20)]))
    step("clip subtract", lambda: w.shape_rectangles(shape.SO.Subtract, CLIP, X.Unsorted, 0, 0,
                                                     [(10, 10, 20, 20)]))
    step("input invert without a shape", lambda: w.shape_rectangles(shape.SO.Invert, INPUT, X.Unsorted,
                                                                    0, 0, [(0, 0, 10, 10)]))
    step("input invert", lambda: w.shape_rectangles(shape.SO.Invert, INPUT, X.Unsorted, 0, 0,
                                                    [(0, 0, 30, 30)]))
    step("offset", lambda: w.shape_offset(BOUNDING, 7, 9))
    step("offset without a shape", lambda: source.shape_offset(CLIP, 7, 9))
    def combine(operation, kind, source_kind, src, dx, dy):
        # The library's own call names no destination.
        shape.Combine(display=d.display, opcode=d.display.get_extension_major(shape.extname), operation=operation,
                      destination_kind=kind, source_kind=source_kind, destination_window=w,
                      x_offset=dx, y_offset=dy, source_window=src)
    step("combine", lambda: combine(shape.SO.Intersect, BOUNDING, BOUNDING, source, 20, 30))
    step("combine clip", lambda: combine(shape.SO.Set, CLIP, BOUNDING, w, -1, -1))
    step("mask", lambda: w.shape_mask(shape.SO.Union, BOUNDING, 200, 120, bitmap))
    step("mask intersect", lambda: w.shape_mask(shape.SO.Intersect, INPUT, 5, 5, bitmap))
    step("mask none", lambda: w.shape_mask(shape.SO.Set, CLIP, 0, 0, X.NONE))
    step("empty", lambda: w.shape_rectangles(shape.SO.Set, BOUNDING, X.Unsorted, 0, 0, []))
    selected = (w.shape_input_selected().enabled, watched.shape_input_selected().enabled)
    w.shape_select_input(0)
    sync(d)
    selected += (w.shape_input_selected().enabled,)

    def notifies(who, ours):
        sync(who)
        found = []
        while who.pending_events():
            e = who.next_event()
            if e.type == who.extension_event.ShapeNotify:
                found.append((e.shape_kind, e.affected_window.id - (base if ours else 0), e.extents_x,
                              e.extents_y, e.extents_width, e.extents_height, e.shaped,
                              e.server_time != 0))
        return found
    events = notifies(d, True), notifies(watcher, True)
    d.close()
    watcher.close()
    return story, selected, events


def visibility_story(name):
    """A window fully covered by another across the seam, whose shapes then
    open holes and close them: the VisibilityNotify states the window below
    gets, which the proxy works out from its own copy of the shapes (those
    made from a bitmap too, read back from a head)."""
    d = display.Display(name)
    root = d.screen().root
    below = root.create_window(SEAM - 100, 100, 200, 100, 0, X.CopyFromParent, override_redirect=True,
                               event_mask=X.VisibilityChangeMask)
    above = root.create_window(SEAM - 110, 90, 220, 120, 2, X.CopyFromParent, override_redirect=True)
    below.map()
    above.map()
    bitmap = root.create_pixmap(220, 120, 1)
    gc = bitmap.create_gc(foreground=1)
    bitmap.fill_rectangle(gc, 0, 0, 220, 120)
    gc.change(foreground=0)
    bitmap.fill_rectangle(gc, 100, 40, 30, 30)  # a hole over the window below
    states = []

    def step(change):
        change()
        sync(d)
        sync(d)
        while d.pending_events():
            e = d.next_event()
            if e.type == X.VisibilityNotify:
                states.append(e.state)
        states.append("|")
    step(lambda: None)
    step(lambda: above.shape_mask(shape.SO.Set, BOUNDING, 0, 0, bitmap))
    step(lambda: above.shape_rectangles(shape.SO.Set, BOUNDING, X.Unsorted, 0, 0, [(-2, -2, 224, 124)]))
    step(lambda: above.shape_mask(shape.SO.Subtract, BOUNDING, 0, 0, bitmap))
    step(lambda: above.shape_offset(BOUNDING, 5, 5))
    step(lambda: above.shape_mask(shape.SO.Set, BOUNDING, 0, 0, X.NONE))
    step(lambda: above.shape_mask(shape.SO.Intersect, CLIP, 0, 0, bitmap))
    step(lambda: above.shape_mask(shape.SO.Set, INPUT, 0, 0, bitmap))
    d.close()
    return states


class ShapeProtocol(harness.WideProxyTestCase):
    def test_the_windows_below_a_shaped_window_see_as_on_the_server(self):
        p = self.start_proxy()
        through, direct = visibility_story(p.display), visibility_story(f"{self.wide.display}.0")
        self.assertEqual(through, direct)
        self.assertIn(X.VisibilityPartiallyObscured, direct)
        self.assertIn(X.VisibilityUnobscured, direct)

    def test_shape_changes_queries_and_notifies_answer_as_the_server(self):
        p = self.start_proxy()
        through = shape_story(p.display)
        direct = shape_story(f"{self.wide.display}.0")
        for (a, b) in zip(through[0], direct[0]):
            self.assertEqual(a, b, a[0])
        self.assertEqual(through[1:], direct[1:])
        # One ShapeNotify per change of the window for each client (the
        # offset of the other window without a shape tells nobody), not one
        # per head.
        self.assertEqual(len(direct[2][0]), 13)
        self.assertEqual(direct[2][0], direct[2][1])


# ---- Raw clients: both byte orders, refused requests ----

def raw_story(number, big_endian):
    """A raw client shapes a window across the seam, selects ShapeNotify and
    queries: every reply and event as it came, the window and times aside."""
    c = rawclient.Raw(number, big_endian)
    major, first_event = c.query_extension("SHAPE")[1:3]
    w = c.create_window(SEAM - 60, 200, 120, 90, border=1)
    c.map_window(w)
    c.send(major, 6, c.pack("IB3x", w, 1))  # SelectInput
    rectangles = [(0, 0, 50, 40), (70, 10, 30, 60), (-1, -1, 10, 10)]
    body = c.pack("BBBxIhh", shape.SO.Set, BOUNDING, X.Unsorted, w, 3, -2)
    c.send(major, 1, body + b"".join(c.pack("hhHH", *r) for r in rectangles))
    c.send(major, 4, c.pack("BxxxIhh", BOUNDING, w, -5, 4))  # Offset
    answers = [c.request(major, 8, c.pack("IB3x", w, kind)) for kind in (BOUNDING, CLIP, INPUT)]
    answers.append(c.request(major, 5, c.pack("I", w)))  # QueryExtents
    answers.append(c.request(major, 7, c.pack("I", w)))  # InputSelected
    answers.append(c.request(major, 0))  # QueryVersion
    c.sync()
    events = []
    for e in c.events:
        if e[0] & 0x7f == first_event:
            e = bytearray(e)
            self_window = c.unpack("I", e[4:8])[0]
            e[4:8] = c.pack("I", c.client_part(self_window))
            e[16:20] = b"\0" * 4  # the server's time
            e[21:] = b"\0" * 11  # unused: whatever the server leaves there
            events.append(bytes(e))
    c.close()
    return answers, events, c.errors


class RawShapeClients(harness.WideProxyTestCase):
    def test_both_byte_orders_get_the_servers_own_answers(self):
        p = self.start_proxy()
        for big_endian in (True, False):
            with self.subTest(big_endian=big_endian):
                through = raw_story(p.number, big_endian)
                direct = raw_story(self.wide.number, big_endian)
                self.assertEqual(len(through[1]), 2)  # the change and the offset, once each
                self.assertEqual(through, direct)

    def refusals(self, number):
        """Hostile and odd SHAPE requests, and what each is answered: the
        error's code, bad value (a client's id without its base), minor and
        major opcode, or None."""
        c = rawclient.Raw(number)
        m = c.query_extension("SHAPE")[1]
        w = c.create_window(SEAM - 60, 200, 120, 90, border=1)
        other = c.create_window(10, 10, 20, 20)
        c.map_window(w)
        bitmap, deep = c.create_pixmap(1, 8, 8), c.create_pixmap(c.root_depth, 8, 8)
        unknown = c.new_id()

        def rects(op=0, kind=0, ordering=0, window=w, boxes=((0, 0, 5, 5),)):
            return c.pack("BBBxIhh", op, kind, ordering, window, 0, 0) + \
                b"".join(c.pack("hhHH", *b) for b in boxes)

        def mask(op=0, kind=0, window=w, pixmap=bitmap):
            return c.pack("BBxxIhhI", op, kind, window, 0, 0, pixmap)

        def combine(op=0, kind=0, source_kind=0, window=w, source=other):
            return c.pack("BBBxIhhI", op, kind, source_kind, window, 0, 0, source)
        cases = {
            "ordering out of range": (1, rects(ordering=4)),
            "kind out of range": (1, rects(kind=3)),
            "operation out of range": (1, rects(op=5)),
            "half a rectangle": (1, rects()[:-4]),
            "too short": (1, rects()[:8]),
            "YSorted out of order": (1, rects(ordering=1, boxes=((0, 10, 5, 5), (0, 0, 5, 5)))),
            "YXSorted out of order": (1, rects(ordering=2, boxes=((9, 0, 5, 5), (0, 0, 5, 5)))),
            "YXBanded overlapping bands": (1, rects(ordering=3, boxes=((0, 0, 5, 5), (9, 3, 5, 5)))),
            "YXBanded uneven band": (1, rects(ordering=3, boxes=((0, 0, 5, 5), (9, 0, 5, 6)))),
            "YXBanded touching in a band": (1, rects(ordering=3, boxes=((0, 0, 5, 5), (4, 0, 5, 5)))),
            "YXBanded kept": (1, rects(ordering=3, boxes=((0, 0, 5, 5), (9, 0, 5, 5), (0, 5, 2, 2)))),
            "root, operation out of range": (1, rects(op=9, window=c.root)),
            "unknown window": (1, rects(window=unknown)),
            "mask of another depth": (2, mask(pixmap=deep)),
            "mask of a window": (2, mask(pixmap=other)),
            "mask, unknown pixmap": (2, mask(pixmap=unknown)),
            "mask, kind out of range": (2, mask(kind=4)),
            "no mask, operation out of range": (2, mask(op=9, pixmap=0)),
            "mask, operation out of range": (2, mask(op=9)),
            "mask too long": (2, mask() + b"\0" * 4),
            "combine, unknown source": (3, combine(source=unknown)),
            "combine, source kind out of range": (3, combine(source_kind=7)),
            "combine, kind out of range": (3, combine(kind=7)),
            "combine, operation out of range": (3, combine(op=6)),
            "offset, kind out of range": (4, c.pack("BxxxIhh", 3, w, 1, 1)),
            "offset of the root": (4, c.pack("BxxxIhh", 0, c.root, 1, 1)),
            "extents, unknown window": (5, c.pack("I", unknown)),
            "select, unknown window": (6, c.pack("IB3x", unknown, 1)),
            "rectangles, kind out of range": (8, c.pack("IB3x", w, 3)),
            "version, too long": (0, c.pack("I", 0)),
        }
        answers = {}
        for label, (minor, body) in cases.items():
            answers[label] = c.refusal(m, minor, body)
        # The root keeps no shape; a shaped window's whole outer box may be read.
        root_rects = c.request(m, 8, c.pack("IB3x", c.root, 0))
        answers["root's rectangles"] = root_rects[8:]
        sequence = c.send(73, 2, c.pack("IhhHHI", w, -1, -1, 122, 92, 0xffffffff))  # GetImage
        c.sync()
        answers["image of the outer box"] = c.error_of(sequence)
        c.close()
        return answers

    def test_refused_requests_get_the_servers_errors(self):
        p = self.start_proxy()
        through, direct = self.refusals(p.number), self.refusals(self.wide.number)
        for label in direct:
            self.assertEqual(through[label], direct[label], label)
        self.assertIsNone(direct["YXBanded kept"])
        self.assertIsNotNone(direct["mask of another depth"])


if __name__ == "__main__":
    harness.main()
