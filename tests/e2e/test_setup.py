"""The connection set-up through the proxy: what real clients see of the
meta display, and set-up messages of either byte order."""

import os
import re
import socket
import struct
import subprocess
import tempfile
import time

import harness

import Xlib.X
import Xlib.display
import Xlib.error
import Xlib.protocol.request


def raw_setup(number, order=b"l", version=(11, 0)):
    """Sends a set-up message on the path socket; returns the whole answer."""
    fmt = "<" if order == b"l" else ">"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(f"/tmp/.X11-unix/X{number}")
    s.sendall(order + b"\0" + struct.pack(fmt + "HHHH", *version, 0, 0) + b"\0\0")
    data = b""
    while len(data) < 8 or len(data) < 8 + 4 * struct.unpack(fmt + "H", data[6:8])[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return s, data


def parse_reply(data, fmt):
    """The fields of a Success set-up reply, read in the given byte order."""
    u16 = lambda at: struct.unpack(fmt + "H", data[at:at + 2])[0]
    u32 = lambda at: struct.unpack(fmt + "I", data[at:at + 4])[0]
    reply = {"status": data[0], "version": (u16(2), u16(4)), "release": u32(8),
             "base": u32(12), "mask": u32(16), "max_request": u16(26),
             "vendor": data[40:40 + u16(24)].decode(), "screens": []}
    at = 40 + ((u16(24) + 3) & ~3) + 8 * data[29]
    for _ in range(data[28]):
        screen = {"root": u32(at), "width": u16(at + 20), "height": u16(at + 22),
                  "root_visual": u32(at + 32), "depths": []}
        depths = data[at + 39]
        at += 40
        for _ in range(depths):
            depth, count = data[at], u16(at + 2)
            at += 8
            visuals = [u32(at + 24 * i) for i in range(count)]
            at += 24 * count
            screen["depths"].append((depth, visuals))
        reply["screens"].append(screen)
    reply["end"] = at
    return reply


class Setup(harness.ProxyTestCase):

    def test_xlib_sees_one_meta_screen_with_the_proxys_vendor(self):
        p = self.start_proxy()
        d = Xlib.display.Display(p.display)
        try:
            self.assertEqual(d.screen_count(), 1)
            screen = d.screen()
            self.assertEqual((screen.width_in_pixels, screen.height_in_pixels), (2048, 768))
            self.assertEqual(d.get_display_name(), p.display)
            self.assertEqual(d.display.info.vendor, "Vorlane Zelvo")
            self.assertEqual(d.display.info.release_number, 81)
            self.assertEqual(d.display.info.max_request_length, 65535)
            self.assertNotEqual(screen.root.id, 0)
            self.assertNotEqual(screen.default_colormap.id, 0)
            self.assertEqual(screen.root_depth, 24)
            depths = [depth.depth for depth in screen.allowed_depths]
            self.assertEqual(depths[0], 1)
            self.assertIn(24, depths)
            visuals = [v.visual_id for depth in screen.allowed_depths for v in depth.visuals]
            self.assertIn(screen.root_visual, visuals)
            formats = {(f.depth, f.bits_per_pixel) for f in d.display.info.pixmap_formats}
            self.assertIn((1, 1), formats)
            self.assertIn((24, 32), formats)
            # The id range is the client's own, below the top three bits.
            base, mask = d.display.info.resource_id_base, d.display.info.resource_id_mask
            self.assertEqual(base & mask, 0)
            self.assertEqual((base | mask) & 0xe0000000, 0)
            self.assertNotEqual(base, 0)
            # The extension queries answer what the proxy offers.
            offered = d.list_extensions()
            self.assertIn("BIG-REQUESTS", offered)
            self.assertTrue(d.query_extension("BIG-REQUESTS").present)
            self.assertIsNone(d.query_extension("NO-SUCH-EXTENSION"))
            self.assertEqual(len(d.get_keyboard_mapping(8, 10)), 10)
            errors = []
            gc = screen.root.create_gc(foreground=screen.black_pixel, onerror=errors.append)
            gc.free(onerror=errors.append)
            # The reply comes after any error of the requests before it.
            focus = d.get_input_focus()
            self.assertIn(focus.focus, (Xlib.X.PointerRoot, Xlib.X.NONE))
            self.assertEqual(errors, [])
        finally:
            d.close()

    def test_vendor_and_release_of_the_server_when_asked(self):
        direct = Xlib.display.Display(self.xvfb.display)
        vendor, release = direct.display.info.vendor, direct.display.info.release_number
        direct.close()
        p = self.start_proxy(["vendorString", "same", "vendorReleaseNumber", "same"])
        d = Xlib.display.Display(p.display)
        try:
            self.assertEqual(d.display.info.vendor, vendor)
            self.assertEqual(d.display.info.release_number, release)
        finally:
            d.close()

    def test_both_byte_orders_get_the_same_reply_in_their_own_order(self):
        p = self.start_proxy()
        lsb, data_l = raw_setup(p.number, b"l")
        msb, data_b = raw_setup(p.number, b"B")
        try:
            a, b = parse_reply(data_l, "<"), parse_reply(data_b, ">")
            self.assertEqual(a["status"], 1)
            self.assertEqual(a["end"], len(data_l))
            self.assertEqual(b["end"], len(data_b))
            self.assertEqual(len(data_l), len(data_b))
            self.assertEqual(a["version"], (11, 0))
            self.assertEqual(a["vendor"], "Vorlane Zelvo")
            # Only the id base differs: each client has its own.
            a.pop("base"), b.pop("base")
            self.assertEqual(a, b)
            screen = b["screens"][0]
            self.assertEqual((screen["width"], screen["height"]), (2048, 768))
            self.assertEqual(screen["depths"][0][0], 1)
        finally:
            lsb.close()
            msb.close()

    def test_protocol_11_1_is_refused(self):
        p = self.start_proxy()
        s, data = raw_setup(p.number, b"B", (11, 1))
        s.close()
        self.assertEqual(data[0], 0)
        self.assertEqual(data[8:8 + data[1]], b"X protocol version mismatch")
        self.assertEqual(struct.unpack(">H", data[2:4])[0], 11)


def xdpyinfo(display):
    return subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True,
                          timeout=60)


def header(text):
    """The header lines of xdpyinfo's output, by their names."""
    fields = {}
    for line in text.split("\nscreen #0:")[0].splitlines():
        m = re.match(r"([a-z][a-z ,]+):\s+(.*)", line)
        if m:
            fields[m.group(1)] = m.group(2).strip()
    return fields


class EarlyRequests(harness.ProxyTestCase):

    def test_requests_sent_with_the_setup_message_come_after_its_reply(self):
        p = self.start_proxy()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(20)
        s.connect(f"/tmp/.X11-unix/X{p.number}")
        # The set-up message, an invalid request and GetInputFocus in one write.
        s.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\0\0" +
                  struct.pack("<BBH", 0, 0, 1) + struct.pack("<BBH", 43, 0, 1))

        def read(n):
            data = b""
            while len(data) < n:
                chunk = s.recv(n - len(data))
                self.assertTrue(chunk, "connection closed")
                data += chunk
            return data

        head = read(8)
        self.assertEqual(head[0], 1)
        read(4 * struct.unpack("<H", head[6:8])[0])
        error = read(32)
        self.assertEqual((error[0], error[1], struct.unpack("<H", error[2:4])[0]), (0, 1, 1))
        reply = read(32)
        self.assertEqual((reply[0], struct.unpack("<H", reply[2:4])[0]), (1, 2))
        s.close()

    def test_a_client_that_never_reads_cannot_grow_the_proxy(self):
        p = self.start_proxy()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(f"/tmp/.X11-unix/X{p.number}")
        s.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\0\0")
        time.sleep(0.5)
        rss = lambda: int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{p.process.pid}/status").read())[1])
        before = rss()
        # Invalid requests answer 4 bytes with 32: without a bound on the
        # client's own output the proxy would keep 8 times what it reads.
        s.setblocking(False)
        chunk = struct.pack("<BBH", 0, 0, 1) * 16384
        sent, deadline = 0, time.time() + 10
        while sent < 8 << 20 and time.time() < deadline:
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                time.sleep(0.01)
        time.sleep(0.5)
        self.assertLess(sent, 8 << 20, "the proxy kept reading a client that never reads")
        self.assertLess(rss() - before, 16 * 1024, f"sent {sent} bytes")
        s.close()


class Xdpyinfo(harness.ProxyTestCase):

    def test_runs_to_its_end_and_differs_from_the_server_only_where_configured(self):
        p = self.start_proxy()
        r = xdpyinfo(p.display)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("X Error", r.stderr)
        ours, theirs = header(r.stdout), header(xdpyinfo(f"{self.xvfb.display}.0").stdout)
        self.assertEqual(ours["vendor string"], "Vorlane Zelvo")
        self.assertEqual(ours["vendor release number"], "81")
        self.assertEqual(ours["number of screens"], "1")
        self.assertIn("2048x768 pixels", r.stdout)
        self.assertIn("number of visuals:", r.stdout)
        # What no setting changes is the server's.
        for name in ("version number", "motion buffer size", "bitmap unit, bit order, padding",
                     "image byte order", "keycode range", "supported pixmap formats"):
            self.assertEqual(ours.get(name), theirs.get(name), name)
        self.assertEqual(r.stdout.count("depth 24, bits_per_pixel 32"), 1)


class ServerRefusal(harness.ProxyTestCase):
    """Xvfb under -auth with a cookie the proxy does not have."""

    @classmethod
    def setUpClass(cls):
        cls.authfile = tempfile.NamedTemporaryFile(delete=False)
        cls.authfile.close()
        subprocess.run(["xauth", "-f", cls.authfile.name, "add", ":999", ".",
                        "0123456789abcdef0123456789abcdef"], check=True, capture_output=True)
        cls.xvfb = harness.Xvfb(screens=cls.screens, extra=("-auth", cls.authfile.name))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        os.unlink(cls.authfile.name)

    def test_refused_client_gets_the_servers_reason_and_the_proxy_stays(self):
        # The proxy itself reads the cookie for its master display; with no
        # server credentials of its own, a client's (none here) are passed on.
        env = {"XAUTHORITY": self.authfile.name}
        subprocess.run(["xauth", "-f", self.authfile.name, "add", self.xvfb.display, ".",
                        "0123456789abcdef0123456789abcdef"], check=True, capture_output=True)
        p = self.start_proxy(["serverAuthorization", "none"], env=env)
        for _ in range(2):
            s, data = raw_setup(p.number)
            s.close()
            self.assertEqual(data[0], 0, data)  # Failed, with the server's own reason
            reason = data[8:8 + data[1]].decode()
            self.assertNotEqual(reason, "Maximum number of clients reached")
            self.assertIn("uthoriz", reason)
        time.sleep(0.3)
        self.assertIsNone(p.process.poll())
        self.assertNotIn("End of last", p.log())
        self.assertIn("on display X server", p.log())


class ConnectionsMadeAhead(harness.ProxyTestCase):
    """The proxy keeps server connections set up ahead of its clients: the
    real server counts them among its clients while a run lasts, a client
    takes one as its own, and none is left over the reset."""

    def test_the_server_sees_them_only_while_a_run_lasts(self):
        p = self.start_proxy(["logTypes", "steps"])
        direct = Xlib.display.Display(self.xvfb.display)
        self.addCleanup(direct.close)

        def clients():
            return len(direct.res_query_clients().clients)

        def settled():
            """The server's client count once it holds still for a while."""
            last, since = clients(), time.time()
            deadline = time.time() + 10
            while time.time() < deadline and time.time() - since < 0.5:
                time.sleep(0.05)
                now = clients()
                if now != last:
                    last, since = now, time.time()
            return last

        idle = settled()
        c = Xlib.display.Display(p.display)
        window = c.screen().root.create_window(0, 0, 20, 20, 0, c.screen().root_depth)
        window.map()
        c.sync()
        # One more client of the server: the one the client took was made
        # again behind it.
        self.assertEqual(settled(), idle + 1)
        c.close()
        self.assertTrue(p.wait_for_log("Sleeping 2 seconds..."), p.log())
        during = clients()
        # Once the reset has rebuilt the display they are made again.
        self.assertTrue(harness.wait_until(lambda: clients() == idle, timeout=20),
                        (clients(), idle))
        self.assertEqual(settled(), idle)
        self.assertLess(during, idle)
        self.assertIsNone(p.process.poll())


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class ManyClients(harness.ProxyTestCase):

    def test_500_clients_in_turn_leave_nothing_behind(self):
        # Freed memory is given back at once, not held in the sanitizer's
        # quarantine, so that the resident size tells what is kept.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=0"}
        p = self.start_proxy(["logTypes", "XClients"], env=env)
        pid = p.process.pid
        keeper, _ = raw_setup(p.number)  # held, so that no reset comes between
        def one():
            s, data = raw_setup(p.number)
            self.assertEqual(data[0], 1)
            s.close()
        for _ in range(20):
            one()
        time.sleep(0.3)
        fds, rss = len(os.listdir(f"/proc/{pid}/fd")), resident_kb(pid)
        for _ in range(500):
            one()
        deadline = time.time() + 20
        while p.log().count(" stopped (") < 520 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(p.log().count(" stopped ("), 520)
        time.sleep(0.3)
        # Each client's server connection is a descriptor of the proxy too.
        self.assertEqual(len(os.listdir(f"/proc/{pid}/fd")), fds)
        # Room for the allocator's own caches, far below 500 clients' worth.
        self.assertLess(resident_kb(pid) - rss, 4096)
        keeper.close()


def window_errors(d, cases):
    """For each CreateWindow case of (class, depth, visual kind, with a
    colormap of the visual), the codes of the errors it gets and whether the
    window exists afterwards. Visuals are named by kind (the root's, or the
    first of a class and depth), since each server has its own ids."""
    s = d.screen()
    visuals = [(v, depth.depth) for depth in s.allowed_depths for v in depth.visuals]

    def visual_of(kind):
        if kind is None:
            return Xlib.X.CopyFromParent
        if kind == "root":
            return s.root_visual
        return next(v.visual_id for v, depth in visuals if (v.visual_class, depth) == kind)

    results = []
    for window_class, depth, kind, own_colormap in cases:
        errors = []
        visual = visual_of(kind)
        attrs = {}
        if own_colormap:
            attrs = {"colormap": s.root.create_colormap(visual, Xlib.X.AllocNone),
                     "border_pixel": 0}
        w = s.root.create_window(10, 10, 20, 20, 0, depth, window_class, visual,
                                 onerror=lambda e, r: errors.append(e), **attrs)
        harness.sync(d)
        exists = True
        try:
            w.get_geometry()
        except Xlib.error.BadDrawable:
            exists = False
        results.append(([e.code for e in errors], exists))
        if exists:
            w.destroy()
    return results


class DepthsAsOneServer(harness.WideProxyTestCase):
    """The depths of the set-up reply and the depth and visual pairs that
    CreateWindow takes, against a 2048x768 Xvfb."""

    def test_every_depth_pixmaps_take_is_listed_and_windows_match_their_visuals(self):
        p = self.start_proxy()
        through = Xlib.display.Display(p.display)
        direct = Xlib.display.Display(self.wide.display)
        try:
            for d in (through, direct):
                d.set_error_handler(lambda e, r: None)
            listed = [sorted(depth.depth for depth in d.screen().allowed_depths)
                      for d in (through, direct)]
            self.assertEqual(listed[0], listed[1])
            formats = sorted(f.depth for f in through.display.info.pixmap_formats)
            self.assertEqual(listed[0], formats)
            # The depths CreatePixmap takes are the listed ones, on either.
            for d, depths in zip((through, direct), listed):
                taken = []
                for depth in range(1, 33):
                    errors = []
                    pid = d.display.allocate_resource_id()
                    Xlib.protocol.request.CreatePixmap(
                        display=d.display, onerror=lambda e, r: errors.append(e), depth=depth,
                        pid=pid, drawable=d.screen().root, width=4, height=4)
                    harness.sync(d)
                    if not errors:
                        taken.append(depth)
                        d.create_resource_object("pixmap", pid).free()
                self.assertEqual(taken, depths)
            true24, true32 = (Xlib.X.TrueColor, 24), (Xlib.X.TrueColor, 32)
            cases = [
                (Xlib.X.InputOutput, 24, "root", False),
                (Xlib.X.InputOutput, 0, None, False),
                (Xlib.X.InputOutput, 1, None, False),
                (Xlib.X.InputOutput, 1, "root", False),
                (Xlib.X.InputOutput, 8, None, False),
                (Xlib.X.InputOutput, 16, None, False),
                (Xlib.X.InputOutput, 32, None, False),
                (Xlib.X.InputOutput, 24, true32, True),
                (Xlib.X.InputOutput, 0, true32, True),
                (Xlib.X.InputOutput, 32, true32, True),
                (Xlib.X.InputOutput, 32, true24, True),
                (Xlib.X.CopyFromParent, 1, None, False),
                (Xlib.X.InputOnly, 0, None, False),
                (Xlib.X.InputOnly, 0, true32, False),
                (Xlib.X.InputOnly, 1, None, False),
            ]
            got = [window_errors(d, cases) for d in (through, direct)]
            for case, a, b in zip(cases, *got):
                self.assertEqual(a, b, case)
        finally:
            through.close()
            direct.close()


if __name__ == "__main__":
    harness.main()
