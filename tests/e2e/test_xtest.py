"""XTEST through the proxy on a two-screen Xvfb: python3-xlib's client and
xdotool against the proxy, checked against the real pointer (xdotool on
Xvfb directly), against events delivered to clients of the proxy, and
against the same requests made on Xvfb directly. Two modes: the real
server's XTEST forwarded, and (with XTEST hidden from the proxy's view of
the server's extension list) fake input through the remote-control
library."""

import contextlib
import os
import select
import struct
import subprocess
import time

import harness
from test_clicks import next_event, real_location, round_trip
from test_extensions import RawClient, offered, xdpyinfo
from Xlib import X, error
from Xlib import display as xdisplay
from Xlib.ext import xtest

BUTTONS = X.ButtonPressMask | X.ButtonReleaseMask
HIDE_XTEST = os.path.join(harness.BUILD, "tests", "libhide_xtest.so")


def open_display(name):
    """A display with its own extension opcodes: python-xlib keeps one table
    for every display of the process, the last one opened filling it."""
    d = xdisplay.Display(name)
    d.display.extension_major_opcodes = {e: d.query_extension(e).major_opcode for e in d.extensions}
    return d


def xdotool(display, *args):
    return subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=20)


def errors_of(d, action):
    """(code, bad value) of the X errors that action's requests got."""
    caught = []
    d.set_error_handler(lambda e, request: caught.append(
        (e.code, int(getattr(e.resource_id, "id", e.resource_id)))))
    try:
        action()
        round_trip(d)
    finally:
        d.set_error_handler(None)
    return caught


def move(d, x, y, root=None, relative=False):
    d.xtest_fake_input(X.MotionNotify, detail=1 if relative else 0, x=x, y=y,
                       root=X.NONE if root is None else root)
    round_trip(d)


def queued(d, kind):
    """The first event of that kind already read from the display, if any."""
    while d.pending_events():
        e = d.next_event()
        if e.type == kind:
            return e
    return None


def replied_yet(client):
    return bool(select.select([client.sock], [], [], 0)[0])


class OrderedClient:
    """A raw client in either byte order: its requests packed in that order,
    and the errors they got, read up to a round trip's reply."""

    def __init__(self, number, big_endian=False):
        self.order = ">" if big_endian else "<"
        self.sock, setup = harness.raw_x11_connect(number, big_endian)
        self.base = struct.unpack(self.order + "I", setup[4:8])[0]

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def unit(self):
        """The next reply (with its body) or error; events are skipped."""
        while True:
            unit = harness.recv_exactly(self.sock, 32)
            if unit[0] == 1:
                return unit + harness.recv_exactly(self.sock, 4 * struct.unpack(self.order + "I", unit[4:8])[0])
            if unit[0] == 0:
                return unit

    def errors(self, data):
        """(code, bad value) of the X errors the requests in data got."""
        self.sock.sendall(data + self.pack("BBH", 43, 0, 1))
        caught = []
        while (unit := self.unit())[0] == 0:
            caught.append((unit[1], struct.unpack(self.order + "I", unit[4:8])[0]))
        return caught

    def codes(self, name):
        """The major opcode and first event of an extension."""
        n = name.encode()
        n += b"\0" * (-len(n) % 4)
        self.sock.sendall(self.pack("BBHH2x", 98, 0, 2 + len(n) // 4, len(name)) + n)
        reply = self.unit()
        return reply[9], reply[10]

    def fake_input(self, major, kind, detail=0, following=b"", device=0, delay=0, root=0, x=0, y=0):
        """A FakeInput request: one event, and the events that follow it."""
        event = self.pack("BBHII8xhh7xB", kind, detail, 0, delay, root, x, y, device)
        return self.pack("BBH", major, 2, (4 + len(event) + len(following)) // 4) + event + following

    def close(self):
        self.sock.close()


class Forwarded(harness.ProxyTestCase):
    """Xvfb has XTEST: the proxy keeps its codes and forwards key and button
    input; motion is the proxy's own."""

    def setUp(self):
        super().setUp()
        self.direct = open_display(self.xvfb.display)

    def tearDown(self):
        xdotool(self.xvfb.display, "mouseup", 1)
        self.direct.close()
        super().tearDown()

    def proxy(self, settings=(), **kw):
        return self.start_proxy(["logTypes", "steps", *settings], **kw)

    @contextlib.contextmanager
    def session(self, settings=()):
        """A proxy and one python-xlib client of it."""
        p = self.proxy(settings)
        d = open_display(p.display)
        try:
            yield p, d
        finally:
            d.close()

    def button_window(self, d):
        """A window on head 1 (1100,100 to 1300,300) that takes buttons."""
        w = d.screen().root.create_window(1100, 100, 200, 200, 0, X.CopyFromParent,
                                          event_mask=BUTTONS, override_redirect=True)
        w.map()
        round_trip(d)
        return w

    def assert_clicked(self, d, w, p):
        """Press and release of button 1 at 1174,200 reached the window, and
        no grab stays on the server."""
        for kind in (X.ButtonPress, X.ButtonRelease):
            e = next_event(d, (kind,))
            self.assertIsNotNone(e, p.log())
            self.assertEqual((e.window.id, e.detail, e.root_x, e.root_y, e.event_x, e.event_y),
                             (w.id, 1, 1174, 200, 74, 100))
        self.assertTrue(self.server_grab_free(), p.log())

    def server_grab_free(self):
        """A GrabPointer straight on Xvfb succeeds: no client of the proxy
        holds the pointer there."""
        def attempt():
            status = self.direct.screen(0).root.grab_pointer(
                False, X.ButtonPressMask, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                X.CurrentTime)
            self.direct.ungrab_pointer(X.CurrentTime)
            self.direct.sync()
            return status == X.GrabSuccess
        return harness.wait_until(attempt)

    def pointer_at(self, expected, p):
        self.assertEqual(harness.wait_until(lambda: real_location(self.xvfb.display) == expected and
                                            real_location(self.xvfb.display), 5),
                         expected, p.log())

    def test_version_and_codes(self):
        with self.session() as (p, d):
            code, text = xdpyinfo(p.display, "-queryExtensions")
            self.assertEqual(code, 0, text)
            code, direct = xdpyinfo(self.xvfb.display, "-queryExtensions")
            self.assertEqual(offered(text)["XTEST"], offered(direct)["XTEST"])
            self.assert_versions_as_xvfb(d)

    def assert_versions_as_xvfb(self, d):
        """Whatever version is asked for, the answer is Xvfb's own."""
        for asked in ((2, 2), (1, 0), (9, 9)):
            v = d.xtest_get_version(*asked)
            direct = self.direct.xtest_get_version(*asked)
            self.assertEqual((v.major_version, v.minor_version),
                             (direct.major_version, direct.minor_version), asked)

    def test_motion_moves_the_real_pointer_across_heads(self):
        with self.session() as (p, d):
            root = d.screen().root.id
            cases = [  # (root, x, y, relative) -> Xvfb screen, x, y
                ((root, 1500, 300, False), (1, 476, 300)),
                ((None, 100, 200, False), (0, 100, 200)),      # root None: the screen under the pointer
                ((root, 1020, 300, False), (0, 1020, 300)),
                ((None, 10, -5, True), (1, 6, 295)),            # relative, across the seam
                ((root, -30, 0, True), (0, 1000, 295)),         # relative ignores the root
                ((root, -5, 5000, False), (0, 0, 767)),         # kept inside the meta screen
            ]
            for (r, x, y, relative), expected in cases:
                with self.subTest(root=r, x=x, y=y, relative=relative):
                    move(d, x, y, r, relative)
                    self.pointer_at(expected, p)
            self.assertIn("at 1500,300", p.log())

    def test_refused_input(self):
        with self.session() as (p, d):
            window = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
            below = d.display.info.min_keycode - 1
            above = d.display.info.max_keycode + 1 if d.display.info.max_keycode < 255 else None
            # The same keycode errors as Xvfb gives for its own range.
            for key in [k for k in (below, above) if k is not None]:
                for event in (X.KeyPress, X.KeyRelease):
                    with self.subTest(key=key, event=event):
                        self.assertEqual(errors_of(d, lambda: d.xtest_fake_input(event, key)),
                                         [(X.BadValue, key)])
                        self.assertEqual(errors_of(self.direct,
                                                   lambda: self.direct.xtest_fake_input(event, key)),
                                         [(X.BadValue, key)])
            # Absolute motion to a window that is no root.
            self.assertEqual(errors_of(d, lambda: d.xtest_fake_input(X.MotionNotify, 0, root=window.id,
                                                                     x=5, y=5)),
                             [(X.BadWindow, window.id)])

    def test_click_on_head_1_reaches_the_client_and_leaves_no_grab(self):
        with self.session() as (p, d):
            w = self.button_window(d)
            move(d, 1174, 200, d.screen().root.id)
            self.pointer_at((1, 150, 200), p)
            d.xtest_fake_input(X.ButtonPress, 1)
            d.xtest_fake_input(X.ButtonRelease, 1)
            round_trip(d)
            self.assert_clicked(d, w, p)

    def compare_cursor_answers(self, d):
        """The same scene on either display: windows with and without a
        cursor of their own, the pointer over the first."""
        root = d.screen().root
        font = d.open_font("cursor")
        arrow = font.create_glyph_cursor(font, 68, 69, (0, 0, 0), (65535, 65535, 65535))
        cross = font.create_glyph_cursor(font, 34, 35, (0, 0, 0), (65535, 65535, 65535))
        own = root.create_window(100, 100, 200, 200, 0, X.CopyFromParent, cursor=arrow,
                                 override_redirect=True)
        plain = root.create_window(400, 100, 200, 200, 0, X.CopyFromParent, override_redirect=True)
        child = own.create_window(10, 10, 50, 50, 0, X.CopyFromParent)
        for w in (own, plain, child):
            w.map()
        move(d, 250, 250, root.id)
        cases = [(own, arrow), (own, cross), (own, X.NONE), (plain, X.NONE), (plain, arrow),
                 (child, arrow), (child, X.NONE), (own, xtest.CurrentCursor),
                 (plain, xtest.CurrentCursor)]
        answers = [(w.xtest_compare_cursor(c), c, w == own) for w, c in cases]
        for w in (own, plain):
            w.destroy()
        round_trip(d)
        return answers

    def test_compare_cursor_answers_as_xvfb(self):
        with self.session() as (p, d):
            expected = [same for same, _, _ in self.compare_cursor_answers(self.direct)]
            self.assertEqual([same for same, _, _ in self.compare_cursor_answers(d)], expected, p.log())
            self.assertEqual(expected[0], 1)  # the scene does compare something

    def test_grab_control_impervious_to_another_clients_grab_server(self):
        p = self.proxy()
        grabber = open_display(p.display)
        shielded = RawClient(p.number)
        held = RawClient(p.number)
        try:
            _, major = shielded.query_extension("XTEST")
            get_input_focus = struct.pack("<BBH", 43, 0, 1)

            def grab_control(client, impervious):
                client.request(struct.pack("<BBHB3x", major, 3, 2, impervious))

            grab_control(shielded, 1)
            grabber.grab_server()
            round_trip(grabber)
            held.request(get_input_focus)
            shielded.request(get_input_focus)
            shielded.reply()  # served while the grab holds
            self.assertFalse(replied_yet(held))
            grabber.ungrab_server()
            round_trip(grabber)
            held.reply()

            # Without the flag the client waits like any other.
            grab_control(shielded, 0)
            shielded.request(get_input_focus)
            shielded.reply()
            grabber.grab_server()
            round_trip(grabber)
            shielded.request(get_input_focus)
            held.request(get_input_focus)
            round_trip(grabber)
            self.assertFalse(replied_yet(shielded))
            grabber.ungrab_server()
            round_trip(grabber)
            shielded.reply()
            held.reply()
        finally:
            shielded.close()
            held.close()
            grabber.close()

    # Longer than the test lives: the held client is still held when it
    # closes, whatever the machine's speed (the library waits a minute at
    # most, which is still longer than any of the test's socket waits).
    FOREVER = 0xffffffff

    def test_a_delay_holds_only_its_own_client_and_what_it_sends_next(self):
        with self.session() as (p, d):
            root = d.screen().root.id
            move(d, 1174, 200, root)
            self.pointer_at((1, 150, 200), p)
            held, other = OrderedClient(p.number), OrderedClient(p.number)
            try:
                major, _ = held.codes("XTEST")
                key = d.display.info.min_keycode + 30
                # A press that waits, and a motion to the other head behind it.
                held.sock.sendall(held.fake_input(major, X.KeyPress, key, delay=self.FOREVER) +
                                  held.fake_input(major, X.MotionNotify, root=root, x=100, y=100) +
                                  held.pack("BBH", 43, 0, 1))
                # The other client is served meanwhile ...
                self.assertEqual(other.errors(b""), [])
                # ... while the held one has no answer and its motion waits.
                self.assertFalse(replied_yet(held), p.log())
                self.assertEqual(real_location(self.xvfb.display), (1, 150, 200), p.log())
            finally:
                held.close()
                other.close()

    def test_a_client_leaving_during_its_delay_frees_its_number_and_descriptors_at_once(self):
        with self.session() as (p, d):
            key = d.display.info.min_keycode + 30
            pid = p.process.pid
            watcher = OrderedClient(p.number)
            try:
                before = len(harness.settled_descriptors(pid))
                for attempt in range(8):
                    with self.subTest(attempt=attempt):
                        leaving = OrderedClient(p.number)
                        major, _ = leaving.codes("XTEST")
                        leaving.sock.sendall(leaving.fake_input(major, X.KeyPress, key, delay=self.FOREVER) +
                                             leaving.pack("BBH", 43, 0, 1))
                        # The proxy has taken the request when the other
                        # client's round trip is back; this one gets nothing.
                        self.assertEqual(watcher.errors(b""), [])
                        self.assertFalse(replied_yet(leaving), p.log())
                        leaving.close()
                        left = time.monotonic()
                        self.assertTrue(harness.wait_until(lambda: len(harness.descriptors(pid)) == before, 3),
                                        p.log())
                        print(f"descriptors back {1000 * (time.monotonic() - left):.0f} ms after the client left")
                        # The next client gets the number it had.
                        again = OrderedClient(p.number)
                        self.assertEqual(again.base, leaving.base)
                        again.close()
                self.assertEqual(len(harness.settled_descriptors(pid)), before, p.log())
            finally:
                watcher.close()

    def test_the_next_reply_comes_after_the_delayed_event(self):
        with self.session() as (p, d):
            w = d.screen().root.create_window(100, 100, 200, 200, 0, X.CopyFromParent,
                                              event_mask=X.KeyPressMask | X.KeyReleaseMask,
                                              override_redirect=True)
            w.map()
            move(d, 150, 150, d.screen().root.id)
            key = d.display.info.min_keycode + 30
            d.xtest_fake_input(X.KeyPress, key, time=50)
            # The reply is read after the event: the event is queued by then.
            round_trip(d)
            press = queued(d, X.KeyPress)
            self.assertIsNotNone(press, p.log())
            self.assertEqual((press.detail, press.window.id), (key, w.id))
            d.xtest_fake_input(X.KeyRelease, key)
            round_trip(d)
            self.assertIsNotNone(next_event(d, (X.KeyRelease,)), p.log())

    def test_motion_comes_after_a_delayed_button_before_it(self):
        with self.session() as (p, d):
            w = self.button_window(d)
            root = d.screen().root.id
            move(d, 1174, 200, root)
            self.pointer_at((1, 150, 200), p)
            d.xtest_fake_input(X.ButtonPress, 1, time=200)
            d.xtest_fake_input(X.MotionNotify, 0, x=1250, y=250, root=root)
            d.xtest_fake_input(X.ButtonRelease, 1)
            round_trip(d)
            got = []
            for kind in (X.ButtonPress, X.ButtonRelease):
                e = next_event(d, (kind,))
                self.assertIsNotNone(e, p.log())
                got.append((e.window.id, e.root_x, e.root_y))
            # Pressed where the pointer was, released where the motion took it.
            self.assertEqual(got, [(w.id, 1174, 200), (w.id, 1250, 250)], p.log())

    def test_request_lengths_as_xvfb(self):
        """A core event stands alone; what follows a device event comes in
        whole events. The error codes are Xvfb's (the proxy names the
        length as the bad value)."""
        p = self.proxy()
        ours, direct = OrderedClient(p.number), OrderedClient(self.xvfb.number)
        try:
            major, _ = ours.codes("XTEST")
            direct_major, first_event = direct.codes("XInputExtension")
            direct_major, _ = direct.codes("XTEST")
            motion = first_event + 5  # DeviceMotionNotify
            cases = [(X.KeyPress, 32), (X.KeyPress, 4), (X.ButtonRelease, 32),
                     (X.MotionNotify, 64), (motion, 4), (motion, 36)]
            for kind, extra in cases:
                with self.subTest(kind=kind, extra=extra):
                    key = 38
                    got = [code for code, _ in ours.errors(ours.fake_input(major, kind, key, bytes(extra)))]
                    expected = [code for code, _ in direct.errors(
                        direct.fake_input(direct_major, kind, key, bytes(extra)))]
                    self.assertEqual(got, expected, p.log())
                    self.assertEqual(got, [X.BadLength])
        finally:
            ours.close()
            direct.close()

    def device_motion(self, client, major, first_event, x, y):
        """A motion of the XTEST pointer device to (x, y), in its valuators."""
        xtest_pointer = 4  # Xvfb's device for XTEST's pointer motion
        more_events = 0x80
        valuators = client.pack("BBHHBB6i", first_event, xtest_pointer, 0, 0, 2, 0, x, y, 0, 0, 0, 0)
        return client.fake_input(major, first_event + 5, 0, valuators, xtest_pointer | more_events)

    def test_device_motion_reaches_the_server_with_its_valuators(self):
        p = self.proxy()
        d = open_display(p.display)
        direct = OrderedClient(self.xvfb.number)
        try:
            move(d, 100, 100, d.screen().root.id)
            self.pointer_at((0, 100, 100), p)
            _, first_event = direct.codes("XInputExtension")
            major, _ = direct.codes("XTEST")
            self.assertEqual(direct.errors(self.device_motion(direct, major, first_event, 300, 200)), [])
            self.pointer_at((0, 300, 200), p)
            for big_endian, (x, y) in ((False, (500, 100)), (True, (700, 300))):
                with self.subTest(big_endian=big_endian):
                    ours = OrderedClient(p.number, big_endian)
                    try:
                        major, _ = ours.codes("XTEST")
                        self.assertEqual(ours.errors(self.device_motion(ours, major, first_event, x, y)),
                                         self.expected_device_motion_errors(first_event), p.log())
                        self.assert_device_motion(p, (0, x, y))
                    finally:
                        ours.close()
        finally:
            direct.close()
            d.close()

    def expected_device_motion_errors(self, first_event):
        return []

    def assert_device_motion(self, p, expected):
        self.pointer_at(expected, p)

    # xdotool asks for XKEYBOARD before it fakes anything; the proxy offers
    # it only when the configuration enables it.
    KEYBOARD = ["extensions", "+XKEYBOARD"]

    def test_xdotool_mousemove(self):
        p = self.proxy(self.KEYBOARD)
        r = xdotool(p.display, "mousemove", 1500, 300)
        self.assertEqual(r.returncode, 0, r.stderr + p.log())
        self.pointer_at((1, 476, 300), p)

    def test_xdotool_click(self):
        with self.session(self.KEYBOARD) as (p, d):
            w = self.button_window(d)
            for args in (("mousemove", 1174, 200), ("click", 1)):
                r = xdotool(p.display, *args)
                self.assertEqual(r.returncode, 0, r.stderr + p.log())
            self.assert_clicked(d, w, p)


class ByFakeInput(Forwarded):
    """The proxy does not see the server's XTEST in its list: it offers XTEST
    itself and fakes key and button input on its own connection to the
    server through the remote-control library. Every test of the forwarded
    mode holds here too; these add what only this mode does."""

    def proxy(self, settings=(), **kw):
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": HIDE_XTEST,
               # The preload comes before the sanitizer runtime.
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        return self.start_proxy(["logTypes", "steps", *settings], env=env, **kw)

    def test_version_and_codes(self):
        with self.session() as (p, d):
            code, text = xdpyinfo(p.display, "-queryExtensions")
            self.assertEqual(code, 0, text)
            code, direct = xdpyinfo(self.xvfb.display, "-queryExtensions")
            listed = offered(text)
            ours = listed["XTEST"]
            # A free opcode of the proxy's: no other extension it offers has
            # it (the server's own XTEST is hidden from the proxy, so that
            # opcode may be the one it finds free).
            self.assertNotIn(ours[0], [codes[0] for name, codes in listed.items() if name != "XTEST"])
            self.assertGreaterEqual(ours[0], 128)
            self.assert_versions_as_xvfb(d)

    def test_buttons_and_types_the_library_cannot_fake(self):
        with self.session() as (p, d):
            buttons = len(d.get_pointer_mapping())
            for button in (0, buttons + 1):
                for event in (X.ButtonPress, X.ButtonRelease):
                    with self.subTest(button=button, event=event):
                        self.assertEqual(errors_of(d, lambda: d.xtest_fake_input(event, button)),
                                         [(X.BadValue, button)])
            # A type XTEST does not know never reaches a server that lacks
            # XTEST; nor does GrabControl.
            self.assertEqual(errors_of(d, lambda: d.xtest_grab_control(True)), [])
            raw = RawClient(p.number)
            try:
                _, major = raw.query_extension("XTEST")
                raw.request(struct.pack("<BBHBB30x", major, 2, 9, X.EnterNotify, 0))
                refusal = raw.read(32)
                self.assertEqual((refusal[0], refusal[1], struct.unpack("<I", refusal[4:8])[0]),
                                 (0, X.BadValue, X.EnterNotify))
            finally:
                raw.close()

    # The library fakes no device events: refused as any type it does not
    # know, and the pointer stays.
    def expected_device_motion_errors(self, first_event):
        return [(X.BadValue, first_event + 5)]

    def assert_device_motion(self, p, expected):
        self.assertEqual(real_location(self.xvfb.display), (0, 300, 200), p.log())

    def test_compare_cursor_answers_as_xvfb(self):
        # From the proxy's own window tree: as Xvfb answers, but that a
        # window without a cursor of its own has None, not its parent's.
        with self.session() as (p, d):
            expected = [int(c == X.NONE) if not own and c != xtest.CurrentCursor else same
                        for same, c, own in self.compare_cursor_answers(self.direct)]
            answers = [same for same, _, _ in self.compare_cursor_answers(d)]
            self.assertEqual(answers, expected, p.log())
            self.assertIn(0, answers)
            self.assertIn(1, answers)
            window = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
            with self.assertRaises(error.BadCursor) as refused:
                window.xtest_compare_cursor(window.id)
            self.assertEqual(refused.exception.resource_id.id, window.id)
            with self.assertRaises(error.BadWindow) as refused:
                d.create_resource_object("window", window.id + 1).xtest_compare_cursor(X.NONE)
            self.assertEqual(refused.exception.resource_id.id, window.id + 1)


if __name__ == "__main__":
    harness.main()
