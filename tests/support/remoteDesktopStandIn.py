#!/usr/bin/python3
"""The compositor's RemoteDesktop service for tests, on a bus of the test's own.

Owns org.gnome.Mutter.RemoteDesktop on the bus of DBUS_SESSION_BUS_ADDRESS and
serves CreateSession and the sessions' Start, Stop and ConnectToEIS: each
ConnectToEIS hands out a new connection to the EIS server's socket. Every call
goes to the record file as one line of tab-separated fields (method, object
path, argument signature, the arguments as GVariant text with their types),
and "ready" is printed once the name is owned.

  remoteDesktopStandIn.py --record FILE [--eis-socket PATH] [--no-eis]

--no-eis leaves ConnectToEIS out of the session interface, as in compositors
without it: the call then fails with UnknownMethod.
"""
import argparse
import socket
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.gnome.Mutter.RemoteDesktop"
OBJECT_PATH = "/org/gnome/Mutter/RemoteDesktop"
SESSION_PREFIX = OBJECT_PATH + "/Session/"

SERVICE_XML = """
<node>
  <interface name="org.gnome.Mutter.RemoteDesktop">
    <method name="CreateSession"><arg type="o" direction="out"/></method>
  </interface>
</node>"""

SESSION_XML = """
<node>
  <interface name="org.gnome.Mutter.RemoteDesktop.Session">
    <method name="Start"/>
    <method name="Stop"/>
    %s
    <signal name="Closed"/>
  </interface>
</node>"""

CONNECT_TO_EIS_XML = """<method name="ConnectToEIS">
      <arg type="a{sv}" direction="in"/><arg type="h" direction="out"/>
    </method>"""


class StandIn:
    def __init__(self, options):
        self.options = options
        self.record_file = open(options.record, "a", buffering=1)
        self.count = 0
        self.sessions = {}
        self.service_info = Gio.DBusNodeInfo.new_for_xml(SERVICE_XML).interfaces[0]
        connect = "" if options.no_eis else CONNECT_TO_EIS_XML
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML % connect).interfaces[0]

    def record(self, method, path, parameters):
        signature = parameters.get_type_string() if parameters is not None else "()"
        printed = parameters.print_(True) if parameters is not None else "()"
        self.record_file.write("\t".join((method, path, signature, printed)) + "\n")

    def start(self):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.connection.register_object(OBJECT_PATH, self.service_info, self.on_service_call, None, None)
        Gio.bus_own_name_on_connection(self.connection, BUS_NAME, Gio.BusNameOwnerFlags.NONE,
                                       self.on_name_acquired, self.on_name_lost)

    def on_name_acquired(self, connection, name):
        print("ready", flush=True)

    def on_name_lost(self, connection, name):
        print("name lost", file=sys.stderr, flush=True)
        sys.exit(1)

    def on_service_call(self, connection, sender, path, interface, method, parameters, invocation):
        self.record(method, path, parameters)
        if method != "CreateSession":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        self.count += 1
        session_path = SESSION_PREFIX + str(self.count)
        self.sessions[session_path] = connection.register_object(
            session_path, self.session_info, self.on_session_call, None, None)
        invocation.return_value(GLib.Variant("(o)", (session_path,)))

    def on_session_call(self, connection, sender, path, interface, method, parameters, invocation):
        self.record(method, path, parameters)
        if method == "Start":
            invocation.return_value(None)
        elif method == "Stop":
            registration = self.sessions.pop(path, None)
            if registration is not None:
                connection.unregister_object(registration)
                connection.emit_signal(None, path, interface, "Closed", None)
            invocation.return_value(None)
        elif method == "ConnectToEIS":
            self.connect_to_eis(invocation)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def connect_to_eis(self, invocation):
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            peer.connect(self.options.eis_socket)
        except OSError as error:
            peer.close()
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", str(error))
            return
        fds = Gio.UnixFDList.new_from_array([peer.detach()])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--eis-socket", default="")
    parser.add_argument("--no-eis", action="store_true")
    options = parser.parse_args()
    stand_in = StandIn(options)
    stand_in.start()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
