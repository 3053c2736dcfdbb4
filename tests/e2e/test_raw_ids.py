"""Ids of the real server's own objects name nothing through the proxy: a
client straight on Xvfb keeps a secret in a property of its window, and a
client of the proxy that names that window, the real roots or the real
default colormap by their raw ids gets the error Xvfb itself gives for an
id that names nothing, while the real objects stay as they were. With
`authorization` on, a client holding the proxy's cookie fares the same."""

import os
import struct
import subprocess
import tempfile

import harness

from Xlib import X, Xatom, display

GET_GEOMETRY, QUERY_TREE, CHANGE_PROPERTY, DELETE_PROPERTY = 14, 15, 18, 19
GET_PROPERTY, LIST_PROPERTIES, SET_SELECTION_OWNER, GET_SELECTION_OWNER = 20, 21, 22, 23
CONVERT_SELECTION, SEND_EVENT, INSTALL_COLORMAP, LIST_INSTALLED_COLORMAPS = 24, 25, 81, 83
INTERN_ATOM, GET_INPUT_FOCUS, ROTATE_PROPERTIES = 16, 43, 114
CLIENT_MESSAGE = 33
SECRET = b"password=hunter2"
COOKIE = "0123456789abcdef0123456789abcdef"


class Client:
    """A little-endian client on a raw socket, with an optional cookie."""

    def __init__(self, number, cookie=None):
        import socket
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(20)
        self.s.connect(f"\0/tmp/.X11-unix/X{number}")
        name, data = (b"MIT-MAGIC-COOKIE-1", bytes.fromhex(cookie)) if cookie else (b"", b"")
        pad = lambda b: b + b"\0" * (-len(b) % 4)
        self.s.sendall(b"l\0" + struct.pack("<HHHH", 11, 0, len(name), len(data)) + b"\0\0" +
                       pad(name) + pad(data))
        head = self.recv(8)
        assert head[0] == 1, "set-up refused"
        self.recv(4 * struct.unpack("<H", head[6:8])[0])
        self.sequence = 0

    def recv(self, n):
        return harness.recv_exactly(self.s, n)

    def send(self, major, second, body=b""):
        body += b"\0" * (-len(body) % 4)
        self.s.sendall(struct.pack("<BBH", major, second, 1 + len(body) // 4) + body)
        self.sequence += 1
        return self.sequence

    def answers_until_sync(self):
        """Each error and reply up to a GetInputFocus round trip, by the
        sequence it answers: ("error", code, bad value) or ("reply",)."""
        sync = self.send(GET_INPUT_FOCUS, 0)
        out = {}
        while True:
            unit = self.recv(32)
            sequence = struct.unpack("<H", unit[2:4])[0]
            if unit[0] == 1:
                self.recv(4 * struct.unpack("<I", unit[4:8])[0])
                if sequence == sync:
                    return out
                out[sequence] = ("reply",)
            elif unit[0] == 0:
                out[sequence] = ("error", unit[1], struct.unpack("<I", unit[4:8])[0])

    def intern(self, name):
        n = name.encode()
        self.send(INTERN_ATOM, 0, struct.pack("<HH", len(n), 0) + n)
        while True:
            unit = self.recv(32)
            if unit[0] == 1:
                return struct.unpack("<I", unit[8:12])[0]

    def close(self):
        self.s.close()


def attack(c, window, roots, colormap):
    """Every request of the tables naming the victim's window, the real roots
    and the real default colormap: the answer each got, in order."""
    prop, selection = c.intern("ZELVO_VICTIM_SECRET"), c.intern("ZELVO_VICTIM_SELECTION")
    rules = c.intern("_XKB_RULES_NAMES")
    message = struct.pack("<BBHII", CLIENT_MESSAGE, 8, 0, window, prop) + b"\0" * 20
    requests = []
    for target in (window, *roots):
        named = prop if target == window else rules
        requests += [
            (GET_PROPERTY, 0, struct.pack("<IIIII", target, named, 0, 0, 100)),
            (LIST_PROPERTIES, 0, struct.pack("<I", target)),
            (DELETE_PROPERTY, 0, struct.pack("<II", target, named)),
            (ROTATE_PROPERTIES, 0, struct.pack("<IHhI", target, 1, 1, named)),
            (CHANGE_PROPERTY, 0, struct.pack("<IIIB3xI", target, named, Xatom.STRING, 8, 5) + b"owned"),
            (GET_GEOMETRY, 0, struct.pack("<I", target)),
            (QUERY_TREE, 0, struct.pack("<I", target)),
            (SET_SELECTION_OWNER, 0, struct.pack("<III", target, selection, 0)),
            (CONVERT_SELECTION, 0, struct.pack("<IIIII", target, selection, Xatom.STRING, prop, 0)),
            (SEND_EVENT, 0, struct.pack("<II", target, 0) + message),
        ]
    requests.append((INSTALL_COLORMAP, 0, struct.pack("<I", colormap)))
    sequences = [(c.send(*r), r[0]) for r in requests]
    answers = c.answers_until_sync()
    return [(major, answers.get(sequence)) for sequence, major in sequences]


def real_state(x, window, rules):
    """What the real server's objects hold that an attacker would change."""
    secret = x.intern_atom("ZELVO_VICTIM_SECRET")
    w = x.create_resource_object("window", window)
    value = w.get_full_property(secret, X.AnyPropertyType)
    roots = [x.screen(i).root for i in range(x.screen_count())]
    return {
        "secret": value and bytes(value.value),
        "properties": sorted(w.list_properties()),
        "geometry": tuple(getattr(w.get_geometry(), k) for k in ("x", "y", "width", "height")),
        "rules": [r.get_full_property(rules, X.AnyPropertyType) is not None for r in roots],
        "root properties": [sorted(r.list_properties()) for r in roots],
        "owner": x.get_selection_owner(x.intern_atom("ZELVO_VICTIM_SELECTION")),
        "installed": [r.list_installed_colormaps() for r in roots],
    }


class RawServerIds(harness.ProxyTestCase):

    def victim(self):
        """A client straight on Xvfb with a secret on its window."""
        x = display.Display(f"{self.xvfb.display}.0")
        w = x.screen().root.create_window(10, 10, 100, 80, 0, X.CopyFromParent)
        w.change_property(x.intern_atom("ZELVO_VICTIM_SECRET"), Xatom.STRING, 8, SECRET)
        x.sync()
        roots = [x.screen(i).root.id for i in range(x.screen_count())]
        return x, w.id, roots, x.screen().default_colormap.id

    def expected(self, roots):
        """What Xvfb answers each request of the attack for ids that name
        nothing there: the protocol's error for each field's kind."""
        unknown = 0x1ffff0
        c = Client(self.xvfb.number)
        try:
            got = attack(c, unknown, [unknown + 1 + i for i in range(len(roots))], unknown + 9)
        finally:
            c.close()
        for major, answer in got:
            self.assertEqual(answer[0], "error", (major, answer))
        return [(major, answer[1]) for major, answer in got]

    def check(self, number, cookie=None):
        x, window, roots, colormap = self.victim()
        rules = x.intern_atom("_XKB_RULES_NAMES")
        before = real_state(x, window, rules)
        self.assertEqual(before["secret"], SECRET)
        self.assertTrue(before["rules"][0], "Xvfb names its rules on the first root")
        expected = self.expected(roots)
        # The attacker stays while the real objects are read: the proxy
        # resets when its last client leaves, and gives the heads their own
        # colormaps back then.
        c = Client(number, cookie)
        try:
            got = attack(c, window, roots, colormap)
            after = real_state(x, window, rules)
        finally:
            c.close()
        ids = [window] * 10 + [r for r in roots for _ in range(10)] + [colormap]
        self.assertEqual([(major, answer and answer[0], answer and answer[1]) for major, answer in got],
                         [(major, "error", code) for major, code in expected])
        self.assertEqual([answer[2] for _, answer in got], ids, "the bad value is the id named")
        self.assertEqual(after, before)
        x.sync()
        events = [x.next_event() for _ in range(x.pending_events())]
        self.assertEqual([e for e in events if e.type == X.ClientMessage], [])
        x.close()

    def test_the_real_servers_objects_answer_as_unknown_ids(self):
        p = self.start_proxy()
        self.check(p.number)
        # The proxy's own roots and colormap still serve.
        d = display.Display(p.display)
        root = d.screen().root
        self.assertEqual(root.get_geometry().width, 2048)
        self.assertIsNotNone(root.query_tree())
        d.close()

    def test_with_authorization_a_cookie_holder_reaches_no_more(self):
        number = harness.claim_display()
        authority = os.path.join(tempfile.mkdtemp(prefix="zelvo-auth-"), "clients")
        subprocess.run(["xauth", "-f", authority, "add", f":{number}", ".", COOKIE], check=True,
                       capture_output=True, timeout=30)
        self.start_proxy(["authorization", authority], display=number)
        self.check(number, COOKIE)


if __name__ == "__main__":
    harness.main()
