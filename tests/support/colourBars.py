#!/usr/bin/python3
"""A full-screen GTK 3 window of eight vertical colour bars for the screen
cast's tests. The bars swap between their order and its reverse every
interval, so the compositor keeps damaging the screen and sending frames.
The bars are empty labels painted by CSS, so no cairo binding is needed.

Usage: colourBars.py [interval-ms]   (GDK_BACKEND=wayland, WAYLAND_DISPLAY set)
Prints "ready" once the window is mapped.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

# Red, green, blue of each bar, left to right; the tests hold the same table.
BARS = [
    (255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
    (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0),
]


def style(bars):
    rules = ["#bar%d { background-color: rgb(%d,%d,%d); }" % ((i,) + rgb) for i, rgb in enumerate(bars)]
    return "\n".join(rules).encode()


class Bars(Gtk.Window):
    def __init__(self, interval_ms):
        super().__init__(title="colourBars")
        self.reversed = False
        self.provider = Gtk.CssProvider()
        self.provider.load_from_data(style(BARS))
        Gtk.StyleContext.add_provider_for_screen(self.get_screen(), self.provider,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_USER)
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True, spacing=0)
        for i in range(len(BARS)):
            bar = Gtk.Label(label="")
            bar.set_name("bar%d" % i)
            row.pack_start(bar, True, True, 0)
        self.add(row)
        self.connect("destroy", Gtk.main_quit)
        self.connect("map-event", self.on_map)
        GLib.timeout_add(interval_ms, self.on_tick)
        self.fullscreen()

    def on_map(self, *_):
        print("ready", flush=True)
        return False

    def on_tick(self):
        self.reversed = not self.reversed
        self.provider.load_from_data(style(list(reversed(BARS)) if self.reversed else BARS))
        return True


def main():
    interval = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    Bars(interval).show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
