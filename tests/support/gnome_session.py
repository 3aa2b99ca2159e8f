#!/usr/bin/env python3
"""GNOME's session manager and a panel's status-notifier host for the tests, on the session bus.

    gnome_session.py DIRECTORY

Neither gnome-session nor a panel runs here. The session manager registers clients (nothing ends the
session here), answers Inhibit with a cookie and Uninhibit; the host (org.kde.StatusNotifierWatcher, as GNOME's and KDE's panels provide it)
takes the items that register. Every call is appended to DIRECTORY/events.jsonl, the item's
bus name and object path included, so a test reads the item itself over the bus. The file
DIRECTORY/ready appears once both names are owned.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
    <method name="UnregisterClient">
      <arg type="o" name="client_id" direction="in"/>
    </method>
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="inhibit_cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="inhibit_cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" name="is_ok" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg type="u" name="flags"/></signal>
    <signal name="EndSession"><arg type="u" name="flags"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg type="s" name="service" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg type="s" name="service" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
INFO = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

directory = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
inhibitions = {}  # cookie -> flags
clients = {}  # object path -> registration
items = []  # "bus name/object path"
owned = set()


def note(event):
    with open(os.path.join(directory, "events.jsonl"), "a") as f:
        f.write(json.dumps(event) + "\n")


def on_session_manager(_bus, sender, _path, _interface, method, parameters, invocation):
    args = parameters.unpack()
    if method == "RegisterClient":
        client = f"/org/gnome/SessionManager/Client{len(clients) + 1}"
        clients[client] = bus.register_object(client, INFO.lookup_interface("org.gnome.SessionManager.ClientPrivate"),
                                              on_client, None, None)
        note({"call": "RegisterClient", "app_id": args[0], "client": client, "sender": sender})
        invocation.return_value(GLib.Variant("(o)", (client,)))
    elif method == "UnregisterClient":
        registration = clients.pop(args[0], None)
        if registration:
            bus.unregister_object(registration)
        note({"call": "UnregisterClient", "client": args[0], "sender": sender})
        invocation.return_value(None)
    elif method == "Inhibit":
        app_id, window, reason, flags = args
        cookie = len(inhibitions) + 1
        inhibitions[cookie] = flags
        note({"call": "Inhibit", "app_id": app_id, "window": window, "reason": reason, "flags": flags,
              "cookie": cookie, "sender": sender})
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
    elif method == "Uninhibit":
        inhibitions.pop(args[0], None)
        note({"call": "Uninhibit", "cookie": args[0], "sender": sender})
        invocation.return_value(None)
    elif method == "IsInhibited":
        invocation.return_value(GLib.Variant("(b)", (any(f & args[0] for f in inhibitions.values()),)))


def on_client(_bus, _sender, _path, _interface, _method, _parameters, invocation):
    invocation.return_value(None)


def on_watcher(_bus, sender, _path, _interface, method, parameters, invocation):
    (service,) = parameters.unpack()
    if method == "RegisterStatusNotifierItem":
        # An item names its object path, or its bus name with the path left to the default.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(name + path)
        note({"call": "RegisterStatusNotifierItem", "name": name, "path": path})
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + path,)))
    invocation.return_value(None)


def on_watcher_property(_bus, _sender, _path, _interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def on_owned(_connection, name):
    owned.add(name)
    if len(owned) == 2:
        open(os.path.join(directory, "ready"), "w").close()


def main():
    bus.register_object("/org/gnome/SessionManager", INFO.lookup_interface("org.gnome.SessionManager"),
                        on_session_manager, None, None)
    bus.register_object("/StatusNotifierWatcher", INFO.lookup_interface("org.kde.StatusNotifierWatcher"),
                        on_watcher, on_watcher_property, None)
    for name in ("org.gnome.SessionManager", "org.kde.StatusNotifierWatcher"):
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_owned, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
