"""XInputExtension through the proxy on a two-screen Xvfb, against the same
clients on Xvfb directly: the tools' views of the devices, a GTK program,
device events across the seam, device grabs and focus that their client
leaves, and a raw client of either byte order request by request. Clients
run on Xvfb directly see XInput 2 hidden and version 1.5 at most, as the
proxy offers it (libhide_xinput2.so)."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness

HIDE_XINPUT2 = os.path.join(harness.BUILD, "tests", "libhide_xinput2.so")
# Xvfb's devices: the XTEST pointer and keyboard that fake input comes
# from, and its own mouse and keyboard.
XTEST_POINTER, XTEST_KEYBOARD, MOUSE, KEYBOARD = 4, 5, 6, 7
SEAM = 1024
KEEP = ["extensions", "+XKEYBOARD"]  # xdotool asks for XKEYBOARD first

# Minor opcodes.
GET_EXTENSION_VERSION, LIST_INPUT_DEVICES, OPEN_DEVICE = 1, 2, 3
SELECT_EXTENSION_EVENT, GET_SELECTED_EXTENSION_EVENTS = 6, 7
CHANGE_DONT_PROPAGATE, GET_DONT_PROPAGATE, GET_DEVICE_MOTION_EVENTS = 8, 9, 10
GRAB_DEVICE, UNGRAB_DEVICE, GRAB_DEVICE_BUTTON = 13, 14, 17
GET_DEVICE_FOCUS, SET_DEVICE_FOCUS = 20, 21
GET_FEEDBACK_CONTROL, CHANGE_FEEDBACK_CONTROL = 22, 23
QUERY_DEVICE_STATE, SEND_EXTENSION_EVENT = 30, 31
CHANGE_DEVICE_PROPERTY, GET_DEVICE_PROPERTY = 37, 39
XI_WARP_POINTER, XI_QUERY_VERSION, XI_GRAB_DEVICE = 41, 47, 51
# Event offsets from the first event and the classes of OpenDevice.
KEY_CLASS, BUTTON_CLASS, VALUATOR_CLASS, FOCUS_CLASS, OTHER_CLASS = 0, 1, 2, 5, 6
DEVICE_KEY_PRESS, DEVICE_BUTTON_PRESS, DEVICE_BUTTON_RELEASE, DEVICE_MOTION = 1, 3, 4, 5
DEVICE_FOCUS_IN, DEVICE_PROPERTY_NOTIFY = 6, 16
PROPERTY_NOTIFY_IN_OTHER_CLASS = 6  # its place among the other class's events
BAD_LENGTH, BAD_VALUE, BAD_WINDOW, BAD_REQUEST = 16, 2, 3, 1


class InputClient:
    """A raw client of either byte order: XInput requests packed in its
    order, their replies and errors, and the events that came meanwhile."""

    def __init__(self, number, big_endian=False):
        self.order = ">" if big_endian else "<"
        self.sock, setup = harness.raw_x11_connect(number, big_endian)
        self.base = self.unpack("I", setup[4:8])[0]
        vendor = self.unpack("H", setup[16:18])[0]
        screens, formats = setup[20], setup[21]
        at = 32 + (vendor + 3) // 4 * 4 + 8 * formats
        self.roots = []
        for _ in range(screens):
            self.roots.append(self.unpack("I", setup[at:at + 4])[0])
            depths = setup[at + 39]
            at += 40
            for _ in range(depths):
                at += 8 + 24 * self.unpack("H", setup[at + 2:at + 4])[0]
        self.root = self.roots[0]
        self.sequence = 0
        self.events = []
        self.next_id = 1
        self.major, self.first_event, self.first_error = self.query_extension("XInputExtension")

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def unpack(self, fmt, data):
        return struct.unpack(self.order + fmt, data)

    def send(self, data):
        self.sock.sendall(data)
        self.sequence += 1
        return self.sequence

    def unit(self, timeout=20):
        unit = harness.recv_exactly(self.sock, 32, timeout)
        if unit[0] in (1, 35):
            unit += harness.recv_exactly(self.sock, 4 * self.unpack("I", unit[4:8])[0], timeout)
        return unit

    def answer(self, sequence):
        """The reply or error of a request; events before it are kept."""
        while True:
            unit = self.unit()
            if unit[0] in (0, 1) and self.unpack("H", unit[2:4])[0] == sequence & 0xFFFF:
                return unit
            if unit[0] > 1:
                self.events.append(unit)

    def sync(self):
        return self.answer(self.send(self.pack("BBH", 43, 0, 1)))  # GetInputFocus

    def errors(self, data):
        """(code, bad value) of the errors the requests in data got."""
        self.sock.sendall(data)
        at = 0
        while at < len(data):
            self.sequence += 1
            at += 4 * self.unpack("H", data[at + 2:at + 4])[0] or len(data)
        caught = []
        sequence = self.send(self.pack("BBH", 43, 0, 1))
        while True:
            unit = self.unit()
            if unit[0] == 0:
                caught.append((unit[1], self.unpack("I", unit[4:8])[0]))
            elif unit[0] == 1 and self.unpack("H", unit[2:4])[0] == sequence & 0xFFFF:
                return caught
            elif unit[0] > 1:
                self.events.append(unit)

    def query_extension(self, name):
        n = name.encode() + b"\0" * (-len(name) % 4)
        r = self.answer(self.send(self.pack("BBHH2x", 98, 0, 2 + len(n) // 4, len(name)) + n))
        return r[9], r[10], r[11]

    def xi(self, minor, body=b""):
        """An XInput request's bytes."""
        return self.pack("BBH", self.major, minor, 1 + len(body) // 4) + body

    def request(self, minor, body=b""):
        return self.answer(self.send(self.xi(minor, body)))

    def new_id(self):
        self.next_id += 1
        return self.base | self.next_id

    def window(self, x, y, width, height):
        """A mapped override-redirect window on the root."""
        w = self.new_id()
        self.send(self.pack("BBHIIhhHHHHII", 1, 0, 9, w, self.root, x, y, width, height, 0, 1, 0,
                            0x200) + self.pack("I", 1))
        self.send(self.pack("BBHI", 8, 0, 2, w))  # MapWindow
        self.sync()
        return w

    def open_device(self, device):
        """{class: event type base} of an opened device."""
        r = self.request(OPEN_DEVICE, self.pack("B3x", device))
        assert r[0] == 1, f"OpenDevice {device}: error {r[1]}"
        return {r[32 + 2 * i]: r[33 + 2 * i] for i in range(r[8])}

    def select(self, window, classes):
        body = self.pack("IHH", window, len(classes), 0) + b"".join(self.pack("I", c) for c in classes)
        return self.errors(self.xi(SELECT_EXTENSION_EVENT, body))

    def close(self):
        self.sock.close()


def device_classes(client, device, wanted):
    """Event classes of a device for (class, offset from its base) pairs."""
    bases = client.open_device(device)
    return [device << 8 | (bases[c] + offset) for c, offset in wanted]


# The unused bytes of each feedback class's state, which servers leave as
# they find them: (first, end) within the record.
FEEDBACK_PADS = {0: (19, 20), 1: (4, 6), 5: (5, 8)}


def without_feedback_pads(client, reply):
    """A GetFeedbackControl reply with its states' unused bytes zeroed."""
    data = bytearray(reply)
    at = 32
    for _ in range(client.unpack("H", reply[8:10])[0]):
        kind, length = data[at], client.unpack("H", bytes(data[at + 2:at + 4]))[0]
        first, end = FEEDBACK_PADS.get(kind, (0, 0))
        data[at + first:at + end] = bytes(end - first)
        at += max(length, 4)
    return bytes(data)


def direct_env():
    return dict(os.environ, LD_PRELOAD=HIDE_XINPUT2)


def run(args, display, env=None):
    r = subprocess.run(args, env={**(env or os.environ), "DISPLAY": display}, capture_output=True,
                       text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


class Tools(harness.ProxyTestCase):
    """What xdpyinfo and xinput print through the proxy is what they print
    on Xvfb directly with XInput offered at 1.5."""

    def test_xdpyinfo_shows_the_version_and_the_servers_devices(self):
        p = self.start_proxy()
        section = lambda text: text[text.index("XInputExtension version"):]
        code, through = run(["xdpyinfo", "-ext", "XInputExtension"], p.display)
        self.assertEqual(code, 0, through)
        code, direct = run(["xdpyinfo", "-ext", "XInputExtension"], self.xvfb.display, direct_env())
        self.assertEqual(code, 0, direct)
        self.assertIn("XInputExtension version 1.5 ", through)
        self.assertEqual(section(through), section(direct))
        self.assertIn('"Xvfb mouse"\t[XExtensionPointer]', through)

    def test_xinput_lists_devices_and_properties_as_on_xvfb(self):
        p = self.start_proxy()
        for args in (["list"], ["list", "--long"], ["list", "--id-only"],
                     *[["list-props", str(d)] for d in (XTEST_POINTER, XTEST_KEYBOARD, MOUSE, KEYBOARD)]):
            with self.subTest(args=args):
                code, through = run(["xinput", *args], p.display)
                expected = run(["xinput", *args], self.xvfb.display, direct_env())
                self.assertEqual((code, through), expected, p.log()[-2000:])
                self.assertEqual(code, 0, through)

    def test_xinput_changes_a_property_on_the_server(self):
        p = self.start_proxy()
        prop = "Device Accel Constant Deceleration"
        try:
            code, text = run(["xinput", "set-prop", str(MOUSE), prop, "2.5"], p.display)
            self.assertEqual(code, 0, text)
            code, text = run(["xinput", "list-props", str(MOUSE)], self.xvfb.display, direct_env())
            self.assertRegex(text, prop + r" \(\d+\):\s+2.5")
        finally:
            run(["xinput", "set-prop", str(MOUSE), prop, "1.0"], self.xvfb.display, direct_env())


class XInput2(harness.ProxyTestCase):
    """XInput 2 is absent through the proxy, as on a server with 1.5."""

    def test_xinput2_requests_are_refused_by_name(self):
        p = self.start_proxy(["logTypes", "Xerrors"])
        c = InputClient(p.number)
        try:
            r = c.request(GET_EXTENSION_VERSION, c.pack("H2x", 15) + b"XInputExtension\0")
            self.assertEqual(c.unpack("HHB", r[8:13]), (1, 5, 1))
            for minor, body in ((XI_QUERY_VERSION, c.pack("HH", 2, 3)),
                                (XI_WARP_POINTER, c.pack("IIiiHHiiH2x", 0, c.root, 0, 0, 0, 0, 10, 10, 2)),
                                (XI_GRAB_DEVICE, c.pack("IIIHBBBxH", c.root, 0, 0, 2, 1, 1, 0, 0))):
                with self.subTest(minor=minor):
                    self.assertEqual(c.errors(c.xi(minor, body)), [(BAD_REQUEST, 0)])
            self.assertIn("InputXIWarpPointer", p.log())
        finally:
            c.close()

    @unittest.skipUnless(subprocess.run([sys.executable, "-c", "import gi; gi.require_version('Gtk', '3.0')"],
                                        capture_output=True).returncode == 0
                         or os.path.exists("/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib"),
                         "GTK 3 bindings not installed")
    def test_a_gtk_program_starts_and_takes_a_click_across_the_seam(self):
        p = self.start_proxy(KEEP)
        program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk_button.py")
        env = dict(os.environ, DISPLAY=p.display, GDK_BACKEND="x11", NO_AT_BRIDGE="1")
        gtk = subprocess.Popen(["/usr/bin/python3", program, str(SEAM - 80), "300"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(gtk.stdout.readline().strip(), "mapped", p.log()[-2000:])
            # The button's right half lies on the second head.
            harness.xdotool(p.display, "mousemove", SEAM + 60, 340, "click", 1)
            self.assertEqual(gtk.stdout.readline().strip(), "clicked", p.log()[-2000:])
        finally:
            gtk.kill()
            _, err = gtk.communicate()
        self.assertNotIn("Gdk-WARNING", err)


class DeviceEvents(harness.WideProxyTestCase):
    """A client selecting XInput 1 events of the XTEST devices on a window
    across the seam gets, for xdotool's clicks and key on either head, what
    the same client gets on the wide Xvfb directly."""

    def scene(self, number, display):
        c = InputClient(number)
        try:
            w = c.window(SEAM - 200, 200, 400, 200)
            classes = device_classes(c, XTEST_POINTER, [(BUTTON_CLASS, 0), (BUTTON_CLASS, 1),
                                                        (VALUATOR_CLASS, 0)])
            classes += device_classes(c, XTEST_KEYBOARD, [(KEY_CLASS, 0)])
            self.assertEqual(c.select(w, classes), [])
            after = c.sequence
            harness.xdotool(display, "mousemove", SEAM - 100, 300)
            harness.xdotool(display, "click", 1)
            harness.xdotool(display, "mousemove", SEAM + 100, 350)
            harness.xdotool(display, "click", 3)
            harness.xdotool(display, "key", "a")
            harness.wait_until(lambda: c.sync() and sum(
                (e[0] & 0x7f) - c.first_event == DEVICE_KEY_PRESS for e in c.events) > 0, timeout=10)
            got = []
            for e in c.events:
                offset = (e[0] & 0x7f) - c.first_event
                if offset not in (DEVICE_KEY_PRESS, DEVICE_BUTTON_PRESS, DEVICE_BUTTON_RELEASE, DEVICE_MOTION):
                    continue
                detail, sequence, time_, root, window, child, rx, ry, ex, ey, state, same, device = \
                    c.unpack("BHIIIIhhhhHBB", e[1:32])
                self.assertEqual((root, window), (c.root, w))
                self.assertGreater(time_, 0)
                self.assertLessEqual(sequence, c.sequence & 0xFFFF)
                self.assertGreaterEqual(sequence, after)
                got.append((offset, detail, rx, ry, ex, ey, state, same, device & 0x7f, child))
            return got
        finally:
            c.close()

    def test_device_events_on_either_head(self):
        p = self.start_proxy(KEEP)
        harness.xdotool(self.wide.display, "mousemove", 10, 10)
        through = self.scene(p.number, p.display)
        direct = self.scene(self.wide.number, self.wide.display)
        # The proxy moves the pointer itself, in steps of its own: its
        # motions differ; keys and buttons are the same events.
        motionless = lambda events: [e for e in events if e[0] != DEVICE_MOTION]
        self.assertEqual(motionless(through), motionless(direct), p.log()[-3000:])
        kinds = {e[0] for e in motionless(through)}
        self.assertEqual(kinds, {DEVICE_KEY_PRESS, DEVICE_BUTTON_PRESS, DEVICE_BUTTON_RELEASE})
        presses = [(e[2], e[3], e[4], e[5]) for e in through if e[0] == DEVICE_BUTTON_PRESS]
        self.assertEqual(presses, [(SEAM - 100, 300, 100, 100), (SEAM + 100, 350, 300, 150)])
        # A motion on the second head in the meta screen's coordinates.
        motions = [e for e in through if e[0] == DEVICE_MOTION]
        self.assertTrue(any(rx > SEAM and rx - ex == SEAM - 200 and ry - ey == 200
                            for _, _, rx, ry, ex, ey, *_ in motions), motions)


class OncePerDevice(harness.ProxyTestCase):
    """Focus and property events carry the client's window and the server's
    time; a property change reaches a client that selected it on its root
    once, though every head's root has the selection."""

    def events_of(self, number, display, run_on):
        c = InputClient(number)
        try:
            w = c.window(100, 100, 50, 50)
            focus = device_classes(c, KEYBOARD, [(FOCUS_CLASS, 0)])
            self.assertEqual(c.select(w, focus), [])
            prop = device_classes(c, MOUSE, [(OTHER_CLASS, PROPERTY_NOTIFY_IN_OTHER_CLASS)])
            self.assertEqual(c.select(c.root, prop), [])
            self.assertEqual(c.errors(c.xi(SET_DEVICE_FOCUS, c.pack("IIBB2x", w, 0, 2, KEYBOARD))), [])
            code, text = run(["xinput", "set-prop", str(MOUSE), "Device Accel Constant Deceleration", "1.5"],
                             run_on, direct_env())
            self.assertEqual(code, 0, text)
            harness.wait_until(lambda: c.sync() and any(
                (e[0] & 0x7f) - c.first_event == DEVICE_PROPERTY_NOTIFY for e in c.events), timeout=5)
            c.sync()
            got = []
            for e in c.events:
                offset = (e[0] & 0x7f) - c.first_event
                if offset == DEVICE_FOCUS_IN:
                    time_, window, mode, device = c.unpack("IIBB", e[4:14])
                    self.assertGreater(time_, 0)
                    got.append(("focus", window == w, e[1], mode, device))
                elif offset == DEVICE_PROPERTY_NOTIFY:
                    time_, atom = c.unpack("II", e[4:12])
                    self.assertGreater(time_, 0)
                    got.append(("property", e[1], e[31]))
            return got
        finally:
            c.close()
            run(["xinput", "set-prop", str(MOUSE), "Device Accel Constant Deceleration", "1.0"], self.xvfb.display,
                direct_env())

    def test_focus_and_property_events(self):
        p = self.start_proxy()
        through = self.events_of(p.number, p.display, p.display)
        direct = self.events_of(self.xvfb.number, self.xvfb.display, self.xvfb.display)
        self.assertEqual(through, direct, p.log()[-2000:])
        self.assertIn(("property", 0, MOUSE), through)
        self.assertEqual([e for e in through if e[0] == "property"], [("property", 0, MOUSE)])
        self.assertTrue(any(e[0] == "focus" and e[1] for e in through), through)


class Leaving(harness.ProxyTestCase):
    """Device grabs, passive device grabs, the device focus and device event
    selections of a client are gone from the real server when it goes."""

    def grab_everything(self, c, w):
        self.assertEqual(c.open_device(MOUSE)[BUTTON_CLASS] > 0, True)
        c.open_device(KEYBOARD)
        r = c.request(GRAB_DEVICE, c.pack("IIHBBBB2x", w, 0, 0, 1, 1, 0, MOUSE))
        self.assertEqual((r[0], r[8]), (1, 0))  # GrabSuccess
        self.assertEqual(c.errors(c.xi(GRAB_DEVICE_BUTTON, c.pack("IBBHHBBBB2x", w, KEYBOARD, 255, 0, 0x8000,
                                                                    1, 1, 1, 0))), [])
        self.assertEqual(c.errors(c.xi(SET_DEVICE_FOCUS, c.pack("IIBB2x", w, 0, 2, KEYBOARD))), [])
        r = c.request(GET_DEVICE_FOCUS, c.pack("B3x", KEYBOARD))
        self.assertEqual(c.unpack("I", r[8:12])[0], w)
        classes = device_classes(c, MOUSE, [(BUTTON_CLASS, 0)])
        self.assertEqual(c.select(w, classes), [])

    def assert_nothing_left(self, server_window):
        d = InputClient(self.xvfb.number)
        try:
            d.open_device(MOUSE)
            r = d.request(GRAB_DEVICE, d.pack("IIHBBBB2x", d.root, 0, 0, 1, 1, 0, MOUSE))
            self.assertEqual(r[8], 0, "the mouse is still grabbed")
            d.send(d.xi(UNGRAB_DEVICE, d.pack("IB3x", 0, MOUSE)))
            if server_window is None:
                # The focus went back to a root with its window.
                r = d.request(GET_DEVICE_FOCUS, d.pack("B3x", KEYBOARD))
                self.assertIn(d.unpack("I", r[8:12])[0], [0, 1, *d.roots])
            else:
                r = d.request(GET_SELECTED_EXTENSION_EVENTS, d.pack("I", server_window))
                if r[0] == 1:
                    self.assertEqual(d.unpack("HH", r[8:12]), (0, 0), "classes still selected")
                # No passive grab of another client stands in the way.
                self.assertEqual(d.errors(d.xi(GRAB_DEVICE_BUTTON, d.pack("IBBHHBBBB2x", server_window, KEYBOARD,
                                                                            255, 0, 0x8000, 1, 1, 1, 0))), [])
        finally:
            d.close()

    def test_a_client_that_goes(self):
        p = self.start_proxy()
        c = InputClient(p.number)
        w = c.window(SEAM - 100, 100, 200, 200)
        self.grab_everything(c, w)
        c.close()
        time.sleep(0.5)
        self.assert_nothing_left(None)

    def test_a_client_whose_windows_stay(self):
        p = self.start_proxy()
        c = InputClient(p.number)
        w = c.window(100, 100, 200, 200)
        self.grab_everything(c, w)
        c.send(c.pack("BBH", 112, 1, 1))  # SetCloseDownMode RetainPermanent
        c.sync()
        # The window's copy on the first head, as the server names it.
        probe = InputClient(self.xvfb.number)
        try:
            r = probe.answer(probe.send(probe.pack("BBHI", 15, 0, 2, probe.root)))  # QueryTree
            count = probe.unpack("H", r[16:18])[0]
            children = probe.unpack(f"{count}I", r[32:32 + 4 * count])
        finally:
            probe.close()
        c.close()
        time.sleep(0.5)
        # Every window of the root that stayed: the kept client's copy is
        # among them; none of them keeps a selection or a grab. The focus
        # stays on a window that stays, as on a server without the proxy.
        for window in children:
            self.assert_nothing_left(window)


class ByteOrders(harness.ProxyTestCase):
    """A raw client of the other byte order gets from the proxy what it gets
    from Xvfb directly, byte for byte (its own ids made comparable)."""

    def transcript(self, number, big_endian):
        c = InputClient(number, big_endian)
        try:
            w = c.window(SEAM - 50, 50, 100, 100)
            out = []

            def keep(unit):
                # The client's ids become their offset from its base.
                out.append(unit.replace(c.pack("I", w), c.pack("I", w - c.base)).replace(c.pack("I", c.root), b"ROOT"))
            keep(c.request(LIST_INPUT_DEVICES))
            classes = device_classes(c, MOUSE, [(BUTTON_CLASS, 0), (BUTTON_CLASS, 1)])
            self.assertEqual(c.errors(c.xi(CHANGE_DONT_PROPAGATE, c.pack("IHBB", w, 1, 0, 0) + c.pack("I", classes[0]))),
                             [])
            keep(c.request(GET_DONT_PROPAGATE, c.pack("I", w)))
            for device in (MOUSE, KEYBOARD, XTEST_POINTER):
                keep(without_feedback_pads(c, c.request(GET_FEEDBACK_CONTROL, c.pack("B3x", device))))
                keep(c.request(QUERY_DEVICE_STATE, c.pack("B3x", device)))
            keep(c.request(GET_DEVICE_MOTION_EVENTS, c.pack("IIB3x", 0, 0, XTEST_POINTER)))
            # The pointer feedback's acceleration, changed and read back.
            for accel in ((3, 2, 5), (2, 1, 4)):
                # The request names the feedback's class where its id would be.
                control = c.pack("IBB2x", 0x7, MOUSE, 1) + c.pack("BBHxxhhh", 1, 0, 12, *accel)
                keep(repr(c.errors(c.xi(CHANGE_FEEDBACK_CONTROL, control))).encode())
                keep(without_feedback_pads(c, c.request(GET_FEEDBACK_CONTROL, c.pack("B3x", MOUSE))))
            # A device button press sent to the window, which selected it.
            c.select(w, classes)
            event = c.pack("BBHIIIIhhhhHBB", c.first_event + DEVICE_BUTTON_PRESS, 2, 0, 1234, c.root, w, 0,
                           70, 80, 20, 30, 0x10, 1, MOUSE)
            self.assertEqual(c.errors(c.xi(SEND_EXTENSION_EVENT, c.pack("IBBHB3x", w, MOUSE, 0, 1, 1) + event
                                           + c.pack("I", classes[0]))), [])
            sent = [e for e in c.events if (e[0] & 0x7f) == c.first_event + DEVICE_BUTTON_PRESS]
            self.assertEqual(len(sent), 1)
            keep(sent[0])
            return out
        finally:
            c.close()

    def test_big_endian_client_as_on_xvfb(self):
        p = self.start_proxy()
        for big_endian in (True, False):
            with self.subTest(big_endian=big_endian):
                through = self.transcript(p.number, big_endian)
                direct = self.transcript(self.xvfb.number, big_endian)
                for i, (a, b) in enumerate(zip(through, direct)):
                    self.assertEqual(a.hex(), b.hex(), f"message {i}")
                self.assertEqual(len(through), len(direct))


class Hostile(harness.ProxyTestCase):
    """Counts and lengths that do not fit the request get the errors Xvfb
    gives them, and the proxy goes on."""

    def cases(self, c, w):
        return [
            # Three classes in a request of two.
            c.xi(SELECT_EXTENSION_EVENT, c.pack("IHH", w, 3, 0) + c.pack("II", 0, 0)),
            # Two events announced, one sent.
            c.xi(SEND_EXTENSION_EVENT, c.pack("IBBHB3x", w, MOUSE, 0, 0, 2) + bytes(32)),
            # A pointer feedback control cut short; one whose own length lies,
            # which servers do not read.
            c.xi(CHANGE_FEEDBACK_CONTROL, c.pack("IBB2x", 0x7, MOUSE, 1) + c.pack("BBHxxh", 1, 0, 12, 3)),
            c.xi(CHANGE_FEEDBACK_CONTROL, c.pack("IBB2x", 0x7, MOUSE, 1) + c.pack("BBHxxhhh", 1, 0, 400, 2, 1, 4)),
            # A property of format 7, and one whose items overrun it.
            c.xi(CHANGE_DEVICE_PROPERTY, c.pack("IIBBBxI", 1, 19, MOUSE, 7, 0, 1) + bytes(4)),
            c.xi(CHANGE_DEVICE_PROPERTY, c.pack("IIBBBxI", 1, 19, MOUSE, 32, 0, 0x40000001) + bytes(4)),
            # A window that does not exist.
            c.xi(SELECT_EXTENSION_EVENT, c.pack("IHH", c.base | 0x777, 0, 0)),
            # A device that does not exist, opened and named in a class.
            c.xi(OPEN_DEVICE, c.pack("B3x", 200)),
            c.xi(SELECT_EXTENSION_EVENT, c.pack("IHH", w, 1, 0) + c.pack("I", 200 << 8 | 70)),
        ]

    def test_malformed_requests_get_xvfbs_errors(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                got, expected = [], []
                for number, out in ((p.number, got), (self.xvfb.number, expected)):
                    c = InputClient(number, big_endian)
                    try:
                        w = c.window(0, 0, 10, 10)
                        for data in self.cases(c, w):
                            out.append([code for code, _ in c.errors(data)])
                    finally:
                        c.close()
                self.assertEqual(got, expected, p.log()[-2000:])
                self.assertEqual([bool(codes) for codes in got], [True, True, True, False, True, True, True, True,
                                                                  True], got)
                # XInput's own errors, at the server's codes.
                probe = InputClient(p.number)
                probe.close()
                self.assertEqual(got[-2:], [[probe.first_error], [probe.first_error + 4]])


if __name__ == "__main__":
    harness.main()
