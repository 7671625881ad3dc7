"""A stand-in for the desktop's notification server on the sandbox's session bus.

    python3 notification_server.py RECORD_FILE

Owns org.freedesktop.Notifications, says it takes body markup and actions, and appends
each Notify and CloseNotification to RECORD_FILE as one JSON line. A shown notification is
clicked (its "default" action invoked) half a second later, as a user would.
"""

import json
import sys

from gi.repository import Gio, GLib

XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""
PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"


def main():
    record_file = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    next_id = [0]

    def record(entry):
        with open(record_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def click(notification_id):
        bus.emit_signal(None, PATH, INTERFACE, "ActionInvoked", GLib.Variant("(us)", (notification_id, "default")))
        return GLib.SOURCE_REMOVE

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body", "body-markup"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "sandbox", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            next_id[0] += 1
            image = hints.get("image-data")
            record({"method": "Notify", "id": next_id[0], "app_name": app_name, "replaces": replaces,
                    "icon": icon, "summary": summary, "body": body, "actions": actions,
                    "desktop_entry": hints.get("desktop-entry"),
                    "image": list(image[:6]) + [len(image[6])] if image else None, "timeout": timeout})
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
            GLib.timeout_add(500, click, next_id[0])
        elif method == "CloseNotification":
            (notification_id,) = params.unpack()
            record({"method": "CloseNotification", "id": notification_id})
            invocation.return_value(None)
            bus.emit_signal(None, PATH, INTERFACE, "NotificationClosed", GLib.Variant("(uu)", (notification_id, 3)))

    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, on_call)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
