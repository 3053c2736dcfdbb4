"""Ids in core replies through the proxy against the same clients on one
Xvfb screen as wide as both heads. Every core reply with a field that holds
an id (the list comes from Debian's xcb-proto) is asked in the same scene on
both: two clients, windows on each head and across the seam, a colormap and
a pixmap of their own. The ids in the answers differ between the displays,
so each is named by what it is for the client: the root, the default
colormap, a visual by its setup entry, None, PointerRoot, a resource of
either client by the role it was made for, an atom by its name. Through the
proxy, the real server's roots and default colormaps of the heads get
names of their own, and so do the windows under them (the proxy's own among
them), so an answer that leaks one shows which."""

import struct
import xml.etree.ElementTree as ET

from Xlib import X, Xatom, display, error

import harness
import test_ordering

XPROTO = "/usr/share/xcb/xproto.xml"
SEAM = 1024
# Font properties whose values are atoms (the string-valued font name fields).
ATOM_VALUED_FONT_PROPERTIES = {
    "FONTNAME_REGISTRY", "FOUNDRY", "FAMILY_NAME", "WEIGHT_NAME", "SLANT", "SETWIDTH_NAME",
    "ADD_STYLE_NAME", "SPACING", "CHARSET_REGISTRY", "CHARSET_ENCODING", "FONT", "COPYRIGHT",
    "NOTICE", "FACE_NAME", "FONT_NAME", "FULL_NAME", "FONT_TYPE", "FONT_VERSION",
    "RASTERIZER_NAME", "RASTERIZER_VERSION", "_XFREE86_GLYPH_RANGES", "CHARSET_COLLECTIONS",
    "CLASSIFICATION"}
CLASS_NAMES = {X.StaticGray: "StaticGray", X.GrayScale: "GrayScale",
               X.StaticColor: "StaticColor", X.PseudoColor: "PseudoColor",
               X.TrueColor: "TrueColor", X.DirectColor: "DirectColor"}


def replies_with_ids():
    """Core requests whose reply has a field (or a list, or a list of a
    struct) of an id type or of atoms and visual ids."""
    root = ET.parse(XPROTO).getroot()
    kinds = {"ATOM", "VISUALID"}
    for e in root:
        if e.tag in ("xidtype", "xidunion"):
            kinds.add(e.get("name"))
    structs = {e.get("name") for e in root if e.tag == "struct" and
               any(f.get("type") in kinds for f in e if f.tag in ("field", "list"))}
    out = set()
    for e in root:
        reply = e.find("reply") if e.tag == "request" else None
        if reply is not None and any(f.get("type") in kinds | structs for f in reply.iter()
                                     if f.tag in ("field", "list")):
            out.add(e.get("name"))
    return out


class Scene:
    """Two clients, A and B, on one display, with the same resources on any
    display; names every id an answer can hold."""

    def __init__(self, name, server_ids):
        self.number = int(name.lstrip(":").split(".")[0])
        self.a = display.Display(name)
        self.b = display.Display(name)
        screen = self.a.screen()
        self.root = screen.root
        self.names = {0: "None", 1: "PointerRoot", screen.root.id: "root",
                      screen.default_colormap.id: "default colormap"}
        self.bases = [(role, c.display.info.resource_id_base, c.display.info.resource_id_mask)
                      for role, c in (("A", self.a), ("B", self.b))]
        self.visuals = {}
        seen = {}
        for depth in screen.allowed_depths:
            for v in depth.visuals:
                what = (f"{CLASS_NAMES[v.visual_class]} depth {depth.depth}"
                        f" bits {v.bits_per_rgb_value} entries {v.colormap_entries}"
                        f" masks {v.red_mask:#x}/{v.green_mask:#x}/{v.blue_mask:#x}")
                seen[what] = seen.get(what, 0) + 1
                self.visuals[v.visual_id] = f"visual {what} #{seen[what]}"
        self.visuals[screen.root_visual] = "root visual"
        self.atoms = {}
        self.build()
        # Taken once the proxy has made what it makes for these clients; the
        # test's own roles come first.
        self.names = {**server_ids(), **self.names}

    def made(self, role, resource):
        self.names[resource.id] = role
        return resource

    def window(self, role, parent, x, y, width, height, **attributes):
        """A window of the parent's client, of the root's depth and visual."""
        return self.made(role, parent.create_window(x, y, width, height, 0, X.CopyFromParent,
                                                    X.InputOutput, X.CopyFromParent,
                                                    background_pixel=0x336699, **attributes))

    def build(self):
        a, b = self.a, self.b
        ra = a.screen().root
        rb = b.screen().root
        self.w0 = self.window("A.w0 (head 0)", ra, 100, 100, 300, 200)
        self.c0 = self.window("A.c0 (in w0)", self.w0, 20, 20, 50, 50)
        self.w1 = self.window("A.w1 (head 1)", ra, SEAM + 300, 100, 300, 200)
        self.c1 = self.window("A.c1 (in w1)", self.w1, 20, 20, 50, 50)
        self.ws = self.window("A.ws (across the seam)", ra, SEAM - 100, 400, 200, 100)
        self.cs = self.window("A.cs (in ws, on head 1)", self.ws, 120, 10, 50, 50)
        self.wu = self.window("A.wu (unmapped)", ra, SEAM + 500, 500, 50, 50)
        self.cm = self.made("A.cm", self.w1.create_colormap(a.screen().root_visual, X.AllocNone))
        self.wc = self.window("A.wc (own colormap)", ra, SEAM + 700, 100, 100, 100,
                              colormap=self.cm)
        self.pm = self.made("A.pm", self.w1.create_pixmap(16, 16, a.screen().root_depth))
        # A window of the first 32-bit visual, as compositing clients make them.
        deep = next(v.visual_id for d in a.screen().allowed_depths if d.depth == 32
                    for v in d.visuals)
        self.cm32 = self.made("A.cm32", self.w1.create_colormap(deep, X.AllocNone))
        self.w32 = self.made("A.w32 (32 bits, head 1)", ra.create_window(
            SEAM + 700, 300, 60, 60, 0, 32, X.InputOutput, deep, background_pixel=0x80336699,
            border_pixel=0, colormap=self.cm32))
        for w in (self.w0, self.c0, self.w1, self.c1, self.ws, self.cs, self.wc, self.w32):
            w.map()
        self.wb = self.window("B.wb (head 1)", rb, SEAM + 600, 400, 100, 100)
        self.wb.map()
        harness.sync(b)
        harness.sync(a)

    def close(self):
        for c in (self.b, self.a):
            try:
                c.close()
            except (error.ConnectionClosedError, OSError):
                pass

    # ---- naming ----

    def id(self, value):
        if value in self.names:
            return self.names[value]
        for role, base, mask in self.bases:
            if value & ~mask == base:
                return f"{role}+{value - base:#x}, not made by the test"
        return f"unknown {value:#x}"

    def atom(self, value):
        if value == 0:
            return "None"
        if value not in self.atoms:
            try:
                self.atoms[value] = "atom " + self.a.get_atom_name(value)
            except error.XError as e:
                self.atoms[value] = f"bad atom {value:#x} ({type(e).__name__})"
        return self.atoms[value]

    def visual(self, value):
        return "None" if value == 0 else self.visuals.get(value, f"unknown visual {value:#x}")

    def font_properties(self, props):
        out = []
        for p in props:
            name = self.atom(p.name)
            value = self.atom(p.value) if name[5:] in ATOM_VALUED_FONT_PROPERTIES else p.value
            out.append((name, value))
        return out

    def named(self, field, value):
        if field == "visual":
            return self.visual(value)
        if field in ("atom", "property_type"):
            return self.atom(value)
        if field == "atoms":
            return [self.atom(v) for v in value]
        if field == "properties":
            return self.font_properties(value)
        if hasattr(value, "id"):
            return self.id(value.id)
        if isinstance(value, (list, tuple)):
            return [self.named(field, v) for v in value]
        if hasattr(value, "_data"):
            return {k: self.named(k, v) for k, v in value._data.items()}
        return value

    def reply(self, r):
        """A reply's fields, ids named, without its sequence number; or the
        value the library made of it, ids named."""
        if not hasattr(r, "_data"):
            return self.named(None, r)
        return {k: self.named(k, v) for k, v in r._data.items() if k != "sequence_number"}

    # ---- steps the rows take ----

    def warp(self, x, y):
        """Moves the pointer to (x, y) of the root through client A and waits
        until the display reports it there."""
        self.root.warp_pointer(x, y)
        ok = harness.wait_until(lambda: (lambda r: (r.root_x, r.root_y) == (x, y))(
            self.root.query_pointer()), timeout=5)
        assert ok, f"pointer not at {x}, {y}"

    def focus(self, client, window, revert=X.RevertToParent):
        """SetInputFocus from `client`; window may be None or PointerRoot."""
        client.set_input_focus(window, revert, X.CurrentTime)
        harness.sync(client)

    def own(self, client, window, selection):
        client.create_resource_object("window", window.id).set_selection_owner(selection,
                                                                              X.CurrentTime)
        harness.sync(client)

    def property(self, window, name, kind, values):
        atom = self.a.intern_atom(name)
        window.change_property(atom, kind, 32, values)
        harness.sync(self.a)
        return atom


def gone_focus(s, revert):
    """The focus after the window that had it, B's, is destroyed."""
    w = s.window("B.wt (goes)", s.b.screen().root, SEAM + 50, 50, 40, 40)
    w.map()
    s.focus(s.b, w, revert)
    w.destroy()
    harness.sync(s.b)
    return s.a.get_input_focus()


def focused(s, client, window, revert=X.RevertToParent):
    """The focus A is told of after `client` set it."""
    s.focus(client, window, revert)
    return s.a.get_input_focus()


def selection_owner(s, client, window):
    """The owner A is told of after `client` took a selection for `window`."""
    atom = s.a.intern_atom("ZELVO_IDS_SELECTION")
    s.own(client, window, atom)
    return s.a.get_selection_owner(atom)


def gone_owner(s):
    atom = s.a.intern_atom("ZELVO_IDS_GONE")
    w = s.window("B.wo (goes)", s.b.screen().root, SEAM + 50, 150, 40, 40)
    s.own(s.b, w, atom)
    w.destroy()
    harness.sync(s.b)
    return s.a.get_selection_owner(atom)


def pointer(s, window, x, y):
    """QueryPointer of `window` with the pointer warped to (x, y) of the root."""
    s.warp(x, y)
    return window.query_pointer()


def installed(s, window, install=None):
    """ListInstalledColormaps, with `install` installed for the time of it."""
    if install:
        install.install_colormap()
        harness.sync(s.a)
    try:
        return window.list_installed_colormaps()
    finally:
        if install:
            install.uninstall_colormap()
            harness.sync(s.a)


def id_property(s, reader, kind, values):
    """A property of type `kind` written by A on w0, read back by `reader`."""
    atom = s.property(s.w0, f"ZELVO_IDS_TYPE_{kind}", kind, values(s))
    w = reader.create_resource_object("window", s.w0.id)
    r = w.get_property(atom, X.AnyPropertyType, 0, 100)
    data = r.value
    name = s.atom(r.property_type)
    if name == "atom WINDOW":
        data = [s.id(v) for v in data]
    elif name == "atom ATOM":
        data = [s.atom(v) for v in data]
    return {"type": name, "bytes_after": r.bytes_after, "format": r.format, "value": list(data)}


def fonts_with_info(s, pattern):
    """ListFontsWithInfo on a raw client (the library cannot read its
    reply): each reply's bytes past the sequence number, its font
    properties' atoms named."""
    c = test_ordering.RawClient(s.number, big_endian=False)
    try:
        name = pattern.encode()
        c.s.sendall(c.request(50, 0, struct.pack("<HH", 1, len(name)) + name +
                              b"\0" * (-len(name) % 4)))
        out = []
        while True:
            head = c.recv(32)
            if head[0] != 1:
                return f"answer of kind {head[0]}, code {head[1]}"
            body = head + c.recv(4 * struct.unpack("<I", head[4:8])[0])
            if head[1] == 0:  # the last reply has no name
                return out
            count = struct.unpack("<H", body[46:48])[0]
            props = [struct.unpack("<II", body[60 + 8 * i:68 + 8 * i]) for i in range(count)]
            out.append({"fields": body[4:60].hex(), "name": body[60 + 8 * count:][:head[1]],
                        "properties": s.font_properties(
                            [type("FontProp", (), {"name": n, "value": v}) for n, v in props])})
    finally:
        c.close()


def fixed_font(s):
    f = s.a.open_font("fixed")
    try:
        return f.query()
    finally:
        f.close()


# (request, case, answer of the scene): an answer is a reply object, whose
# fields are compared with the ids named, or a value already named.
ROWS = [
    ("GetInputFocus", "after SetInputFocus(root)", lambda s: focused(s, s.a, s.root)),
    ("GetInputFocus", "after SetInputFocus(a window on head 1)",
     lambda s: focused(s, s.a, s.w1)),
    ("GetInputFocus", "after SetInputFocus(a window on head 0)",
     lambda s: focused(s, s.a, s.w0, X.RevertToPointerRoot)),
    ("GetInputFocus", "after SetInputFocus(a window across the seam)",
     lambda s: focused(s, s.a, s.ws, X.RevertToNone)),
    ("GetInputFocus", "after SetInputFocus(PointerRoot)",
     lambda s: focused(s, s.a, X.PointerRoot)),
    ("GetInputFocus", "after SetInputFocus(None)", lambda s: focused(s, s.a, X.NONE)),
    ("GetInputFocus", "after another client's SetInputFocus(its window on head 1)",
     lambda s: focused(s, s.b, s.wb)),
    ("GetInputFocus", "after the focus window went, reverting to its parent",
     lambda s: gone_focus(s, X.RevertToParent)),
    ("GetInputFocus", "after the focus window went, reverting to PointerRoot",
     lambda s: gone_focus(s, X.RevertToPointerRoot)),
    ("GetSelectionOwner", "of a selection nobody owns",
     lambda s: s.a.get_selection_owner(s.a.intern_atom("ZELVO_IDS_NOBODY"))),
    ("GetSelectionOwner", "owned by the root", lambda s: selection_owner(s, s.a, s.root)),
    ("GetSelectionOwner", "owned by a window on head 1", lambda s: selection_owner(s, s.a, s.w1)),
    ("GetSelectionOwner", "owned by another client's window",
     lambda s: selection_owner(s, s.b, s.wb)),
    ("GetSelectionOwner", "after its owner went", gone_owner),
    ("QueryPointer", "root, over a window on head 0", lambda s: pointer(s, s.root, 130, 130)),
    ("QueryPointer", "root, over a window on head 1",
     lambda s: pointer(s, s.root, SEAM + 500, 250)),
    ("QueryPointer", "root, over another client's window",
     lambda s: pointer(s, s.root, SEAM + 650, 450)),
    ("QueryPointer", "root, over no window on head 1",
     lambda s: pointer(s, s.root, SEAM + 900, 700)),
    ("QueryPointer", "a window on head 1, over its child",
     lambda s: pointer(s, s.w1, SEAM + 330, 130)),
    ("QueryPointer", "a window on head 0, pointer on head 1",
     lambda s: pointer(s, s.w0, SEAM + 330, 130)),
    ("QueryPointer", "a window on head 1, pointer over a child on head 0",
     lambda s: pointer(s, s.w1, 125, 125)),
    ("QueryPointer", "a window across the seam, pointer on its head 1 part",
     lambda s: pointer(s, s.ws, SEAM + 90, 480)),
    ("QueryPointer", "root, over the window across the seam",
     lambda s: pointer(s, s.root, SEAM - 50, 450)),
    ("QueryPointer", "a window across the seam, over its child on head 1",
     lambda s: pointer(s, s.ws, SEAM + 40, 420)),
    ("QueryTree", "of the root", lambda s: s.root.query_tree()),
    ("QueryTree", "of a window on head 0", lambda s: s.w0.query_tree()),
    ("QueryTree", "of a window on head 1", lambda s: s.w1.query_tree()),
    ("QueryTree", "of a child on head 1", lambda s: s.c1.query_tree()),
    ("QueryTree", "of the window across the seam", lambda s: s.ws.query_tree()),
    ("QueryTree", "of its child on head 1", lambda s: s.cs.query_tree()),
    ("QueryTree", "of another client's window",
     lambda s: s.a.create_resource_object("window", s.wb.id).query_tree()),
    ("GetWindowAttributes", "of the root", lambda s: s.root.get_attributes()),
    ("GetWindowAttributes", "of a window on head 0", lambda s: s.w0.get_attributes()),
    ("GetWindowAttributes", "of a child on head 1", lambda s: s.c1.get_attributes()),
    ("GetWindowAttributes", "of the window across the seam", lambda s: s.ws.get_attributes()),
    ("GetWindowAttributes", "of an unmapped window", lambda s: s.wu.get_attributes()),
    ("GetWindowAttributes", "of a window with its own colormap", lambda s: s.wc.get_attributes()),
    ("GetWindowAttributes", "of a window of a 32-bit visual", lambda s: s.w32.get_attributes()),
    ("GetWindowAttributes", "of another client's window",
     lambda s: s.a.create_resource_object("window", s.wb.id).get_attributes()),
    ("GetGeometry", "of the root", lambda s: s.root.get_geometry()),
    ("GetGeometry", "of a window on head 1", lambda s: s.w1.get_geometry()),
    ("GetGeometry", "of a child on head 1", lambda s: s.c1.get_geometry()),
    ("GetGeometry", "of the window across the seam", lambda s: s.ws.get_geometry()),
    ("GetGeometry", "of a pixmap", lambda s: s.pm.get_geometry()),
    ("GetGeometry", "of another client's window",
     lambda s: s.a.create_resource_object("window", s.wb.id).get_geometry()),
    ("TranslateCoordinates", "root to a window on head 0, outside it",
     lambda s: s.w0.translate_coords(s.root, 0, 0)),
    ("TranslateCoordinates", "a window on head 0 to the root, over a window on head 1",
     lambda s: s.root.translate_coords(s.w0, SEAM + 210, 10)),
    ("TranslateCoordinates", "a window on head 1 to the root, over itself",
     lambda s: s.root.translate_coords(s.w1, 100, 100)),
    ("TranslateCoordinates", "root to root, over another client's window",
     lambda s: s.root.translate_coords(s.root, SEAM + 650, 450)),
    ("TranslateCoordinates", "root to root, over no window on head 1",
     lambda s: s.root.translate_coords(s.root, SEAM + 900, 700)),
    ("TranslateCoordinates", "head 1 to head 0, outside the target's children",
     lambda s: s.w0.translate_coords(s.w1, 10, 10)),
    ("TranslateCoordinates", "root to a window on head 1, over its child",
     lambda s: s.w1.translate_coords(s.root, SEAM + 330, 130)),
    ("TranslateCoordinates", "the window across the seam to the root, on head 1",
     lambda s: s.root.translate_coords(s.ws, 150, 50)),
    ("ListInstalledColormaps", "of the root", lambda s: installed(s, s.root)),
    ("ListInstalledColormaps", "of a window on head 1", lambda s: installed(s, s.w1)),
    ("ListInstalledColormaps", "with a client's colormap installed",
     lambda s: installed(s, s.w1, s.cm)),
    ("GetProperty", "type WINDOW, read back by its writer",
     lambda s: id_property(s, s.a, Xatom.WINDOW, lambda s: [s.root.id, s.w1.id, s.wb.id, 0])),
    ("GetProperty", "type WINDOW, read by another client",
     lambda s: id_property(s, s.b, Xatom.WINDOW, lambda s: [s.root.id, s.w1.id, s.wb.id, 0])),
    ("GetProperty", "type ATOM, read by another client",
     lambda s: id_property(s, s.b, Xatom.ATOM,
                           lambda s: [Xatom.WM_NAME, s.a.intern_atom("ZELVO_IDS_ATOM"), 0])),
    ("GetImage", "of a window on head 1",
     lambda s: s.w1.get_image(0, 0, 4, 4, X.ZPixmap, 0xffffffff)),
    ("GetImage", "of the window across the seam",
     lambda s: s.ws.get_image(96, 0, 8, 4, X.ZPixmap, 0xffffffff)),
    ("GetImage", "of a window of a 32-bit visual",
     lambda s: s.w32.get_image(0, 0, 2, 2, X.ZPixmap, 0xffffffff)),
    ("GetImage", "of a pixmap", lambda s: s.pm.get_image(0, 0, 4, 4, X.ZPixmap, 0xffffffff)),
    # Atoms are the server's own on both: these stay as controls.
    ("InternAtom", "of a predefined atom", lambda s: s.atom(s.a.intern_atom("WM_NAME", True))),
    ("InternAtom", "of a new name", lambda s: s.atom(s.a.intern_atom("ZELVO_IDS_NEW"))),
    ("InternAtom", "of a name that does not exist, only if it exists",
     lambda s: s.atom(s.a.intern_atom("ZELVO_IDS_NO_SUCH_ATOM", True))),
    ("ListProperties", "of a window with properties",
     lambda s: [s.atom(a) for a in s.w0.list_properties()]),
    ("QueryFont", "of fixed", fixed_font),
    ("ListFontsWithInfo", "of fixed", lambda s: fonts_with_info(s, "fixed")),
]


def answers(name, server_ids):
    """Every row's answer in a fresh scene on display `name`, ids named;
    server_ids() gives the names of the real server's ids."""
    s = Scene(name, server_ids)
    out = []
    try:
        for request, case, ask in ROWS:
            try:
                got = s.reply(ask(s))
            except error.XError as e:
                got = f"error {type(e).__name__}"
            out.append(((request, case), got))
    finally:
        s.focus(s.a, X.PointerRoot)
        s.close()
    return out


class ReplyIds(harness.WideProxyTestCase):

    def server_ids(self):
        """The real server's roots and default colormaps of each head, and
        the windows below its roots (the proxy's own among them)."""
        d = display.Display(self.xvfb.display)
        try:
            out = {}
            for i, screen in enumerate(d.display.info.roots):
                out[screen.root.id] = f"head {i}'s server root"
                out[screen.default_colormap.id] = f"head {i}'s server default colormap"
                level, depth = [screen.root], 0
                while level:
                    depth += 1
                    level = [c for w in level for c in w.query_tree().children]
                    for w in level:
                        out[w.id] = f"head {i}'s server window {w.id:#x} at depth {depth}"
            return out
        finally:
            d.close()

    def test_every_reply_with_an_id_is_asked(self):
        self.assertEqual(replies_with_ids() - {r for r, _, _ in ROWS}, set())

    def test_ids_in_replies_name_what_one_wide_screen_names(self):
        proxy = self.start_proxy()
        direct = answers(self.wide.display, dict)
        through = answers(proxy.display, self.server_ids)
        self.assertEqual([k for k, _ in through], [k for k, _ in direct])
        self.maxDiff = None
        for (key, got), (_, want) in zip(through, direct):
            with self.subTest(request=key[0], case=key[1]):
                self.assertEqual(got, want)


if __name__ == "__main__":
    harness.main()
