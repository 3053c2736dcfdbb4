#!/usr/bin/python3
"""Structure events another client receives about windows whose creator
leaves, through the proxy and on one Xvfb screen as wide as both heads;
and ConfigureRequest events a window manager receives for a place no head
shows."""

import time

from Xlib import X, display

import harness
from harness import sync

SEAM = 1024


def describe(e, names):
    """An event as a tuple, every window it names by role; an id the test
    does not know (a server's id leaking through) stays a number."""
    role = lambda w: names.get(getattr(w, "id", w), getattr(w, "id", w))
    kind = e.__class__.__name__
    if kind in ("UnmapNotify",):
        return (kind, role(e.event), role(e.window), e.from_configure)
    if kind in ("DestroyNotify",):
        return (kind, role(e.event), role(e.window))
    if kind == "MapNotify":
        return (kind, role(e.event), role(e.window), e.override)
    if kind == "ReparentNotify":
        return (kind, role(e.event), role(e.window), role(e.parent), e.x, e.y)
    if kind == "ConfigureNotify":
        return (kind, role(e.event), role(e.window), role(e.above_sibling), e.x, e.y, e.width,
                e.height, e.border_width)
    if kind == "CirculateNotify":
        return (kind, role(e.event), role(e.window), e.place)
    return (kind,)


def events_of(d, names, timeout=5):
    """What `d` received until nothing more came for half a second."""
    out = []
    end = time.time() + timeout
    quiet = time.time() + 0.5
    while time.time() < min(end, quiet):
        if d.pending_events():
            out.append(describe(d.next_event(), names))
            quiet = time.time() + 0.5
        else:
            time.sleep(0.02)
    return out


STRUCTURE = X.StructureNotifyMask
BOTH = X.StructureNotifyMask | X.SubstructureNotifyMask

# Windows of the leaving client: name, parent, x, y, width, height, mapped,
# and the mask the watching client selects on it. "right" lies on head 1,
# "seam" across the seam, "left" on head 0.
LEAVING = [
    ("right", "root", 1500, 100, 300, 200, True, STRUCTURE),
    ("right.child", "right", 100, 10, 50, 50, True, STRUCTURE),
    ("seam", "root", 900, 300, 300, 200, True, BOTH),
    ("seam.child", "seam", 10, 10, 50, 50, True, STRUCTURE),
    ("seam.across", "seam", 100, 60, 100, 50, True, 0),
    ("seam.unmapped", "seam", 20, 120, 40, 40, False, STRUCTURE),
    ("left", "root", 100, 100, 200, 100, True, BOTH),
    ("left.child", "left", 5, 5, 20, 20, False, 0),
]


def copy_bases(head_name, width, height):
    """The id bases of the windows of a size on a head's real server."""
    head = display.Display(head_name)
    mask = head.display.info.resource_id_mask
    bases, pending = set(), [head.screen().root]
    while pending:
        for c in pending.pop().query_tree().children:
            pending.append(c)
            g = c.get_geometry()
            if (g.width, g.height) == (width, height):
                bases.add(c.id & ~mask)
    head.close()
    return bases


def departure(name, watch_root, head=None):
    """The leaving client makes the windows above and frames one of the
    watching client's windows on head 1 (reparent and save set); the
    watcher selects structure events on them, the leaving client changes
    some and then closes. What the watcher received before and after, the
    leaving client's id base and, given the name of a head of the proxy,
    the id bases its windows had on that head's server."""
    watcher = display.Display(name)
    leaving = display.Display(name)
    s = leaving.screen()
    names = {s.root.id: "root", 0: "none"}
    made = {"root": s.root}
    for window, parent, x, y, w, h, mapped, _ in LEAVING:
        made[window] = made[parent].create_window(x, y, w, h, 0, s.root_depth)
        names[made[window].id] = window
        if mapped:
            made[window].map()
    # The watcher's own window, framed by the leaving client like a window
    # manager would.
    app = watcher.screen().root.create_window(1600, 400, 120, 80, 0, s.root_depth,
                                              event_mask=STRUCTURE)
    names[app.id] = "app"
    frame = s.root.create_window(1550, 380, 200, 150, 0, s.root_depth)
    names[frame.id] = "frame"
    frame.map()
    sync(watcher)
    framed = leaving.create_resource_object("window", app.id)
    framed.reparent(frame, 10, 20)
    framed.change_save_set(X.SetModeInsert)
    framed.map()
    sync(leaving)
    for window, *_, mask in LEAVING:
        if mask:
            watcher.create_resource_object("window", made[window].id).change_attributes(
                event_mask=mask)
    watcher.create_resource_object("window", frame.id).change_attributes(event_mask=BOTH)
    if watch_root:
        watcher.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
    sync(watcher)
    events_of(watcher, names)
    # While the leaving client is there: a move across the seam, an unmap
    # and a restack.
    made["seam.child"].configure(x=200, y=30)
    made["right"].configure(x=1400)
    made["right.child"].unmap()
    made["seam.across"].configure(stack_mode=X.Below)
    made["seam"].circulate(X.RaiseLowest)
    sync(leaving)
    before = events_of(watcher, names)
    bases = copy_bases(head, 300, 200) if head else set()
    base = leaving.display.info.resource_id_base
    leaving.close()
    after = events_of(watcher, names)
    watcher.screen().root.change_attributes(event_mask=0)
    sync(watcher)
    watcher.close()
    return before, after, base, bases


class DepartedClientWindows(harness.WideProxyTestCase):
    def test_the_watcher_names_a_leaving_clients_windows_by_their_ids(self):
        proxy = self.start_proxy()
        for watch_root in (False, True):
            with self.subTest(watch_root=watch_root):
                direct = departure(self.wide.display, watch_root)[:2]
                through = departure(proxy.display, watch_root)[:2]
                self.assertEqual(through, direct)
                # The comparison is only worth as much as what the wide
                # screen sent: the removal's unmaps and destructions.
                kinds = {e[0] for e in direct[1]}
                self.assertLessEqual({"UnmapNotify", "DestroyNotify", "ReparentNotify"}, kinds)

    def test_a_later_client_with_the_departed_base_is_named_by_its_own_ids(self):
        # The server hands a departed connection's id base to the next one.
        # Direct connections to the real server take the two bases the
        # departure left while proxy clients take the two client numbers;
        # once the second direct connection goes, the next proxy client gets
        # the departed client's base under a higher client number. When that
        # client goes too, its windows' events name its own ids.
        proxy = self.start_proxy()
        head = f"{self.xvfb.display}.0"
        for name in (proxy.display, self.wide.display):
            with self.subTest(display=name):
                watcher = display.Display(name)
                _, _, departed, departed_bases = departure(name, False, head)
                real = [display.Display(self.xvfb.display if name == proxy.display else name)
                        for _ in range(2)]
                holders = [display.Display(name) for _ in range(2)]
                for h in holders:
                    sync(h)
                real.pop().close()
                # The server frees the base once it has seen the close: a
                # round trip of another of its clients, and a moment.
                sync(real[0])
                time.sleep(0.3)
                newcomer = display.Display(name)
                s = newcomer.screen()
                made = [s.root.create_window(x, 100, 100, 100, 0, s.root_depth)
                        for x in (1500, 980, 100)]
                names = {w.id: f"window {i}" for i, w in enumerate(made)}
                names[s.root.id] = "root"
                for w in made:
                    w.map()
                sync(newcomer)
                if name == proxy.display:
                    self.assertGreater(newcomer.display.info.resource_id_base, departed)
                    if copy_bases(head, 100, 100) != departed_bases:
                        # What follows needs the server to have handed the
                        # departed base on; it gave another.
                        self.skipTest("the real server handed the newcomer another id base")
                for w in made:
                    watcher.create_resource_object("window", w.id).change_attributes(
                        event_mask=STRUCTURE)
                sync(watcher)
                newcomer.close()
                gone = [n for n in names.values() if n != "root"]
                self.assertEqual(sorted(events_of(watcher, names)),
                                 sorted([("UnmapNotify", n, n, 0) for n in gone] +
                                        [("DestroyNotify", n, n) for n in gone]))
                for d in [*real, *holders, watcher]:
                    d.close()


def configure_requests(name, requests):
    """A window manager redirecting the root's children and a client asking
    for each (x, y, width) of `requests` on a 200x100 window of its own:
    the x, y, width and value mask of every ConfigureRequest the manager
    received, and whether each named the window and the root."""
    manager = display.Display(name)
    app = display.Display(name)
    root = manager.screen().root
    root.change_attributes(event_mask=X.SubstructureRedirectMask)
    sync(manager)
    s = app.screen()
    w = s.root.create_window(1000, 100, 200, 100, 0, s.root_depth)
    for x, y, width in requests:
        changes = {k: v for k, v in (("x", x), ("y", y), ("width", width)) if v is not None}
        w.configure(**changes)
    sync(app)
    seen = []
    while len(seen) < len(requests):
        e = manager.next_event()
        if e.type == X.ConfigureRequest:
            seen.append(((e.x, e.y, e.width, e.value_mask), e.window.id == w.id,
                         e.parent.id == root.id))
    app.close()
    manager.close()
    return seen


class ConfigureRequestKeptVisible(harness.ProxyTestCase):
    """Two heads of different widths, the narrower north of the wider: the
    meta screen's top right corner shows on no head."""

    sizes = ("1024x768x24", "800x600x24")

    @classmethod
    def setUpClass(cls):
        cls.xvfb = harness.Xvfb(screens=2, size=cls.sizes)
        # One server screen of the meta screen's size to compare with.
        cls.single = harness.Xvfb(screens=1, size="1024x1368x24")

    @classmethod
    def tearDownClass(cls):
        cls.single.stop()
        super().tearDownClass()

    def test_a_place_no_head_shows_is_corrected_before_the_manager_sees_it(self):
        a, b = (f"{self.xvfb.display}.{i}" for i in (0, 1))
        proxy = harness.Proxy(["metaScreen", "main", "keepWindowsVisible", "50",
                               "screen", a, "borderWidth", "0",
                               "screen", b, "northOf", a, "borderWidth", "0"])
        self.proxies.append(proxy)
        d = display.Display(proxy.display)
        self.assertEqual((d.screen().width_in_pixels, d.screen().height_in_pixels), (1024, 1368))
        d.close()
        # The heads show (0, 0, 800, 600) and (0, 600, 1024, 768); a window
        # keeps at least 50 pixels inside their extents in each direction.
        cases = [
            # asked (x, y, width), then what the manager must see
            ((1000, 100, None), (1024 - 50, 100)),   # into the corner, past the right edge
            ((900, -80, None), (900, -50)),          # into the corner, above the top
            ((1000, 550, None), (1024 - 50, 550)),   # partly in the corner, partly on the southern head
            ((1100, 200, None), (1100, 200)),        # wholly beyond the meta screen: nothing in the corner
            ((100, 100, None), (100, 100)),          # on the northern head
            ((1000, 700, None), (1000, 700)),        # the southern head's rows: no uncovered part
            ((None, None, 300), (1000, 100)),        # only a size: the place is not asked for
        ]
        requests = [asked for asked, _ in cases]
        through = configure_requests(proxy.display, requests)
        direct = configure_requests(self.single.display, requests)
        for (asked, shown), got, plain in zip(cases, through, direct):
            with self.subTest(asked=asked):
                (x, y, width, mask), *named = got
                self.assertEqual(named, [True, True])
                self.assertEqual((x, y), shown)
                # Everything else as one server of that size has it.
                self.assertEqual((width, mask), plain[0][2:])
                if shown == (plain[0][0], plain[0][1]):
                    self.assertEqual(got, plain)


if __name__ == "__main__":
    harness.main()
