"""Errors the real server sends reach the client as the same server would
send them directly: the client's bad value, its major opcode, one error per
request however many heads refused it. MappingNotify reaches every client
once."""

import subprocess
import time

from Xlib import X, display, error
from Xlib.protocol import request

import harness


def errors_of(name):
    """(request, error class, bad value, major opcode) of each error, in order."""
    d = display.Display(name)
    root = d.screen().root
    unknown = d.display.allocate_resource_id()  # allocated, never created
    got = []

    def record(what, e):
        value = e.resource_id.id if hasattr(e.resource_id, "id") else e.resource_id
        # Each connection has its own id base: the id the client gave.
        value = "the client's id" if value == unknown else value
        got.append((what, type(e).__name__, value, e.major_opcode))

    def catch(what):
        return lambda e, r: record(what, e)

    def replied(what, make, **args):
        try:
            make(display=d.display, **args)
        except error.XError as e:
            record(what, e)

    request.DeleteProperty(display=d.display, onerror=catch("DeleteProperty"), window=unknown,
                           property=X.NONE + 1)
    replied("GetProperty window", request.GetProperty, delete=False, window=unknown, property=1,
            type=0, long_offset=0, long_length=1)
    replied("GetProperty atom", request.GetProperty, delete=False, window=root, property=0x7ffff0,
            type=0, long_offset=0, long_length=1)
    request.FreeGC(display=d.display, onerror=catch("FreeGC"), gc=unknown)
    replied("QueryBestSize", request.QueryBestSize, item_class=0, drawable=unknown, width=8,
            height=8)
    request.FreePixmap(display=d.display, onerror=catch("FreePixmap"), pixmap=unknown)
    request.CloseFont(display=d.display, onerror=catch("CloseFont"), font=unknown)
    request.FreeColormap(display=d.display, onerror=catch("FreeColormap"), cmap=unknown)
    d.get_input_focus()
    d.close()
    return got


class ServerErrors(harness.ProxyTestCase):
    def test_errors_as_the_server_gives_them(self):
        direct = errors_of(f"{self.xvfb.display}.0")
        # Every request above reaches the server and fails there.
        self.assertEqual([e[1] for e in direct],
                         ["BadWindow", "BadWindow", "BadAtom", "BadGC", "BadDrawable", "BadPixmap",
                          "BadFont", "BadColor"])
        proxy = self.start_proxy()
        self.assertEqual(errors_of(proxy.display), direct)
        self.assertNotIn("UNSUPPORTED", proxy.log())

    def test_mapping_notify_reaches_every_client_once(self):
        proxy = self.start_proxy()
        clients = [display.Display(proxy.display) for _ in range(2)]
        for c in clients:
            c.get_input_focus()
        keycode = 200
        before = subprocess.run(["xmodmap", "-display", f"{self.xvfb.display}.0", "-pke"],
                                capture_output=True, text=True).stdout
        line = next((l for l in before.splitlines() if l.split()[1:2] == [str(keycode)]),
                    f"keycode {keycode} =")
        try:
            subprocess.run(["xmodmap", "-display", f"{self.xvfb.display}.0", "-e",
                            f"keycode {keycode} = F20"], check=True)
            counts = []
            for c in clients:
                seen = []
                deadline = time.time() + 5
                while time.time() < deadline and not seen:
                    while c.pending_events():
                        seen.append(c.next_event())
                    if not seen:
                        time.sleep(0.05)
                c.get_input_focus()
                while c.pending_events():
                    seen.append(c.next_event())
                counts.append([e.type for e in seen])
            self.assertEqual(counts, [[X.MappingNotify], [X.MappingNotify]])
        finally:
            subprocess.run(["xmodmap", "-display", f"{self.xvfb.display}.0", "-e", line])
            for c in clients:
                c.close()
        self.assertNotIn("UNSUPPORTED", proxy.log())


if __name__ == "__main__":
    harness.main()
