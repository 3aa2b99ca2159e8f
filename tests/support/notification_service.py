#!/usr/bin/env python3
"""A desktop's notification service for the tests, on the session bus (org.freedesktop.Notifications).

    notification_service.py DIRECTORY

Every call is appended to DIRECTORY/events.jsonl. A test clicks a notification's button through
the extra method org.vantilmore.TestNotifications.Invoke(id, action), which sends ActionInvoked
and closes the notification as a desktop does. DIRECTORY/ready appears once the name is owned.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
  <interface name="org.vantilmore.TestNotifications">
    <method name="Invoke">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="action_key" direction="in"/>
    </method>
  </interface>
</node>
"""
INFO = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
PATH = "/org/freedesktop/Notifications"

directory = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
shown = {}  # id -> summary
last_id = 0


def note(event):
    with open(os.path.join(directory, "events.jsonl"), "a") as f:
        f.write(json.dumps(event) + "\n")


def close(notification, reason):
    if shown.pop(notification, None) is not None:
        bus.emit_signal(None, PATH, "org.freedesktop.Notifications", "NotificationClosed",
                        GLib.Variant("(uu)", (notification, reason)))


def on_call(_bus, sender, _path, _interface, method, parameters, invocation):
    global last_id
    args = parameters.unpack()
    if method == "Notify":
        app_name, replaces, _icon, summary, body, actions, _hints, _timeout = args
        notification = replaces if replaces in shown else last_id + 1
        last_id = max(last_id, notification)
        shown[notification] = summary
        note({"call": "Notify", "id": notification, "app_name": app_name, "summary": summary, "body": body,
              "actions": actions, "sender": sender})
        invocation.return_value(GLib.Variant("(u)", (notification,)))
    elif method == "CloseNotification":
        note({"call": "CloseNotification", "id": args[0]})
        close(args[0], 3)
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("test", "vantilmore", "1", "1.2")))
    elif method == "Invoke":
        notification, key = args
        note({"call": "Invoke", "id": notification, "action_key": key})
        bus.emit_signal(None, PATH, "org.freedesktop.Notifications", "ActionInvoked",
                        GLib.Variant("(us)", (notification, key)))
        close(notification, 2)
        invocation.return_value(None)


def on_owned(_connection, _name):
    open(os.path.join(directory, "ready"), "w").close()


def main():
    for interface in ("org.freedesktop.Notifications", "org.vantilmore.TestNotifications"):
        bus.register_object(PATH, INFO.lookup_interface(interface), on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_owned, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
