"""DOUBLE-BUFFER through the proxy against the same clients on one wide
Xvfb: back buffers on windows across the seam drawn into and swapped with
every swap action, the visuals listed with the proxy's ids, a raw client
of either byte order, and the requests the server refuses."""

import ctypes
import re
import subprocess
import sys
import textwrap
import time

import harness
import rawclient

SEAM = 1024

# The test client: libX11 and libXext's Xdbe calls, the same on both
# displays. Four windows across the seam, one per swap action; each back
# buffer gets rectangles and an image, is swapped, is drawn into once more
# and swapped again, so that what each action leaves behind shows.
CLIENT = textwrap.dedent(r"""
    import ctypes, sys
    x = ctypes.CDLL("libX11.so.6")
    xe = ctypes.CDLL("libXext.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    d = x.XOpenDisplay(sys.argv[1].encode())
    assert d
    vp = ctypes.c_void_p
    ul = ctypes.c_ulong
    for f, a in [("XDefaultScreen", [vp]), ("XSync", [vp, ctypes.c_int])]:
        getattr(x, f).argtypes = a
    x.XRootWindow.restype = ul
    x.XRootWindow.argtypes = [vp, ctypes.c_int]
    x.XCreateSimpleWindow.restype = ul
    x.XCreateSimpleWindow.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_uint, ul, ul]
    x.XMapWindow.argtypes = [vp, ul]
    x.XCreateGC.restype = vp
    x.XCreateGC.argtypes = [vp, ul, ul, vp]
    x.XSetForeground.argtypes = [vp, vp, ul]
    x.XFillRectangle.argtypes = [vp, ul, vp, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    x.XGetImage.restype = vp
    x.XGetImage.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ul, ctypes.c_int]
    x.XPutImage.argtypes = [vp, ul, vp, vp, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint]
    xe.XdbeQueryExtension.argtypes = [vp, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    xe.XdbeAllocateBackBufferName.restype = ul
    xe.XdbeAllocateBackBufferName.argtypes = [vp, ul, ctypes.c_ubyte]
    class SwapInfo(ctypes.Structure):
        _fields_ = [("window", ul), ("action", ctypes.c_ubyte)]
    xe.XdbeSwapBuffers.argtypes = [vp, ctypes.POINTER(SwapInfo), ctypes.c_int]
    xe.XdbeGetBackBufferAttributes.restype = ctypes.POINTER(ul)
    xe.XdbeGetBackBufferAttributes.argtypes = [vp, ul]
    major, minor = ctypes.c_int(), ctypes.c_int()
    assert xe.XdbeQueryExtension(d, ctypes.byref(major), ctypes.byref(minor))
    root = x.XRootWindow(d, x.XDefaultScreen(d))
    seam = int(sys.argv[2])
    windows = []
    for action in range(4):
        w = x.XCreateSimpleWindow(d, root, seam - 150, 40 + 170 * action, 300, 150, 2, 0x112233,
                                  0x446688 + action * 0x10)
        x.XMapWindow(d, w)
        windows.append(w)
    x.XSync(d, 0)
    gc = x.XCreateGC(d, root, 0, None)
    # An image made from a pattern in a pixmap, put into each back buffer.
    x.XCreatePixmap.restype = ul
    x.XCreatePixmap.argtypes = [vp, ul, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    x.XDefaultDepth.argtypes = [vp, ctypes.c_int]
    pattern = x.XCreatePixmap(d, root, 40, 20, x.XDefaultDepth(d, x.XDefaultScreen(d)))
    x.XSetForeground(d, gc, 0x808000)
    x.XFillRectangle(d, pattern, gc, 0, 0, 40, 20)
    x.XSetForeground(d, gc, 0x008080)
    x.XFillRectangle(d, pattern, gc, 10, 5, 20, 10)
    image = x.XGetImage(d, pattern, 0, 0, 40, 20, 0xffffffff, 2)
    assert image
    buffers = []
    for action, w in enumerate(windows):
        b = xe.XdbeAllocateBackBufferName(d, w, action)
        attributes = xe.XdbeGetBackBufferAttributes(d, b)
        print("attributes", action, attributes[0] == w)
        buffers.append(b)
        x.XSetForeground(d, gc, 0xcc0000 + action * 0x20)
        x.XFillRectangle(d, b, gc, 0, 0, 300, 150)
        x.XSetForeground(d, gc, 0x00cc00)
        x.XFillRectangle(d, b, gc, 100, 30, 100, 60)
        x.XPutImage(d, b, gc, image, 0, 0, 130, 100, 40, 20)
        info = SwapInfo(w, action)
        xe.XdbeSwapBuffers(d, ctypes.byref(info), 1)
        x.XSetForeground(d, gc, 0x0000cc)
        x.XFillRectangle(d, b, gc, 20, 20, 60, 40)
        xe.XdbeSwapBuffers(d, ctypes.byref(info), 1)
    x.XSync(d, 0)
    print("done", flush=True)
    sys.stdin.read()  # the windows stay until the test has looked
""")


class Client:
    """The test client on a display, drawn and swapped, its windows kept
    while the test looks."""

    def __init__(self, name):
        self.p = subprocess.Popen([sys.executable, "-c", CLIENT, name, str(SEAM)], text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = []
        while not lines or lines[-1] not in ("done\n", ""):
            lines.append(self.p.stdout.readline())
        self.output = "".join(lines)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def dbe_visuals(name):
    """xdpyinfo's DOUBLE-BUFFER lines per screen: [(visual id, depth, perf)]."""
    out = subprocess.run(["xdpyinfo", "-ext", "DOUBLE-BUFFER", "-display", name], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    part = out[out.index("DOUBLE-BUFFER"):]
    screens = []
    for line in part.splitlines():
        if re.match(r"\s*screen #?\d+", line, re.I) or "visual id" in line and not screens:
            screens.append([])
        m = re.search(r"visual id 0x([0-9a-f]+)\s+depth\s+(\d+)\s+perflevel\s+(\d+)", line, re.I)
        if m:
            if not screens:
                screens.append([])
            screens[-1].append((int(m[1], 16), int(m[2]), int(m[3])))
    return screens


def core_visual_ids(name):
    out = subprocess.run(["xdpyinfo", "-display", name], check=True, capture_output=True,
                         text=True, timeout=30).stdout
    return {int(v, 16) for v in re.findall(r"visual id:\s+0x([0-9a-f]+)", out)}


class DoubleBufferedClients(harness.WideProxyTestCase):
    def test_swaps_across_the_seam_show_as_on_one_wide_screen(self):
        p = self.start_proxy()
        through, direct = Client(p.display), Client(self.wide.display)
        try:
            self.assertEqual(through.output, direct.output)
            self.assertEqual(through.output.count("True"), 4)
            wide = harness.xwd_stitched(self.wide.display, [0])
            heads = harness.xwd_stitched(self.xvfb.display, [0, 1])
        finally:
            through.close()
            direct.close()
        self.assertEqual(len(heads), len(wide))
        # The back buffers' drawing shows, beside the windows' backgrounds.
        self.assertTrue(bytes.fromhex("00cc00") in b"".join(wide), "no drawing shows")
        # The windows with their borders; the roots are each server's own.
        area = slice((SEAM - 150) * 3, (SEAM + 154) * 3)
        rows = [y for a in range(4) for y in range(40 + 170 * a, 40 + 170 * a + 154)]
        differing = [y for y in rows if heads[y][area] != wide[y][area]]
        self.assertEqual(differing, [])

    def test_xdpyinfo_lists_the_double_buffered_visuals_with_the_proxys_ids(self):
        p = self.start_proxy()
        through, direct = dbe_visuals(p.display), dbe_visuals(self.wide.display)
        self.assertEqual(len(through), 1)
        self.assertTrue(through[0])
        self.assertLessEqual(set(v for v, _, _ in through[0]), core_visual_ids(p.display))
        # The meta screen offers the visuals common to its heads, so does the list.
        self.assertEqual(sorted((d, l) for _, d, l in through[0]), sorted((d, l) for _, d, l in direct[0]))


def raw_story(number, big_endian):
    """Version, visual info, attributes and the refusals of a raw client,
    as two servers answer them alike."""
    c = rawclient.Raw(number, big_endian)
    present, m, _, first_error = c.query_extension("DOUBLE-BUFFER")
    assert present
    answers = {}
    answers["version"] = c.request(m, 0, c.pack("BBxx", 1, 0))[8:10]
    w = c.create_window(SEAM - 50, 100, 100, 80)
    bare = c.create_window(SEAM - 30, 300, 60, 60)
    only_input = c.new_id()
    c.send(rawclient.CREATE_WINDOW, 0, c.pack("IIhhHHHHI", only_input, c.root, 0, 0, 10, 10, 0, 2, 0) +
           c.pack("I", 0))
    c.map_window(w)
    pixmap = c.create_pixmap(c.root_depth, 4, 4)
    buffer = c.new_id()
    c.send(m, 1, c.pack("IIBxxx", w, buffer, 1))

    def visual_info(drawables):
        r = c.request(m, 6, c.pack("I", len(drawables)) + b"".join(c.pack("I", d) for d in drawables))
        if r is None:
            return c.error_of(c.sequence)
        screens, at, out = c.unpack("I", r[8:12])[0], 32, []
        for _ in range(screens):
            n = c.unpack("I", r[at:at + 4])[0]
            entries = [c.unpack("IBBxx", r[at + 4 + 8 * i:at + 12 + 8 * i]) for i in range(n)]
            # Visual ids are the display's own: the root visual's place stands for its id.
            out.append(sorted((v == c.root_visual, d, l) for v, d, l in entries))
            at += 4 + 8 * n
        return out
    answers["visual info, none named"] = visual_info([])
    answers["visual info, window and pixmap"] = visual_info([w, pixmap])

    def attributes(b):
        r = c.request(m, 7, c.pack("I", b))
        return r and c.client_part(c.unpack("I", r[8:12])[0])
    answers["attributes of the back buffer"] = attributes(buffer)
    answers["attributes of a window"] = attributes(w)

    def refusal(minor, body):
        error = c.refusal(m, minor, body)
        if error and error[0] >= first_error:
            error = ("own", error[0] - first_error, *error[1:])
        # The extension's major opcode is each server's own.
        return error and (*error[:-1], "DOUBLE-BUFFER" if error[-1] == m else error[-1])
    unknown = c.new_id()
    answers["visual info, unknown drawable"] = refusal(6, c.pack("II", 1, unknown))
    answers["allocate on an unknown window"] = refusal(1, c.pack("IIBxxx", unknown, c.new_id(), 0))
    answers["allocate a taken id"] = refusal(1, c.pack("IIBxxx", bare, w, 0))
    answers["deallocate an unknown buffer"] = refusal(2, c.pack("I", unknown))
    answers["deallocate a window"] = refusal(2, c.pack("I", w))
    answers["swap, action out of range"] = refusal(3, c.pack("IIBxxx", 1, w, 9))
    answers["swap, too short"] = refusal(3, c.pack("II", 1, w))
    # The server refuses these back buffers; the ids are free again after.
    refused = c.new_id()
    answers["allocate, action out of range"] = refusal(1, c.pack("IIBxxx", bare, refused, 7))
    answers["allocate on an input-only window"] = refusal(1, c.pack("IIBxxx", only_input, refused, 0))
    answers["allocate the refused id again"] = refusal(1, c.pack("IIBxxx", bare, refused, 0))
    answers["attributes of the id allocated again"] = attributes(refused)
    answers["deallocate"] = refusal(2, c.pack("I", refused))
    answers["deallocate again"] = refusal(2, c.pack("I", refused))
    # Back buffers go with their window.
    c.send(4, 0, c.pack("I", w))  # DestroyWindow
    answers["attributes after the window went"] = attributes(buffer)
    answers["deallocate after the window went"] = refusal(2, c.pack("I", buffer))
    answers["idioms"] = [refusal(4, b""), refusal(5, b"")]
    c.close()
    return answers


def raw_swap_order(number):
    """SwapBuffers of two windows, the second without back buffer: the
    error, and whether the first window shows its back buffer after."""
    c = rawclient.Raw(number)
    _, m, _, _ = c.query_extension("DOUBLE-BUFFER")
    w = c.create_window(SEAM - 20, 100, 40, 40)
    bare = c.create_window(SEAM - 20, 200, 40, 40)
    c.map_window(w)
    c.map_window(bare)
    buffer = c.new_id()
    c.send(m, 1, c.pack("IIBxxx", w, buffer, 0))
    gc = c.new_id()
    c.send(55, 0, c.pack("III", gc, c.root, 4) + c.pack("I", 0xabcdef))  # CreateGC, foreground
    c.send(70, 0, c.pack("II", buffer, gc) + c.pack("hhHH", 0, 0, 40, 40))  # PolyFillRectangle
    error = c.refusal(m, 3, c.pack("I", 2) + c.pack("IBxxx", w, 0) + c.pack("IBxxx", bare, 0))
    image = c.request(73, 2, c.pack("IhhHHI", w, 30, 30, 1, 1, 0xffffffff))  # GetImage
    c.close()
    return error, c.unpack("I", image[32:36])[0] & 0xffffff, c.client_part(bare), m


class RawDoubleBufferClients(harness.WideProxyTestCase):
    def test_both_byte_orders_get_the_servers_own_answers(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            with self.subTest(big_endian=big_endian):
                through = raw_story(p.number, big_endian)
                direct = raw_story(self.wide.number, big_endian)
                for label in direct:
                    self.assertEqual(through[label], direct[label], label)
                self.assertEqual(direct["attributes of the back buffer"], 1)

    def test_a_swap_stops_at_a_window_without_back_buffer_after_the_earlier_ones(self):
        # The proxy swaps window by window on every head, so the windows
        # before the one without back buffer show their back buffers; the
        # sample server checks them all first and answers BadMatch instead.
        p = self.start_proxy()
        error, pixel, bare, major = raw_swap_order(p.number)
        self.assertEqual(error, (3, bare, 3, major))  # BadWindow, SwapBuffers
        self.assertEqual(pixel, 0xabcdef)


def listed(number, name):
    c = rawclient.Raw(number)
    present = c.query_extension(name)[0]
    c.close()
    return bool(present)


class DoubleBufferSettings(harness.WideProxyTestCase):
    def test_without_multi_buffering_a_head_set_to_emulate_uses_its_servers_own(self):
        # Xvfb has DOUBLE-BUFFER and no Multi-Buffering: the proxy lists
        # neither more nor less than it, set to emulate or not.
        plain = self.start_proxy()
        emulating = harness.Proxy([w for i in range(self.screens)
                                   for w in ("screen", f"{self.xvfb.display}.{i}", "emulateDoubleBuffer", "on")])
        self.proxies.append(emulating)
        for number in (self.wide.number, plain.number, emulating.number):
            with self.subTest(display=number):
                self.assertFalse(listed(number, "Multi-Buffering"))
                self.assertTrue(listed(number, "DOUBLE-BUFFER"))
        emulating.wait_for_log("has no Multi-Buffering to emulate DOUBLE-BUFFER by")
        # The server's own double-buffered visuals stay listed.
        self.assertEqual(dbe_visuals(emulating.display), dbe_visuals(plain.display))
        error, pixel, bare, major = raw_swap_order(emulating.number)
        self.assertEqual(error, (3, bare, 3, major))
        self.assertEqual(pixel, 0xabcdef)


def departures(number):
    """A back buffer on another client's window whose own client goes, and
    one whose window goes with its client: what the remaining client is
    answered after (the window a back buffer names, the error of freeing
    it by the extension's own codes)."""
    owner, other = rawclient.Raw(number), rawclient.Raw(number)
    _, m, _, first_error = owner.query_extension("DOUBLE-BUFFER")
    w = owner.create_window(SEAM - 30, 100, 60, 60)
    owner.sync()
    gone = other.new_id()
    other.send(m, 1, other.pack("IIBxxx", w, gone, 0))
    theirs = other.create_window(SEAM - 30, 300, 60, 60)
    on_theirs = owner.new_id()
    owner.send(m, 1, owner.pack("IIBxxx", theirs, on_theirs, 0))
    other.sync()
    owner.sync()
    other.close()
    # The server destroys the leaving client's window once it has gone.
    time.sleep(0.3)

    def window_of(buffer):
        r = owner.request(m, 7, owner.pack("I", buffer))
        return r and owner.client_part(owner.unpack("I", r[8:12])[0])

    def freeing(buffer):
        error = owner.refusal(m, 2, owner.pack("I", buffer))
        return error and (error[0] - first_error, error[2])
    answers = {"on the window that went with its client": (window_of(on_theirs), freeing(on_theirs)),
               "of the client that went": window_of(gone)}
    owner.send(4, 0, owner.pack("I", w))  # DestroyWindow
    answers["its window destroyed after"] = window_of(gone)
    owner.close()
    return answers


class DepartingDoubleBufferClients(harness.WideProxyTestCase):
    def test_back_buffers_go_with_their_client_and_their_window(self):
        p = self.start_proxy()
        through, direct = departures(p.number), departures(self.wide.number)
        self.assertEqual(through, direct)
        self.assertEqual(direct["on the window that went with its client"], (0, (0, 2)))


if __name__ == "__main__":
    harness.main()
