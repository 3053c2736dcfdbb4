"""Atoms, properties, selections and SendEvent through the proxy, checked
against the same operations on Xvfb directly: property values written through
the proxy read back as Xvfb reads them, in every format and mode, with
offsets, lengths and delete; xprop and xlsatoms print what they print on Xvfb;
a 1 MiB property through BIG-REQUESTS; raw clients of both byte orders; the
errors Xvfb gives; the client names the proxy logs; selection owners seen
through the proxy's ids."""

import struct
import subprocess

import harness
from harness import sync

from Xlib import X, Xatom, display, error

# Requests by opcode.
INTERN_ATOM, GET_ATOM_NAME, CHANGE_PROPERTY, GET_PROPERTY = 16, 17, 18, 20
SEND_EVENT, GET_INPUT_FOCUS, QUERY_EXTENSION = 25, 43, 98
BAD_WINDOW, BAD_ATOM, BAD_MATCH, BAD_VALUE, BAD_LENGTH = 3, 5, 8, 2, 16


class RawClient:
    """A client on a raw socket, in either byte order, with BIG-REQUESTS."""

    def __init__(self, number, big_endian):
        self.o = ">" if big_endian else "<"
        self.s, body = harness.raw_x11_connect(number, big_endian)
        vendor_length, formats = struct.unpack(self.o + "H", body[16:18])[0], body[21]
        roots = 32 + (vendor_length + 3) // 4 * 4 + 8 * formats
        self.root = struct.unpack(self.o + "I", body[roots:roots + 4])[0]
        self.id_base = struct.unpack(self.o + "I", body[4:8])[0]
        self.sequence = 0

    def recv(self, n):
        return harness.recv_exactly(self.s, n)

    def send(self, major, second, body=b"", big=False):
        """One request; returns its sequence number."""
        body += b"\0" * (-len(body) % 4)
        units = 1 + len(body) // 4
        if big:
            head = struct.pack(self.o + "BBHI", major, second, 0, units + 1)
        else:
            head = struct.pack(self.o + "BBH", major, second, units)
        self.s.sendall(head + body)
        self.sequence += 1
        return self.sequence

    def next(self):
        """The next error, reply (with its data) or event."""
        unit = self.recv(32)
        if unit[0] == 1:
            unit += self.recv(4 * struct.unpack(self.o + "I", unit[4:8])[0])
        return unit

    def reply(self, sequence):
        """The reply to `sequence`, or the error it got as ("error", code, bad value)."""
        while True:
            unit = self.next()
            if struct.unpack(self.o + "H", unit[2:4])[0] != sequence:
                continue
            if unit[0] == 0:
                return ("error", unit[1], struct.unpack(self.o + "I", unit[4:8])[0], unit[10])
            if unit[0] == 1:
                return unit

    def errors_until_sync(self):
        """Errors (code, bad value, major) up to a GetInputFocus round trip."""
        sync = self.send(GET_INPUT_FOCUS, 0)
        out = []
        while True:
            unit = self.next()
            if unit[0] == 0:
                out.append((unit[1], struct.unpack(self.o + "I", unit[4:8])[0], unit[10]))
            elif unit[0] == 1 and struct.unpack(self.o + "H", unit[2:4])[0] == sync:
                return out

    def intern(self, name):
        n = name.encode()
        r = self.reply(self.send(INTERN_ATOM, 0, struct.pack(self.o + "HH", len(n), 0) + n))
        return struct.unpack(self.o + "I", r[8:12])[0]

    def change_property(self, window, prop, type_, fmt, values, mode=0, big=False, count=None):
        item = {16: "H", 32: "I"}.get(fmt, "B")
        data = struct.pack(self.o + item * len(values), *values)
        n = len(values) if count is None else count
        return self.send(CHANGE_PROPERTY, mode,
                         struct.pack(self.o + "IIIB3xI", window, prop, type_, fmt, n) + data, big)

    def get_property(self, window, prop, offset=0, length=0x7fffffff, delete=False):
        r = self.reply(self.send(GET_PROPERTY, int(delete),
                                 struct.pack(self.o + "IIIII", window, prop, 0, offset, length)))
        if r[0] == "error":
            return r
        fmt = r[1]
        type_, after, count = struct.unpack(self.o + "III", r[8:20])
        item = {8: "B", 16: "H", 32: "I"}.get(fmt)
        values = list(struct.unpack(self.o + item * count, r[32:32 + count * fmt // 8])) if item else []
        return fmt, type_, after, values

    def enable_big_requests(self):
        name = b"BIG-REQUESTS"
        r = self.reply(self.send(QUERY_EXTENSION, 0, struct.pack(self.o + "HH", len(name), 0) + name))
        assert r[8], "no BIG-REQUESTS"
        r = self.reply(self.send(r[9], 0))
        return struct.unpack(self.o + "I", r[8:12])[0]

    def close(self):
        self.s.close()


def property_session(d, name):
    """Writes and reads one property in every format and mode on the root;
    returns everything read, for comparison."""
    root = d.screen().root
    prop = d.intern_atom(name)
    seen = []

    def read(offset=0, length=1 << 20, delete=False):
        r = root.get_property(prop, X.AnyPropertyType, offset, length, delete)
        seen.append(None if r is None else (r.property_type, r.format, list(r.value), r.bytes_after))

    for fmt, first, before, after in ((8, b"abcdefghij", b"<<", b">>>"),
                                      (16, [1, 0x1234, 0xfffe], [7], [0x8000, 9]),
                                      (32, [1, 0x12345678, 0xfffffffe], [5, 6], [0x80000001])):
        root.change_property(prop, Xatom.INTEGER if fmt != 8 else Xatom.STRING, fmt, first)
        read()
        root.change_property(prop, Xatom.INTEGER if fmt != 8 else Xatom.STRING, fmt, before,
                             X.PropModePrepend)
        read()
        root.change_property(prop, Xatom.INTEGER if fmt != 8 else Xatom.STRING, fmt, after,
                             X.PropModeAppend)
        read()
        read(offset=1, length=1)  # offsets and lengths count 32-bit units
        read(offset=1)
        read(delete=True)
        read()  # deleted with the read
    root.change_property(prop, Xatom.STRING, 8, b"")
    read()
    root.delete_property(prop)
    read()
    sync(d)
    return seen


def windows_with(x, prop):
    """The windows on the real server that hold the property, by screen."""
    found = []
    for number in range(x.screen_count()):
        pending = [x.screen(number).root]
        while pending:
            w = pending.pop()
            if prop in (w.list_properties() or []):
                found.append((number, w))
            pending += w.query_tree().children
    return found


def real_value(x, prop):
    """The value of a property the proxy wrote on a meta screen's root: it
    lies on the root copy the proxy keeps on the first head, nowhere else."""
    found = windows_with(x, prop)
    assert len(found) == 1 and found[0][0] == 0, found
    return list(found[0][1].get_full_property(prop, X.AnyPropertyType).value)


class Properties(harness.ProxyTestCase):

    def direct(self):
        return display.Display(f"{self.xvfb.display}.0")

    def test_values_read_back_as_on_xvfb_in_every_format_and_mode(self):
        p = self.start_proxy()
        ours = property_session(display.Display(p.display), "ZELVO_PROXY_SESSION")
        theirs = property_session(self.direct(), "ZELVO_DIRECT_SESSION")
        self.assertEqual(ours, theirs)
        self.assertEqual(ours[1][2], list(b"<<abcdefghij"))

    def test_properties_written_through_the_proxy_lie_on_the_first_heads_root(self):
        p = self.start_proxy()
        d, x = display.Display(p.display), self.direct()
        prop = d.intern_atom("ZELVO_SHARED")
        self.assertEqual(prop, x.intern_atom("ZELVO_SHARED"))  # atoms are the server's
        self.assertEqual(d.get_atom_name(prop), "ZELVO_SHARED")
        d.screen().root.change_property(prop, Xatom.CARDINAL, 32, [3, 1, 4, 1, 5])
        sync(d)
        self.assertEqual(real_value(x, prop), [3, 1, 4, 1, 5])
        self.assertIn(prop, d.screen().root.list_properties())
        # RotateProperties moves values between the named properties.
        names = [d.intern_atom(f"ZELVO_ROT{i}") for i in range(3)]
        for i, a in enumerate(names):
            d.screen().root.change_property(a, Xatom.STRING, 8, f"v{i}".encode())
        d.screen().root.rotate_properties(names, 1)
        sync(d)
        self.assertEqual([real_value(x, a) for a in names], [list(b"v2"), list(b"v0"), list(b"v1")])

    def test_xprop_sets_and_prints_as_on_xvfb(self):
        p = self.start_proxy()
        run = lambda name, *args: subprocess.run(["xprop", "-display", name, "-root", *args],
                                                 capture_output=True, text=True, timeout=30)
        for args in (["-f", "ZELVO_XPROP_TEXT", "8s", "-set", "ZELVO_XPROP_TEXT", "through the proxy"],
                     ["-f", "ZELVO_XPROP_CARDS", "32c", "-set", "ZELVO_XPROP_CARDS", "1,2,4294967295"],
                     ["-f", "ZELVO_XPROP_SHORT", "16i", "-set", "ZELVO_XPROP_SHORT", "-3,7"]):
            for name in (p.display, f"{self.xvfb.display}.0"):
                r = run(name, *args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
        names = ["ZELVO_XPROP_TEXT", "ZELVO_XPROP_CARDS", "ZELVO_XPROP_SHORT"]
        ours, theirs = run(p.display, *names), run(f"{self.xvfb.display}.0", *names)
        self.assertEqual(ours.stdout, theirs.stdout)
        self.assertIn('ZELVO_XPROP_TEXT(STRING) = "through the proxy"', ours.stdout)
        self.assertIn("ZELVO_XPROP_CARDS(CARDINAL) = 1, 2, 4294967295", ours.stdout)
        # The whole root listing, every type xprop knows, as Xvfb gives it:
        # the root the proxy shows holds a copy of the real root's properties.
        # The proxy adds its own hint for the XINERAMA heads; the order of the
        # listing is that of the copy's properties.
        ours, theirs = run(p.display), run(f"{self.xvfb.display}.0")
        self.assertEqual(ours.returncode, 0, ours.stderr)
        mine = set(ours.stdout.splitlines())
        self.assertEqual(mine - {l for l in mine if l.startswith("XINERAMA_CENTER_HINT(")},
                         set(theirs.stdout.splitlines()))

    def test_xlsatoms_lists_the_servers_atoms(self):
        p = self.start_proxy()
        display.Display(p.display).intern_atom("ZELVO_LISTED_ATOM")
        run = lambda name: subprocess.run(["xlsatoms", "-display", name], capture_output=True,
                                          text=True, timeout=60)
        # The proxy adds its own hint for the XINERAMA heads; the order of the
        # listing is that of the copy's properties.
        ours, theirs = run(p.display), run(f"{self.xvfb.display}.0")
        self.assertEqual(ours.returncode, 0, ours.stderr)
        mine = set(ours.stdout.splitlines())
        self.assertEqual(mine - {l for l in mine if l.startswith("XINERAMA_CENTER_HINT(")},
                         set(theirs.stdout.splitlines()))
        self.assertIn("\tZELVO_LISTED_ATOM\n", ours.stdout)
        self.assertIn("1\tPRIMARY\n", ours.stdout)

    def test_a_one_mebibyte_property_through_big_requests_in_both_byte_orders(self):
        p = self.start_proxy()
        x = self.direct()
        for big_endian in (False, True):
            c = RawClient(p.number, big_endian)
            try:
                self.assertGreater(c.enable_big_requests(), (1 << 20) // 4 + 6)
                prop = c.intern("ZELVO_BIG_%d" % big_endian)
                values = [(i * 2654435761) & 0xffffffff for i in range(1 << 18)]  # 1 MiB
                c.change_property(c.root, prop, Xatom.CARDINAL, 32, values, big=True)
                self.assertEqual(c.errors_until_sync(), [])
                self.assertEqual(c.get_property(c.root, prop), (32, Xatom.CARDINAL, 0, values))
                self.assertEqual(real_value(x, prop), values)
            finally:
                c.close()

    def test_the_other_byte_order_converts_data_by_its_format(self):
        p = self.start_proxy()
        x = self.direct()
        c = RawClient(p.number, big_endian=True)
        try:
            cases = {8: [0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc], 16: [0x1234, 0xabcd, 1], 32: [0x12345678, 0xdeadbeef]}
            for fmt, values in cases.items():
                prop = c.intern(f"ZELVO_SWAP_{fmt}")
                c.change_property(c.root, prop, Xatom.INTEGER, fmt, values)
                self.assertEqual(c.get_property(c.root, prop), (fmt, Xatom.INTEGER, 0, values))
                self.assertEqual(real_value(x, prop), values)
                # An offset into the data, and what is left after it.
                fmt_, type_, after, part = c.get_property(c.root, prop, offset=1, length=0)
                self.assertEqual((fmt_, part), (fmt, []))
                self.assertEqual(after, len(values) * fmt // 8 - 4)
        finally:
            c.close()

    def raw_errors(self, number, big_endian):
        """Faulty atom and property requests: the errors they get."""
        c = RawClient(number, big_endian)
        try:
            o = c.o
            prop = c.intern("ZELVO_ERRORS")
            c.change_property(c.root, prop, Xatom.STRING, 8, [1, 2])
            c.send(GET_ATOM_NAME, 0, struct.pack(o + "I", 0x3fffff0))
            c.change_property(c.root, 0x3fffff0, Xatom.STRING, 8, [1])  # no such atom
            c.change_property(c.root, prop, Xatom.STRING, 7, [1, 2, 3, 4])  # format
            c.change_property(c.root, prop, Xatom.STRING, 8, [1], mode=3)  # mode
            c.change_property(c.root, prop, Xatom.STRING, 8, [1, 2, 3, 4, 5], count=9)  # length
            c.change_property(c.root, prop, Xatom.STRING, 32, [1], mode=2)  # other format
            c.change_property(c.root, prop, Xatom.INTEGER, 8, [1], mode=1)  # other type
            c.change_property(0x3fffff0, prop, Xatom.STRING, 8, [1])  # no such window
            # A count whose bytes pass 32 bits.
            c.send(CHANGE_PROPERTY, 0, struct.pack(o + "IIIB3xI", c.root, prop, Xatom.STRING, 32,
                                                   0x40000001) + b"\0" * 4)
            c.send(INTERN_ATOM, 0, struct.pack(o + "HH", 20, 0) + b"ABCD")  # name past the end
            c.send(SEND_EVENT, 0, struct.pack(o + "II", c.root, 0) + b"\0" * 28)  # short event
            generic = struct.pack(o + "BBHIIHH", 35, 0, 0, 0, 1000, 0, 0) + b"\0" * 16
            c.send(SEND_EVENT, 0, struct.pack(o + "II", c.root, 0) + generic)
            return c.errors_until_sync()
        finally:
            c.close()

    def test_errors_as_xvfb_gives_them_in_both_byte_orders(self):
        p = self.start_proxy()
        for big_endian in (False, True):
            ours = self.raw_errors(p.number, big_endian)
            theirs = self.raw_errors(self.xvfb.number, big_endian)
            self.assertEqual([(code, major) for code, _, major in ours],
                             [(code, major) for code, _, major in theirs], (ours, theirs))
            self.assertEqual([e[0] for e in ours],
                             [BAD_ATOM, BAD_ATOM, BAD_VALUE, BAD_VALUE, BAD_LENGTH, BAD_MATCH,
                              BAD_MATCH, BAD_WINDOW, BAD_LENGTH, BAD_LENGTH, BAD_LENGTH, BAD_VALUE])
            # The values that name what was wrong.
            for mine, server in zip(ours, theirs):
                if mine[0] in (BAD_ATOM, BAD_VALUE, BAD_WINDOW):
                    self.assertEqual(mine, server)

    def test_selection_owners_are_seen_in_the_proxys_ids(self):
        p = self.start_proxy()
        d, x = display.Display(p.display), self.direct()
        selection = d.intern_atom("ZELVO_SELECTION")
        root = d.screen().root
        root.set_selection_owner(selection, X.CurrentTime)
        sync(d)
        self.assertEqual(d.get_selection_owner(selection), root)
        marker = d.intern_atom("ZELVO_ROOT_MARK")
        root.change_property(marker, Xatom.STRING, 8, b"here")
        sync(d)
        (number, copy), = windows_with(x, marker)
        self.assertEqual(x.get_selection_owner(selection), copy)  # the first head's root copy
        d.create_resource_object("window", X.NONE).set_selection_owner(selection, X.CurrentTime)
        sync(d)
        self.assertEqual(d.get_selection_owner(selection), X.NONE)
        self.assertEqual(x.get_selection_owner(selection), X.NONE)

    def test_client_names_in_the_log_come_sanitised_from_the_properties(self):
        p = self.start_proxy(["logTypes", "XClients"])
        d = display.Display(p.display)
        root = d.screen().root
        root.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"first\nname")
        root.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"second name")
        sync(d)
        d.close()
        self.assertTrue(p.wait_for_log("Client #1 stopped (first name "), p.log())
        d = display.Display(p.display)
        d.screen().root.change_property(Xatom.WM_CLASS, Xatom.STRING, 8,
                                        b"inst\0Cl\x1b[31m<b>ss\0")
        sync(d)
        d.close()
        self.assertTrue(p.wait_for_log("stopped (Cl [31m<b>ss "), p.log())


class WindowsOnTwoHeads(harness.ProxyTestCase):
    """Client windows on different heads."""

    def setUp(self):
        super().setUp()
        self.p = self.start_proxy()
        self.a, self.b = display.Display(self.p.display), display.Display(self.p.display)
        width = self.a.screen().width_in_pixels
        failed = []
        refused = lambda e, r: failed.append(e)
        self.wa = self.a.screen().root.create_window(10, 10, 50, 50, 0, X.CopyFromParent,
                                                     event_mask=X.PropertyChangeMask,
                                                     onerror=refused)
        self.wb = self.b.screen().root.create_window(width - 60, 10, 50, 50, 0, X.CopyFromParent,
                                                     event_mask=X.PropertyChangeMask,
                                                     onerror=refused)
        for d, w in ((self.a, self.wa), (self.b, self.wb)):
            w.map(onerror=refused)
            sync(d)
        self.assertEqual(failed, [])

    def next_event(self, d, kind, timeout=10):
        import select
        import time
        deadline = time.time() + timeout
        while time.time() < deadline:
            while d.pending_events():
                e = d.next_event()
                if e.type == kind:
                    return e
            select.select([d.fileno()], [], [], 0.2)
        self.fail(f"no event {kind}")

    def test_xprop_sets_and_reads_a_clients_window(self):
        name = self.p.display
        w = hex(self.wa.id)
        r = subprocess.run(["xprop", "-display", name, "-id", w, "-set", "WM_NAME", "on a window"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(["xprop", "-display", name, "-id", w, "WM_NAME"], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.stdout, 'WM_NAME(STRING) = "on a window"\n')

    def test_a_pixmap_is_no_window_for_change_property(self):
        pixmap = self.a.screen().root.create_pixmap(4, 4, self.a.screen().root_depth)
        failed = []
        w = self.a.create_resource_object("window", pixmap.id)
        w.change_property(Xatom.WM_NAME, Xatom.STRING, 8, b"x", onerror=lambda e, r: failed.append(e))
        sync(self.a)
        self.assertEqual([type(e) for e in failed], [error.BadWindow])

    def test_a_one_mebibyte_property_on_a_window(self):
        c = RawClient(self.p.number, big_endian=False)
        try:
            c.enable_big_requests()
            prop = c.intern("ZELVO_BIG_WINDOW")
            values = [(i * 40503) & 0xffff for i in range(1 << 19)]  # 1 MiB of 16-bit units
            c.change_property(self.wa.id, prop, Xatom.INTEGER, 16, values, big=True)
            self.assertEqual(c.errors_until_sync(), [])
            self.assertEqual(c.get_property(self.wa.id, prop), (16, Xatom.INTEGER, 0, values))
        finally:
            c.close()

    def test_a_text_copied_by_one_client_is_pasted_by_the_other(self):
        a, b, wa, wb = self.a, self.b, self.wa, self.wb
        clipboard, utf8 = a.intern_atom("CLIPBOARD"), a.intern_atom("UTF8_STRING")
        target = b.intern_atom("ZELVO_PASTE")
        wa.set_selection_owner(clipboard, X.CurrentTime)
        sync(a)
        self.assertEqual(b.get_selection_owner(clipboard).id, wa.id)
        wb.convert_selection(clipboard, utf8, target, X.CurrentTime)
        b.flush()
        request = self.next_event(a, X.SelectionRequest)
        self.assertEqual((request.requestor.id, request.owner.id, request.selection, request.target,
                          request.property), (wb.id, wa.id, clipboard, utf8, target))
        request.requestor.change_property(request.property, utf8, 8, "über die Köpfe".encode())
        from Xlib.protocol import event as ev
        notify = ev.SelectionNotify(time=request.time, requestor=request.requestor,
                                    selection=request.selection, target=request.target,
                                    property=request.property)
        request.requestor.send_event(notify)
        a.flush()
        got = self.next_event(b, X.SelectionNotify)
        self.assertTrue(got.send_event)
        self.assertEqual(got.requestor, wb)
        value = wb.get_full_property(target, utf8)
        self.assertEqual(value.value.decode(), "über die Köpfe")
        # A new owner: the old one hears of it.
        wb.set_selection_owner(clipboard, X.CurrentTime)
        sync(b)
        clear = self.next_event(a, X.SelectionClear)
        self.assertEqual((clear.window, clear.atom), (wa, clipboard))

    def test_a_client_of_the_real_server_pastes_what_a_client_of_the_proxy_copied(self):
        # The requestor is a window of a client straight on Xvfb: its id
        # reaches the owner unchanged, and the owner must be able to answer
        # on it.
        a, wa = self.a, self.wa
        d = display.Display(f"{self.xvfb.display}.0")
        try:
            clipboard, utf8 = a.intern_atom("CLIPBOARD"), a.intern_atom("UTF8_STRING")
            target = d.intern_atom("ZELVO_PASTE")
            wa.set_selection_owner(clipboard, X.CurrentTime)
            sync(a)
            wd = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
            wd.convert_selection(clipboard, utf8, target, X.CurrentTime)
            d.flush()
            request = self.next_event(a, X.SelectionRequest)
            self.assertEqual((request.requestor.id, request.owner.id), (wd.id, wa.id))
            failed = []
            request.requestor.change_property(request.property, utf8, 8, "vom Kopf".encode(),
                                              onerror=lambda e, r: failed.append(e))
            from Xlib.protocol import event as ev
            notify = ev.SelectionNotify(time=request.time, requestor=request.requestor,
                                        selection=request.selection, target=request.target,
                                        property=request.property)
            request.requestor.send_event(notify, onerror=lambda e, r: failed.append(e))
            sync(a)
            self.assertEqual(failed, [])
            got = self.next_event(d, X.SelectionNotify)
            self.assertEqual(got.requestor, wd)
            self.assertEqual(wd.get_full_property(target, utf8).value.decode(), "vom Kopf")
            # An id the proxy never handed on still names nothing.
            other = d.screen().root.create_window(0, 0, 10, 10, 0, X.CopyFromParent)
            d.sync()
            w = a.create_resource_object("window", other.id)
            w.change_property(target, utf8, 8, b"x", onerror=lambda e, r: failed.append(e))
            sync(a)
            self.assertEqual([type(e) for e in failed], [error.BadWindow])
        finally:
            d.close()

    def test_a_client_message_arrives_with_the_senders_ids(self):
        from Xlib.protocol import event as ev
        kind = self.a.intern_atom("ZELVO_MESSAGE")
        message = ev.ClientMessage(window=self.wa, client_type=kind,
                                   data=(32, [self.wa.id, self.wb.id, 0, 0, 0]))
        self.wb.send_event(message)  # to its creator, client b
        self.a.flush()
        got = self.next_event(self.b, X.ClientMessage)
        self.assertTrue(got.send_event)
        self.assertEqual((got.window.id, got.client_type), (self.wa.id, kind))
        self.assertEqual(list(got.data[1][:2]), [self.wa.id, self.wb.id])


if __name__ == "__main__":
    harness.main()
