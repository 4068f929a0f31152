#!/usr/bin/python3
"""The compositor's ScreenCast service on a session bus, for rigs without
Mutter: sessions record any monitor by naming a PipeWire node of the test's
own (tests/support/pwVideoSource), announced on Start as Mutter does.

Usage: screenCastStandIn.py NODE_ID   (DBUS_SESSION_BUS_ADDRESS set)
Prints "ready" once it owns org.gnome.Mutter.ScreenCast.
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.gnome.Mutter.ScreenCast"
ROOT = "/org/gnome/Mutter/ScreenCast"
XML = """
<node>
  <interface name="org.gnome.Mutter.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="Version" type="i" access="read"/>
  </interface>
  <interface name="org.gnome.Mutter.ScreenCast.Session">
    <method name="Start"/>
    <method name="Stop"/>
    <method name="RecordMonitor">
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="Closed"/>
  </interface>
  <interface name="org.gnome.Mutter.ScreenCast.Stream">
    <signal name="PipeWireStreamAdded"><arg type="u"/></signal>
  </interface>
</node>
"""


class StandIn:
    def __init__(self, node):
        self.node = node
        self.info = Gio.DBusNodeInfo.new_for_xml(XML)
        self.count = 0
        self.registrations = {}
        self.streams = {}
        self.connection = None

    def register(self, path, interface):
        reg = self.connection.register_object(path, self.info.lookup_interface(interface), self.on_call, None, None)
        self.registrations.setdefault(path, []).append(reg)

    def unregister(self, path):
        for reg in self.registrations.pop(path, []):
            self.connection.unregister_object(reg)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "CreateSession":
            self.count += 1
            session = "%s/Session/u%d" % (ROOT, self.count)
            self.register(session, NAME + ".Session")
            invocation.return_value(GLib.Variant("(o)", (session,)))
        elif method == "RecordMonitor":
            self.count += 1
            stream = "%s/Stream/u%d" % (ROOT, self.count)
            self.register(stream, NAME + ".Stream")
            self.streams[path] = stream
            invocation.return_value(GLib.Variant("(o)", (stream,)))
        elif method == "Start":
            invocation.return_value(None)
            stream = self.streams.get(path)
            if stream is not None:
                GLib.idle_add(self.announce, stream)
        elif method == "Stop":
            invocation.return_value(None)
            self.unregister(self.streams.pop(path, ""))
            self.unregister(path)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def announce(self, stream):
        self.connection.emit_signal(None, stream, NAME + ".Stream", "PipeWireStreamAdded",
                                    GLib.Variant("(u)", (self.node,)))
        return False

    def on_bus(self, connection, name):
        self.connection = connection
        self.register(ROOT, NAME)

    def on_name(self, connection, name):
        print("ready", flush=True)


def main():
    stand_in = StandIn(int(sys.argv[1]))
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, stand_in.on_bus, stand_in.on_name,
                     lambda *_: sys.exit(1))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
