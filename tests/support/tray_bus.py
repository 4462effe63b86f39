"""The program's tray read and clicked over the session bus as a desktop host does
(the status-notifier watcher, org.kde.StatusNotifierItem, com.canonical.dbusmenu),
and the one polling helper of the Python desktop tests.

Every call is synchronous on the process's session bus; D-Bus failures raise GLib.Error.
"""
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def wait_for(what, check, timeout=45.0, step=0.2):
    """The first true value `check()` returns, polled every `step` s; AssertionError naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(step)


def call(name, path, interface, method, args=None, timeout_ms=5000):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms,
                         None).unpack()


def _shown_label(label):
    """A menu label as shown: "_" marks the mnemonic, "__" is one underscore."""
    return "_".join(part.replace("_", "") for part in label.split("__"))


class Tray:
    """The registered status-notifier item. `Tray.find()` is None while no item is registered."""

    def __init__(self, name, path):
        self.name, self.path = name, path

    @staticmethod
    def find():
        items = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")))[0]
        if not items:
            return None
        # The watcher names the bus name, and the object path only when the item gave one.
        name, slash, path = items[0].partition("/")
        path = slash + path if path else Tray._item_object(name, "/")
        assert path, f"no object of {name} implements org.kde.StatusNotifierItem"
        return Tray(name, path)

    @staticmethod
    def _item_object(name, path):
        xml = call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
        node = Gio.DBusNodeInfo.new_for_xml(xml)
        if node.lookup_interface("org.kde.StatusNotifierItem") is not None:
            return path
        for child in node.nodes:
            found = Tray._item_object(name, path.rstrip("/") + "/" + child.path)
            if found:
                return found
        return None

    def prop(self, name):
        return call(self.name, self.path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)))[0]

    def layout(self):
        """[(id, label as shown, enabled)] of the visible entries; a separator is (id, "---", False)."""
        _, (_, _, children) = call(self.name, self.prop("Menu"), "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])))
        entries = []
        for entry_id, props, _ in children:
            if not props.get("visible", True):
                continue
            separator = props.get("type") == "separator"
            entries.append((entry_id, "---" if separator else _shown_label(props.get("label", "")),
                            not separator and props.get("enabled", True)))
        return entries

    def entry_id(self, label):
        entries = self.layout()
        ids = [e[0] for e in entries if e[1] == label]
        assert ids, f"no tray entry “{label}” in {entries}"
        return ids[0]

    def click(self, label, entry_id=None):
        """Clicks the entry `label` as read now, or the entry whose id was read earlier."""
        entry_id = self.entry_id(label) if entry_id is None else entry_id
        call(self.name, self.prop("Menu"), "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))
