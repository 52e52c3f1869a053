#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end test of the tray icon: the tray probe under Xvfb, on a private session bus with a
StatusNotifierWatcher of our own that starts after it. Reads the icon's tooltip and picture back over D-Bus,
clicks it, changes it, restarts the watcher, floods it with forged host signals (none may ask the watcher anything)
and removes the icon.

Usage: tray_test.py TRAYPROBE ICON_DIR
"""
import os
import sys

from e2esession import ITEM, PROPERTIES, DEADLINE, WATCHER, WATCHER_PATH, Lines, die_with_parent, forge_signal, \
    read_xpm, run_session, start, start_watcher, stop, wait_until

WM_TRAYNOTIFY = 32769
ICON_ID = 143

TIP = 'Tolvane   timeout - 1000ms'
CHANGED_TIP = 'Сторожевой таймер: 2000ms'


def run_inner(probe_program, icon_dir):
    """On the private bus: the probe, then the watcher, then the checks."""
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib

    die_with_parent()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)  # to hear the item's signals
    bus = dbus.SessionBus()
    probe = watcher = None
    try:
        # No tray yet: the icon is refused, until the area tells the window that one has come.
        probe = start([probe_program, TIP])
        probe_lines = Lines(probe.stdout, 'probe')
        assert probe_lines.expect(lambda line: line.startswith('shown')) == 'shown 0', probe_lines.seen
        watcher, watcher_lines = start_watcher()
        assert probe_lines.expect(lambda line: line.startswith('taskbar')) == 'taskbar created, shown 1'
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

        signals = []
        bus.add_signal_receiver(lambda *_, member: signals.append(member), dbus_interface=ITEM, bus_name=service,
                                path=path, member_keyword='member')

        def heard():
            """The item's signals so far; they come before any answer sent after them."""
            while GLib.MainContext.default().iteration(False):
                pass
            return signals

        def change(icon, tip):
            probe.stdin.write(f'change {icon} {tip}\n'.encode())
            probe.stdin.flush()
            assert probe_lines.expect(lambda line: line.startswith('changed')) == 'changed 1'
            wait_until(lambda: shows(icon, tip), f'tooltip and picture of icon {icon}')

        change(144, CHANGED_TIP)
        # Hosts fetch everything again and redraw on each signal: a blink, which passes the same tip again, is
        # one NewIcon, and a new tip alone one NewToolTip.
        heard().clear()
        change(143, CHANGED_TIP)
        change(144, CHANGED_TIP)
        change(144, TIP)
        assert heard() == ['NewIcon', 'NewIcon', 'NewToolTip'], signals

        # The tray host restarts: the item registers with the new one by itself, and the window, which
        # lost nothing, is not told to add its icon again.
        stop(watcher)
        watcher, watcher_lines = start_watcher()
        assert watcher_lines.expect(lambda line: line.startswith('registered')).split()[1:] == [service, path]
        if 'asked for the host' not in watcher_lines.seen:
            watcher_lines.expect(lambda line: line == 'asked for the host')

        # Anyone may send the watcher's signals, to the probe alone too: a flood of forged ones asks the watcher
        # nothing, and a host's signal from the watcher itself still asks it.
        asked = watcher_lines.seen.count('asked for the host')
        targets = forge_signal(os.environ['DBUS_SESSION_BUS_ADDRESS'], probe.pid, WATCHER_PATH, WATCHER,
                               'StatusNotifierHostRegistered', times=2500)
        watcher.stdin.write(b'host\n')
        watcher.stdin.flush()
        watcher_lines.expect(lambda line: line == 'host')
        watcher_lines.expect(lambda line: line == 'asked for the host')
        questions = watcher_lines.seen.count('asked for the host') - asked
        print(f'{2500 * (len(targets) + 1)} forged host signals and one real: {questions} questions to the watcher',
              flush=True)
        assert questions <= 2, questions

        told = len(probe_lines.seen)
        probe.stdin.write(b'delete\n')
        probe.stdin.flush()
        probe_lines.expect(lambda line: line == 'deleted')
        assert not [line for line in probe_lines.seen[told:] if line.startswith('taskbar')], probe_lines.seen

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
