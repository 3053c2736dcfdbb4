"""The cursors the proxy makes on every head, read back from each real
screen through XFixes: its root windows show the head cursor, the view
windows beneath them the invisible cursor."""

import os
import subprocess

import harness
from Xlib import display as xdisplay


def cursor_image(d):
    d.xfixes_query_version()
    r = d.xfixes_get_cursor_image(d.screen().root)
    return (r.width, r.height, r.xhot, r.yhot, [p & 0xffffffff for p in r.cursor_image])


def pointer_path(d):
    """The windows under the pointer, from the top level down."""
    path, w = [], d.screen().root
    while True:
        child = w.query_pointer().child
        if not child:
            return path
        path.append(child)
        w = child


class HeadCursors(harness.ProxyTestCase):
    def test_every_head_has_the_invisible_cursor_under_the_proxys_root(self):
        self.start_proxy()
        images = []
        for s in range(self.screens):
            subprocess.run(["xdotool", "mousemove", "--screen", str(s), "300", "200"],
                           env={**os.environ, "DISPLAY": self.xvfb.display}, check=True)
            d = xdisplay.Display(f"{self.xvfb.display}.{s}")
            try:
                path = pointer_path(d)
                # The head's background window, its view window, the root.
                self.assertEqual(len(path), 3, path)
                head_cursor = cursor_image(d)
                self.assertEqual(head_cursor[:2], (16, 16))
                images.append(head_cursor)
                # Without the root window the pointer is over the view window.
                path[-1].unmap()
                d.sync()
                self.assertEqual(pointer_path(d), path[:2])
                self.assertEqual(cursor_image(d), (1, 1, 0, 0, [0]))
            finally:
                d.close()
        # The same head cursor on every head.
        self.assertEqual(images[0], images[1])


if __name__ == "__main__":
    harness.main()
