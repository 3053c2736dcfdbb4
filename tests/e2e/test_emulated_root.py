"""TrueColor heads that offer only an emulated PseudoColor visual, which is
then the root visual: what clients see and draw is checked against an 8-bit
PseudoColor Xvfb as wide as both heads."""

import re
import subprocess

import harness
from test_colours import head_windows, xwd_colours
from Xlib import X, display


def xdpyinfo(name):
    return subprocess.run(["xdpyinfo", "-display", name], capture_output=True, text=True,
                          check=True, timeout=20).stdout


def screen_facts(text):
    """The lines of xdpyinfo's first screen that say what its clients get,
    and its visuals as blocks of lines without their ids."""
    screen = text[text.index("screen #0:"):]
    facts = {key: re.search(rf"{key}:\s+(.*)", screen).group(1)
             for key in ("depth of root window", "default number of colormap cells",
                         "preallocated pixels", "number of visuals", "default visual id")}
    visuals = []
    for block in screen.split("  visual:\n")[1:]:
        lines = [line.strip() for line in block.splitlines() if line.startswith("    ")]
        ident = lines.pop(0)
        visuals.append((ident.split()[-1], tuple(lines)))
    return facts, visuals


def shown_through_heads(xvfb):
    """The proxy's wide screen as both heads show it, side by side: each
    head's pixels through the colormap of the window that covers it."""
    heads = [xwd_colours(f"{xvfb.display}.{i}", window)
             for i, (_, window, _, _) in enumerate(head_windows(xvfb))]
    return [left + right for left, right in zip(*heads)]


# Colours by name and of private cells, drawn with the default colormap in
# a window of the parent's visual and depth.
NAMES = ["forest green", "navy", "gold", "orchid", "DarkSlateGray"]
CELLS = [(0x3000, 0x8000, 0xffff), (0x4000, 0x8000, 0xdfff), (0x5000, 0x8000, 0xbfff)]


def draw_with_default_colormap(name):
    """The drawing of a client that stays connected (so that the server
    keeps its root and colours): named colours, private cells with stored
    colours, a window across the seam with the parent's visual and depth,
    its border, rectangles, text in the default GC's pixels and a child
    with the screen's black and white."""
    d = display.Display(name)
    s = d.screen()
    cm = s.default_colormap
    pixels = [cm.alloc_named_color(n).pixel for n in NAMES]
    cells = cm.alloc_color_cells(False, len(CELLS), 0).pixels
    cm.store_colors([(p, r, g, b, 7) for p, (r, g, b) in zip(cells, CELLS)])
    cm.store_named_color("turquoise", cells[-1], 7)
    w = s.root.create_window(100, 440, 1800, 300, 3, X.CopyFromParent, X.InputOutput,
                             X.CopyFromParent, background_pixel=pixels[0], border_pixel=cells[0])
    w.map()
    for i, p in enumerate(pixels + cells):
        w.fill_rectangle(w.create_gc(foreground=p), 20 + 200 * i, 20, 180, 100)
    gc = w.create_gc()  # foreground 0 and background 1
    gc.change(font=d.open_font("fixed"))
    w.image_text(gc, 30, 180, "Image text with the default pixels " * 3)
    w.poly_text(gc, 930, 220, [b"Polytext across the seam"])
    child = w.create_window(1400, 140, 300, 120, 2, X.CopyFromParent, X.InputOutput,
                            X.CopyFromParent, background_pixel=s.white_pixel,
                            border_pixel=s.black_pixel)
    child.map()
    d.get_input_focus()
    return d


class EmulatedRootVisual(harness.WideProxyTestCase):
    """self.wide is the 8-bit PseudoColor reference."""

    wide_size = "2048x768x8"

    def only_emulated(self):
        args = ["logTypes", "steps"]
        for i in range(2):
            args += ["screen", f"{self.xvfb.display}.{i}", "emulateVisual", "PseudoColor8", "only"]
        p = harness.Proxy(args)
        self.proxies.append(p)
        return p

    def test_the_emulated_visual_is_the_only_and_the_root_visual(self):
        p = self.only_emulated()
        holder = display.Display(p.display)
        facts, visuals = screen_facts(xdpyinfo(p.display))
        self.assertEqual(len(visuals), 1, visuals)
        ident, lines = visuals[0]
        self.assertEqual(facts["default visual id"], ident)
        self.assertIn("class:    PseudoColor", lines)
        # As an 8-bit PseudoColor server describes its own default visual.
        wanted, wanted_visuals = screen_facts(xdpyinfo(self.wide.display))
        self.assertIn(lines, [v for i, v in wanted_visuals if i == wanted["default visual id"]])
        for key in ("depth of root window", "default number of colormap cells", "preallocated pixels"):
            self.assertEqual(facts[key], wanted[key], key)
        # The start-up line of the screen's features (logged just after the
        # ready signal) names the root's depth.
        shown = harness.wait_until(lambda: re.search(r"\d+x\d+x(\d+) \d+x\d+mm \d+x\d+dpi", p.log()))
        self.assertIsNotNone(shown, p.log())
        self.assertEqual(f"{shown.group(1)} planes", wanted["depth of root window"])
        # The heads show the emulated default colormap: it is installed
        # there and covers each whole head.
        for count, _, colormap, installed in head_windows(self.xvfb):
            self.assertEqual((count, installed), (1, [colormap]))
        # Nothing drawn yet: the root's pattern of the screen's black and white.
        self.assertEqual({c for row in shown_through_heads(self.xvfb) for c in row},
                         {(0, 0, 0), (0xff, 0xff, 0xff)})
        # After the reset that the last client's end brings, a client again
        # finds black and white in the default colormap, on both heads.
        holder.close()
        self.assertTrue(harness.wait_until(lambda: p.log().count("Installing default colormap") == 4),
                        p.log())
        d = display.Display(p.display)
        s = d.screen()
        self.assertEqual((s.root_depth, s.black_pixel, s.white_pixel), (8, 0, 1))
        self.assertEqual([c.id for c in s.root.list_installed_colormaps()], [s.default_colormap.id])
        w = s.root.create_window(1000, 300, 48, 20, 2, X.CopyFromParent, X.InputOutput,
                                 X.CopyFromParent, background_pixel=s.white_pixel,
                                 border_pixel=s.black_pixel)
        w.map()
        d.get_input_focus()
        shown = shown_through_heads(self.xvfb)
        self.assertEqual([shown[310][x] for x in (1001, 1010, 1040, 1050)],
                         [(0, 0, 0), (0xff, 0xff, 0xff), (0xff, 0xff, 0xff), (0, 0, 0)])
        d.close()

    def test_clients_draw_as_on_an_8_bit_server(self):
        p = self.only_emulated()
        names = (p.display, self.wide.display)
        holders = [draw_with_default_colormap(n) for n in names]
        clients = []
        try:
            for n in names:
                subprocess.run(["xsetroot", "-display", n, "-solid", "red"], check=True, timeout=20)
                clients.append(subprocess.Popen(["xlogo", "-display", n, "-geometry", "600x300+700+100"]))
            # Each xlogo draws when its window is exposed: wait for both
            # screens to stop changing before comparing.
            # A row through the logo: black strokes on white, the red root beside.
            drawn = lambda rows: {(0, 0, 0), (0xff, 0xff, 0xff), (0xff, 0, 0)} <= set(rows[250])
            shots = []

            def settled():
                shots.append((shown_through_heads(self.xvfb), xwd_colours(self.wide.display)))
                return len(shots) > 1 and shots[-1] == shots[-2] and drawn(shots[-1][1])
            harness.wait_until(settled, timeout=30, step=0.2)
            through, direct = shots[-1]
            self.assertTrue(drawn(direct), "xlogo drew nothing")
            differing = [y for y in range(768) if through[y] != direct[y]]
            self.assertEqual(differing, [], "rows that differ")
        finally:
            for c in clients:
                c.terminate()
                c.wait()
            for d in holders:
                d.close()


if __name__ == "__main__":
    harness.main()
