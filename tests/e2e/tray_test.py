#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end test of the tray icon: the tray probe under Xvfb, on a private session bus with a
StatusNotifierWatcher of our own. Reads the icon's tooltip and picture back over D-Bus, clicks it, changes
it, restarts the watcher and removes the icon.

Usage: tray_test.py TRAYPROBE ICON_DIR
"""
import os
import sys

from e2esession import ITEM, PROPERTIES, DEADLINE, Lines, die_with_parent, run_session, start, start_watcher, \
    stop, wait_until

WM_TRAYNOTIFY = 32769
ICON_ID = 143

TIP = 'Tolvane   timeout - 1000ms'
CHANGED_TIP = 'Сторожевой таймер: 2000ms'


def read_xpm(path):
    """The picture as StatusNotifierItem sends it: ARGB, one byte each, big-endian, row by row."""
    rows = []
    with open(path) as source:
        for line in source:
            if line.strip().startswith('"'):
                rows.append(line.strip().rstrip(',').rstrip('}').rstrip(';').strip('"'))
    width, height, count, chars = (int(value) for value in rows[0].split())
    colours = {}
    for row in rows[1:1 + count]:
        key = row[:chars]
        value = row[chars:].split()[1]  # after the "c" of the colour key
        if value.lower() == 'none':
            colours[key] = bytes(4)
        else:
            colours[key] = bytes([255]) + bytes.fromhex(value[1:])
    pixels = b''.join(colours[row[x:x + chars]] for row in rows[1 + count:1 + count + height]
                      for x in range(0, width * chars, chars))
    return width, height, pixels


def run_inner(probe_program, icon_dir):
    """On the private bus: the watcher, then the probe, then the checks."""
    import dbus

    die_with_parent()
    bus = dbus.SessionBus()
    watcher, watcher_lines = start_watcher()
    probe = None
    try:
        probe = start([probe_program, TIP])
        probe_lines = Lines(probe.stdout, 'probe')
        assert probe_lines.expect(lambda line: line.startswith('shown')) == 'shown 1', probe_lines.seen
        service, path = watcher_lines.expect(lambda line: line.startswith('registered')).split()[1:]
        item = bus.get_object(service, path, introspect=False)

        def prop(name):
            return item.Get(ITEM, name, dbus_interface=PROPERTIES)

        def shows(icon, tip):
            width, height, pixels = read_xpm(os.path.join(icon_dir, 'icons', f'{icon}.xpm'))
            pictures = {(int(w), int(h)): bytes(data) for w, h, data in prop('IconPixmap')}
            return str(prop('ToolTip')[2]) == tip and pictures.get((width, height)) == pixels

        wait_until(lambda: shows(ICON_ID, TIP), 'tooltip and picture of icon 143')

        # Each click reaches the owner window as the callback message with the mouse message.
        for method, mouse in (('ContextMenu', 517), ('Activate', 514), ('SecondaryActivate', 520)):
            item.get_dbus_method(method, ITEM)(dbus.Int32(40), dbus.Int32(50))
            probe_lines.expect(lambda line: line == f'message {WM_TRAYNOTIFY} {ICON_ID} {mouse}')

        probe.stdin.write(f'change 144 {CHANGED_TIP}\n'.encode())
        probe.stdin.flush()
        assert probe_lines.expect(lambda line: line.startswith('changed')) == 'changed 1'
        wait_until(lambda: shows(144, CHANGED_TIP), 'tooltip and picture of icon 144')

        # The tray host restarts: Qt registers the icon with the new one by itself.
        stop(watcher)
        watcher, watcher_lines = start_watcher()
        assert watcher_lines.expect(lambda line: line.startswith('registered')).split()[1:] == [service, path]

        probe.stdin.write(b'delete\n')
        probe.stdin.flush()
        probe_lines.expect(lambda line: line == 'deleted')

        def gone():
            try:
                prop('ToolTip')
            except dbus.DBusException:
                return True
            return False

        wait_until(gone, 'the item to leave the bus')

        probe.stdin.write(b'quit\n')
        probe.stdin.flush()
        assert probe.wait(DEADLINE) == 0
        print('tray end-to-end test passed', flush=True)
        return 0
    finally:
        for process in (probe, watcher):
            if process:
                stop(process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(sys.argv[2], sys.argv[3])
    return run_session(__file__, sys.argv[1:3])


if __name__ == '__main__':
    sys.exit(main())
