#!/usr/bin/env python3
"""The desktop's ScreenCast and Inhibit portals for the tests, on the session bus, in front of headless mutter.

It forwards to mutter's own screen-cast interface, so the PipeWire stream and its frames are
real; only the consent dialog is scripted. Before each start without a known restore token the
dialog "answers" what the file $RECORDER_TEST_PORTAL_DIR/answer says: "accept" (the screen; also
when the file is missing), "window WIDTHxHEIGHT" (the focused window, of that size), "cancel", or
"silent" (the dialog never answers). A known restore token skips the dialog and records what was
chosen with it, as on a real desktop.
Each SelectSources call's options are appended to $RECORDER_TEST_PORTAL_DIR/requests.jsonl; each
request or session the caller closes, as "request PATH" or "session PATH", to .../closed.
Inhibit keeps nothing from ending the session here: each call, and the closing of the request
that ends it, is appended to $RECORDER_TEST_PORTAL_DIR/inhibit.jsonl.
"""
import json
import os
import socket
import sys
import uuid

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
MONITOR, WINDOW = 1, 2
# The size of mutter's virtual monitor, as with-services.sh made it.
SIZE = tuple(int(side) for side in os.environ.get("RECORDER_TEST_WAYLAND_SIZE", "1280x720").split("x"))

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" name="window" direction="in"/><arg type="u" name="flags" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
</node>
"""
INFO = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
directory = os.environ.get("RECORDER_TEST_PORTAL_DIR", "")
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
mutter = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES, None, "org.gnome.Mutter.ScreenCast",
                                "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", None)
sessions = {}  # portal session path -> {"options": ..., "mutter": mutter session path, "registration": id}
tokens = {}  # restore token -> the choice made: (source type, size)
requests = {}  # request path -> registration, for the requests left unanswered
inhibitions = set()  # the requests of the inhibitions in force


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond_later(path, response, results):
    """The Response signal on a request object, after the method has returned its handle."""
    def emit():
        bus.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (response, results)))
        return False
    GLib.timeout_add(20, emit)


def request_path(sender, options):
    token = options.get("handle_token", "t" + uuid.uuid4().hex)
    return f"{PATH}/request/{sender_part(sender)}/{token}"


def answer():
    try:
        with open(os.path.join(directory, "answer")) as f:
            return f.read().strip() or "accept"
    except OSError:
        return "accept"


def mutter_call(path, interface, method, args, signature):
    return bus.call_sync("org.gnome.Mutter.ScreenCast", path, interface, method,
                         GLib.Variant(signature, args) if signature else None, None, Gio.DBusCallFlags.NONE, -1, None)


def note_closed(kind, path):
    if directory:
        with open(os.path.join(directory, "closed"), "a") as f:
            f.write(f"{kind} {path}\n")


def chosen():
    """What the dialog's answer chooses: (source type, size)."""
    words = answer().split()
    if words[0] == "window" and len(words) == 2:
        return WINDOW, tuple(int(side) for side in words[1].split("x"))
    return MONITOR, SIZE


def start(session, request):
    options = session["options"]
    restored = options.get("restore_token") in tokens
    if not restored and answer() == "cancel":
        respond_later(request, 1, {})
        return
    if not restored and answer() == "silent":
        # The dialog stays up until the caller closes its request.
        requests[request] = bus.register_object(request, INFO.lookup_interface("org.freedesktop.portal.Request"),
                                                on_request_call, None, None)
        return
    source, size = tokens[options["restore_token"]] if restored else chosen()
    cursor = {1: 0, 2: 1, 4: 2}.get(options.get("cursor_mode", 1), 0)
    created = mutter.call_sync("CreateSession", GLib.Variant("(a{sv})", ({},)), Gio.DBusCallFlags.NONE, -1, None)
    mutter_session = created.unpack()[0]
    session["mutter"] = mutter_session
    properties = {"cursor-mode": GLib.Variant("u", cursor)}
    if source == WINDOW:
        # Without a window id mutter records the focused window.
        recorded = mutter_call(mutter_session, "org.gnome.Mutter.ScreenCast.Session", "RecordWindow",
                               (properties,), "(a{sv})")
    else:
        recorded = mutter_call(mutter_session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                               ("", properties), "(sa{sv})")
    stream_path = recorded.unpack()[0]

    def on_stream_added(_bus, _sender, _path, _interface, _signal, parameters):
        node = parameters.unpack()[0]
        results = {"streams": GLib.Variant("a(ua{sv})", [(node, {
            "size": GLib.Variant("(ii)", size), "position": GLib.Variant("(ii)", (0, 0)),
            "source_type": GLib.Variant("u", source)})])}
        if options.get("persist_mode", 0) == 2:
            # A new token after every start, the old one forgotten, as the desktop does.
            tokens.pop(options.get("restore_token"), None)
            token = uuid.uuid4().hex
            tokens[token] = (source, size)
            results["restore_token"] = GLib.Variant("s", token)
        respond_later(request, 0, results)

    bus.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream",
                         "PipeWireStreamAdded", stream_path, None, Gio.DBusSignalFlags.NONE, on_stream_added)
    mutter_call(mutter_session, "org.gnome.Mutter.ScreenCast.Session", "Start", None, None)


def close_session(path):
    session = sessions.pop(path, None)
    if not session:
        return
    if session.get("mutter"):
        try:
            mutter_call(session["mutter"], "org.gnome.Mutter.ScreenCast.Session", "Stop", None, None)
        except GLib.Error:
            pass
    bus.unregister_object(session["registration"])


def on_session_call(_bus, _sender, path, _interface, method, _parameters, invocation):
    note_closed("session", path)
    close_session(path)
    invocation.return_value(None)


def note_inhibit(event):
    if directory:
        with open(os.path.join(directory, "inhibit.jsonl"), "a") as f:
            f.write(json.dumps(event) + "\n")


def on_inhibit_call(_bus, sender, _path, _interface, _method, parameters, invocation):
    window, flags, options = parameters.unpack()
    request = request_path(sender, options)
    # The inhibition lasts until the caller closes the request.
    requests[request] = bus.register_object(request, INFO.lookup_interface("org.freedesktop.portal.Request"),
                                            on_request_call, None, None)
    inhibitions.add(request)
    note_inhibit({"call": "Inhibit", "window": window, "flags": flags, "reason": options.get("reason", ""),
                  "handle": request})
    invocation.return_value(GLib.Variant("(o)", (request,)))


def on_request_call(_bus, _sender, path, _interface, _method, _parameters, invocation):
    note_closed("request", path)
    if path in inhibitions:
        inhibitions.discard(path)
        note_inhibit({"call": "Close", "handle": path})
    registration = requests.pop(path, None)
    if registration:
        bus.unregister_object(registration)
    invocation.return_value(None)


def on_call(_bus, sender, _path, _interface, method, parameters, invocation):
    args = parameters.unpack()
    if method == "CreateSession":
        options = args[0]
        session = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        registration = bus.register_object(session, INFO.lookup_interface("org.freedesktop.portal.Session"),
                                           on_session_call, None, None)
        sessions[session] = {"options": {}, "registration": registration}
        request = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond_later(request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "SelectSources":
        session, options = args
        if directory:
            with open(os.path.join(directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(options) + "\n")
        sessions[session]["options"] = options
        request = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond_later(request, 0, {})
    elif method == "Start":
        session, _parent, options = args
        request = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        start(sessions[session], request)
    elif method == "OpenPipeWireRemote":
        # A connection to the PipeWire daemon that mutter casts into.
        runtime = os.environ.get("PIPEWIRE_RUNTIME_DIR") or os.environ["XDG_RUNTIME_DIR"]
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(runtime, "pipewire-0"))
        fds = Gio.UnixFDList.new()
        fds.append(remote.fileno())
        remote.close()
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def on_get_property(_bus, _sender, _path, _interface, name):
    if answer() == "absent":
        return None  # a desktop whose portal has no screen cast: the property read fails
    return GLib.Variant("u", {"AvailableSourceTypes": MONITOR | WINDOW, "AvailableCursorModes": 1 | 2 | 4,
                              "version": 4}[name])


def main():
    bus.register_object(PATH, INFO.lookup_interface("org.freedesktop.portal.ScreenCast"), on_call, on_get_property,
                        None)
    bus.register_object(PATH, INFO.lookup_interface("org.freedesktop.portal.Inhibit"), on_inhibit_call,
                        lambda *_: GLib.Variant("u", 3), None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, PORTAL, Gio.BusNameOwnerFlags.NONE, None, lambda *_: loop.quit())
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
