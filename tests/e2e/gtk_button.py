"""A GTK 3 window with one button at the place the arguments give: prints
"mapped" once it is shown and "clicked" when the button is clicked, then
ends (after 30 s at the latest)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="zelvo-gtk-button")
window.set_decorated(False)
button = Gtk.Button(label="Press")


def clicked(_):
    print("clicked", flush=True)
    Gtk.main_quit()


button.connect("clicked", clicked)
window.add(button)
window.set_default_size(160, 80)
window.move(int(sys.argv[1]), int(sys.argv[2]))
window.connect("map-event", lambda *_: print("mapped", flush=True))
window.show_all()
GLib.timeout_add(30000, Gtk.main_quit)
Gtk.main()
