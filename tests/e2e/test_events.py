"""Server events through the proxy against the same clients on one Xvfb
screen as wide as both heads: xev on a window across the seam, a raw client
of the other byte order, pointer motion driven on the real server across
the seam, and the ids every event names."""

import os
import re
import struct
import subprocess
import sys
import tempfile

from Xlib import X, Xatom, display
from Xlib.protocol import event as xevent

import harness
import test_ordering

SEAM = 1024


def wait_until(check, timeout=20):
    return harness.wait_until(check, timeout)


def warp(name, x, y):
    """Moves the real pointer of a display ("host:N") to a point of a
    screen given as (screen, x, y) or of the display's only screen."""
    subprocess.run(["xdotool", "mousemove", "--screen", str(x[0]), str(x[1]), str(y)]
                   if isinstance(x, tuple) else ["xdotool", "mousemove", str(x), str(y)],
                   env=dict(os.environ, DISPLAY=name), check=True, capture_output=True)


EVENT_LINE = re.compile(r"^(\w+) event, serial \d+, synthetic (YES|NO), window (0x[0-9a-f]+)")


def xev_events(text):
    """The events xev printed: (name, window, the detail lines)."""
    out = []
    blocks = text.split("\n\n")
    for b in blocks:
        b = b.strip()
        m = EVENT_LINE.match(b)
        if m:
            out.append((m[1], int(m[3], 16), b.split("\n", 1)[1] if "\n" in b else ""))
    return out


def xev_session(name, pointer_home):
    """Runs xev on a window across the seam, moves, resizes, reparents and
    labels it from another client, and returns xev's events as (name,
    details with the ids named by role) and the ids xev printed."""
    warp(*pointer_home)
    out = tempfile.NamedTemporaryFile(mode="w")
    xev = subprocess.Popen(["xev", "-geometry", "200x100+924+40", "-name", "zelvo-xev"],
                           env=dict(os.environ, DISPLAY=name), stdout=out,
                           stderr=subprocess.DEVNULL, text=True)
    text = ""
    d = None
    try:
        def read():
            nonlocal text
            with open(out.name) as f:  # its own offset: xev writes at the shared one
                text = f.read()
            return text

        outer = wait_until(lambda: re.search(r"Outer window is (0x[0-9a-f]+)", read()))
        assert outer, text
        outer = int(outer[1], 16)
        wait_until(lambda: "count 0" in read())
        d = display.Display(name)
        root = d.screen().root
        w = d.create_resource_object("window", outer)
        frame = root.create_window(700, 20, 700, 300, 0, X.CopyFromParent)
        frame.map()
        d.get_input_focus()
        w.configure(x=900)
        d.get_input_focus()
        wait_until(lambda: read().count("ConfigureNotify") >= 1)
        w.configure(width=260)
        d.get_input_focus()
        wait_until(lambda: read().count("ConfigureNotify") >= 2)
        w.change_property(Xatom.WM_COMMAND, Xatom.STRING, 8, b"events")
        d.get_input_focus()
        wait_until(lambda: "PropertyNotify" in read())
        w.reparent(frame, 200, 30)
        d.get_input_focus()
        wait_until(lambda: "ReparentNotify" in read())
        wait_until(lambda: read().count("count 0") >= 2)
        # The end: a message the server passes on after everything above.
        w.send_event(xevent.ClientMessage(window=w, client_type=Xatom.STRING,
                                          data=(8, b"zelvo-end" + b"\0" * 11)))
        d.get_input_focus()
        wait_until(lambda: "ClientMessage" in read())
    finally:
        xev.terminate()
        xev.wait()
        if d:
            d.close()  # after xev: the frame goes, and xev's window with it
        read()
        out.close()
    roles = {outer: "window", frame.id: "frame", root.id: "root"}
    # xev's other windows are named relative to its id base (each server
    # gives the client its own).
    base = outer & 0xfff00000
    for i in {int(v, 16) for v in re.findall(r"0x[0-9a-f]+", text)}:
        if i & 0xfff00000 == base and i not in roles:
            roles[i] = f"xev+{i - base:#x}"
    events = []
    for kind, window, details in xev_events(text):
        ids = [int(v, 16) for v in re.findall(r"(?:window|parent|root) (0x[0-9a-f]+)", details)]
        named = re.sub(r"atom 0x[0-9a-f]+", "atom", details)  # each server has its own
        named = re.sub(r"0x[0-9a-f]+", lambda m: roles.get(int(m[0], 16), m[0]), named)
        named = re.sub(r"root:\(\d+,\d+\)|\(-?\d+,-?\d+\), root:", "", named)
        named = re.sub(r"serial \d+|time \d+", "", named)
        events.append((kind, roles.get(window, hex(window)), named.strip(), ids))
    return events, roles


class Xev(harness.WideProxyTestCase):

    def test_xev_across_the_seam_sees_what_one_wide_screen_gives(self):
        proxy = self.start_proxy()
        direct, _ = xev_session(f"{self.wide.display}.0", (f"{self.wide.display}.0", 5, 5))
        through, roles = xev_session(proxy.display, (f"{self.xvfb.display}.0", (0, 5), 5))
        kinds = [e[0] for e in through]
        for kind in ("MapNotify", "ReparentNotify", "PropertyNotify", "VisibilityNotify"):
            self.assertIn(kind, kinds)
        # One Expose series per exposure: the two heads' halves are one area.
        self.maxDiff = None
        self.assertEqual([e[:3] for e in through], [e[:3] for e in direct])
        # Every id an event names is one the client knows.
        for e in through:
            for i in e[3]:
                self.assertIn(i, roles, e)
        self.assertNotIn("UNSUPPORTED", proxy.log())


class OtherByteOrder(harness.WideProxyTestCase):
    """A raw client of the other byte order than the proxy's host."""


    def test_raw_events_in_the_other_byte_order(self):
        # Decoded in full by the client below, compared with the wide screen.
        proxy = self.start_proxy()
        direct = decoded_events(self.wide.number)
        through = decoded_events(proxy.number)
        # The move uncovers, on the right head, the strip of the window that
        # lay left of it: no server held those pixels there. The wide screen
        # moves them within itself.
        strip = ("Expose", "window", SEAM - 950, 0, 950 - 924, 100, 0)
        self.assertEqual([e for e in through if e != strip], direct)
        self.assertEqual(through.count(strip), 1, through)


def decoded_events(number):
    """Creates, maps, moves and labels a window across the seam from a raw
    client of the other byte order and decodes every event field, ids as
    roles."""
    big = sys.byteorder == "little"
    c = test_ordering.RawClient(number, big)
    o = c.order
    d = display.Display(f":{number}")
    root = d.screen().root.id
    d.close()
    wid = c.base | 1
    mask = X.ExposureMask | X.StructureNotifyMask | X.PropertyChangeMask
    c.s.sendall(b"".join([
        c.request(1, 0, c.words(wid, root) + struct.pack(o + "hhHHHH", 924, 40, 200, 100, 0, 1) +
                  c.words(0, X.CWBackPixel | X.CWEventMask, 0x123456, mask)),
        c.request(8, 0, c.words(wid)),
        c.request(12, 0, c.words(wid) + struct.pack(o + "HH", 0x3, 0) + c.words(950, 60)),
        c.request(18, 0, c.words(wid, Xatom.WM_NAME, Xatom.STRING) +
                  struct.pack(o + "B3xI", 8, 4) + b"abcd"),
        c.request(43, 0),
    ]))
    roles = {wid: "window", root: "root", 0: "none"}
    out = []
    while True:
        unit = c.recv(32)
        kind = unit[0] & 0x7f
        if kind == 1:
            c.recv(4 * struct.unpack(o + "I", unit[4:8])[0])
            break
        if kind == 0:
            out.append(("error", unit[1]))
            continue
        if kind == X.Expose:
            w, x, y, wd, h, count = struct.unpack(o + "IHHHHH", unit[4:18])
            out.append(("Expose", roles.get(w, w), x, y, wd, h, count))
        elif kind == X.MapNotify:
            ev, w = struct.unpack(o + "II", unit[4:12])
            out.append(("MapNotify", roles.get(ev, ev), roles.get(w, w), unit[12]))
        elif kind == X.ConfigureNotify:
            ev, w, above, x, y, wd, h, bw = struct.unpack(o + "IIIhhHHH", unit[4:26])
            out.append(("ConfigureNotify", roles.get(ev, ev), roles.get(w, w), roles.get(above, above),
                        x, y, wd, h, bw))
        elif kind == X.PropertyNotify:
            w, atom, _, state = struct.unpack(o + "IIIB", unit[4:17])
            out.append(("PropertyNotify", roles.get(w, w), atom, state))
        else:
            out.append((kind,))
    c.close()
    return out


class Pointer(harness.ProxyTestCase):
    def test_motion_across_the_seam_inside_one_window(self):
        proxy = self.start_proxy()
        real = f"{self.xvfb.display}.0"
        warp(real, (0, 5), 5)
        d = display.Display(proxy.display)
        root = d.screen().root
        w = root.create_window(824, 100, 400, 200, 0, X.CopyFromParent,
                               event_mask=X.PointerMotionMask | X.EnterWindowMask |
                               X.LeaveWindowMask | X.ButtonPressMask | X.KeyPressMask)
        w.map()
        d.get_input_focus()
        path = [(0, 900, 150), (0, 1000, 160), (0, 1020, 170), (1, 3, 180), (1, 60, 190), (1, 150, 200)]
        for screen, x, y in path:
            warp(real, (screen, x), y)
        subprocess.run(["xdotool", "click", "1"], env=dict(os.environ, DISPLAY=real), check=True)
        subprocess.run(["xdotool", "key", "a"], env=dict(os.environ, DISPLAY=real), check=True)
        wanted = lambda: [e for e in events if e.type in (X.ButtonPress, X.KeyPress)]
        events = []

        def gather():
            d.get_input_focus()
            while d.pending_events():
                events.append(d.next_event())
            return len(wanted()) >= 2
        wait_until(gather, timeout=10)
        d.close()
        motion = [(e.root_x, e.root_y, e.event_x, e.event_y, e.window.id, e.root.id, e.same_screen)
                  for e in events if e.type == X.MotionNotify]
        expect = [(x + SEAM * s, y, x + SEAM * s - 824, y - 100, w.id, root.id, 1) for s, x, y in path]
        # Each warp is one motion; the points are the meta screen's.
        self.assertEqual([m for m in motion if (m[0], m[1]) in [(e[0], e[1]) for e in expect]], expect)
        for e in wanted():
            self.assertEqual((e.window.id, e.root.id, getattr(e.child, 'id', e.child), e.root_x, e.root_y),
                             (w.id, root.id, 0, SEAM + 150, 200))
        self.assertEqual([e.type for e in wanted()], [X.ButtonPress, X.KeyPress])
        self.assertNotIn("UNSUPPORTED", proxy.log())


    def test_a_held_press_brings_no_motion(self):
        # The pointer moves to the right head inside the window, where the
        # proxy's view windows see no crossing; the press starts a grab,
        # during which the proxy polls the pointer and finds it there.
        proxy = self.start_proxy()
        real = f"{self.xvfb.display}.0"
        env = dict(os.environ, DISPLAY=real)
        warp(real, (0, 5), 5)
        d = display.Display(proxy.display)
        root = d.screen().root
        w = root.create_window(824, 100, 400, 200, 0, X.CopyFromParent,
                               event_mask=X.PointerMotionMask | X.ButtonPressMask |
                               X.ButtonReleaseMask)
        w.map()
        d.get_input_focus()
        for point in (((0, 900), 150), ((1, 150), 200)):
            warp(real, *point)
        events = []

        def until(kind):
            def gather():
                d.get_input_focus()
                while d.pending_events():
                    events.append(d.next_event())
                return any(e.type == kind for e in events)
            self.assertTrue(wait_until(gather), [e.type for e in events])
        try:
            subprocess.run(["xdotool", "mousedown", "1"], env=env, check=True)
            until(X.ButtonPress)
            # The proxy's poll went out on the client's server connection
            # when the press came: this query comes back after its answer.
            root.query_pointer()
        finally:
            subprocess.run(["xdotool", "mouseup", "1"], env=env, check=True)
        until(X.ButtonRelease)
        d.close()
        kinds = [e.type for e in events]
        held = [(e.type, e.root_x, e.root_y) for e in events[kinds.index(X.ButtonPress):]]
        self.assertEqual(held, [(X.ButtonPress, SEAM + 150, 200), (X.ButtonRelease, SEAM + 150, 200)])
        self.assertNotIn("UNSUPPORTED", proxy.log())


def crossings(name, real, home, path):
    """A window across the seam selecting crossing events; the pointer moved
    along the path of (warp arguments) on the display `real`. The crossings
    as (type, window, detail, mode, root x, root y, event x, event y)."""
    warp(*home)
    d = display.Display(name)
    w = d.screen().root.create_window(824, 100, 400, 200, 0, X.CopyFromParent,
                                      event_mask=X.EnterWindowMask | X.LeaveWindowMask)
    w.map()
    d.get_input_focus()
    events = []

    def gather():
        d.get_input_focus()
        while d.pending_events():
            events.append(d.next_event())
        return events
    for point in path:
        warp(real, *point)
        gather()
    # Out of the window: the last event.
    wait_until(lambda: gather() and events[-1].type == X.LeaveNotify, timeout=5)
    d.close()
    roles = {w.id: "window"}
    return [(e.type, roles.get(e.window.id, e.window.id), e.detail, e.mode, e.root_x, e.root_y,
             e.event_x, e.event_y) for e in events]


class Crossing(harness.WideProxyTestCase):
    def test_no_crossing_at_the_seam_inside_one_window(self):
        proxy = self.start_proxy()
        real = f"{self.xvfb.display}.0"
        # Back and forth across the seam inside the window, then out of it
        # on the right head.
        seam = [(0, 1000), (1, 60), (0, 1000), (1, 60), (1, 500)]
        through = crossings(proxy.display, real, (real, (0, 5), 5),
                            [((s, x), 150 if x != 500 else 500) for s, x in seam])
        wide = f"{self.wide.display}.0"
        direct = crossings(wide, wide, (wide, 5, 5),
                           [(x + SEAM * s, 150 if x != 500 else 500) for s, x in seam])
        self.assertEqual([e[0] for e in direct], [X.EnterNotify, X.LeaveNotify])
        self.assertEqual(through, direct)
        self.assertNotIn("UNSUPPORTED", proxy.log())


if __name__ == "__main__":
    harness.main()
