"""A resource the server refuses to create leaves nothing behind in the
proxy: the client may use the same id again at once, as on the real server
directly."""

from Xlib import X, display, error
from Xlib.protocol import request

import harness
from harness import sync



def unused_font_id(d):
    """An id of the client's own that names no font: the proxy hands it on
    and the server refuses it (an id of nobody's the proxy refuses itself)."""
    return d.display.allocate_resource_id()


def refuse_then_reuse(name):
    """CreateGC with a bad font, then the same id without one; the errors
    each request got, as (error class name, bad value)."""
    d = display.Display(name)
    root = d.screen().root
    gc = d.display.allocate_resource_id()
    font = unused_font_id(d)
    results = []
    for attrs in ({"font": font}, {"foreground": d.screen().black_pixel}):
        caught = []
        request.CreateGC(display=d.display, onerror=lambda e, r: caught.append(e), cid=gc, drawable=root,
                         attrs=attrs)
        sync(d)
        results.append([(type(e).__name__, e.resource_id.id if hasattr(e.resource_id, "id") else e.resource_id) for e in caught])
    # The second GC is usable and can be freed.
    caught = []
    request.FreeGC(display=d.display, onerror=lambda e, r: caught.append(e), gc=gc)
    sync(d)
    results.append([type(e).__name__ for e in caught])
    d.close()
    return results


class RefusedCreation(harness.ProxyTestCase):
    def test_gc_with_bad_font_leaves_no_record(self):
        direct = refuse_then_reuse(f"{self.xvfb.display}.0")
        proxy = self.start_proxy()
        through = refuse_then_reuse(proxy.display)
        self.assertEqual([[n for n, _ in r] for r in direct[:2]], [["BadFont"], []])
        self.assertEqual(through, direct)

    def test_many_refusals_in_a_row(self):
        # Each refusal frees its record: the table does not fill up, and the
        # last id is as usable as the first.
        proxy = self.start_proxy()
        d = display.Display(proxy.display)
        root = d.screen().root
        gc = d.display.allocate_resource_id()
        font = unused_font_id(d)
        caught = []
        for _ in range(50):
            request.CreateGC(display=d.display, onerror=lambda e, r: caught.append(e), cid=gc, drawable=root,
                             attrs={"font": font})
            sync(d)
        self.assertEqual([type(e).__name__ for e in caught], ["BadFont"] * 50)
        caught.clear()
        request.CreateGC(display=d.display, onerror=lambda e, r: caught.append(e), cid=gc, drawable=root,
                         attrs={})
        sync(d)
        self.assertEqual(caught, [])
        d.close()


if __name__ == "__main__":
    harness.main()
