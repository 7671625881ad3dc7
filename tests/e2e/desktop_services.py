"""Stand-ins for the desktop's file manager and portal on the sandbox's session bus.

    python3 desktop_services.py RECORD_FILE [file-manager] [portal]

Owns org.freedesktop.FileManager1 and/or org.freedesktop.portal.Desktop, answers
ShowItems and OpenURI.OpenDirectory, and appends each call to RECORD_FILE as one JSON
line (for OpenDirectory, the path behind the file descriptor it was given). There is no
real file manager in the sandbox; these record what the shell asked of one.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

FILE_MANAGER_XML = """
<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" name="uris" direction="in"/>
    <arg type="s" name="startup_id" direction="in"/></method>
</interface></node>"""

PORTAL_XML = """
<node><interface name="org.freedesktop.portal.OpenURI">
  <method name="OpenDirectory"><arg type="s" name="parent_window" direction="in"/>
    <arg type="h" name="fd" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/></method>
</interface></node>"""


def main():
    record_file, roles = sys.argv[1], set(sys.argv[2:])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()

    def record(entry):
        with open(record_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "ShowItems":
            uris, startup_id = params.unpack()
            record({"method": "ShowItems", "uris": uris, "startup_id": startup_id})
            invocation.return_value(None)
        elif method == "OpenDirectory":
            fds = invocation.get_message().get_unix_fd_list()
            index = params.get_child_value(1).get_handle()
            fd = fds.get(index)
            record({"method": "OpenDirectory", "path": os.readlink(f"/proc/self/fd/{fd}")})
            os.close(fd)
            invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/portal/desktop/request/1_1/t",)))

    owned = []
    if "file-manager" in roles:
        info = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML).interfaces[0]
        bus.register_object("/org/freedesktop/FileManager1", info, on_call)
        owned.append("org.freedesktop.FileManager1")
    if "portal" in roles:
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        bus.register_object("/org/freedesktop/portal/desktop", info, on_call)
        owned.append("org.freedesktop.portal.Desktop")
    pending = len(owned)

    def acquired(*_):
        nonlocal pending
        pending -= 1
        if pending == 0:
            print("ready", flush=True)

    for name in owned:
        Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, None)
    loop.run()


if __name__ == "__main__":
    main()
