#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the tray icon in real panels: the real program against the simulated board, under Xvfb on
a private session bus, with the panel's own StatusNotifierWatcher or XEmbed tray, read over AT-SPI and X.

xfce-panel: xfce4-panel with its systray plugin, under xfwm4; the item has to carry its menu (the panel never
  calls ContextMenu).
lxqt-panel: lxqt-panel with its status notifier plugin, under openbox.
trayer: trayer as an XEmbed tray, no StatusNotifierWatcher on the bus.

In each the icon is found in the panel, the window hidden with Esc, and the icon right-clicked: "Настройка" in
the menu brings the window back, "Старт" runs the board, and the first item then stops it; SIGTERM ends the program
with 0.

Usage: panels_test.py xfce-panel|lxqt-panel|trayer TOLVANE TOLVANE_BOARD
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

import e2esession
from e2esession import ACCESSIBLE, DEADLINE, RUNNING, SLOW, Accessibility, Board, die_with_parent, ended, \
    run_session, start_accessibility_bus, stop, write_eeprom, xdotool

WATCHER = 'org.kde.StatusNotifierWatcher'
# One panel holding the systray plugin; its configver 2 keeps the panel from asking which layout to start with.
XFCE_PANEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'xfce4-panel.xml')
# The tray menu, top to bottom; '-' is a separator.
MENU = ['Старт', '-', 'Настройка', '-', 'О Tolvane', '-', 'Выход']


def wait_until(condition, what, timeout=SLOW):
    return e2esession.wait_until(condition, what, timeout, fail_if=ended)


def start_process(name, arguments):
    """A process that must live until the end of the scenario."""
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               preexec_fn=die_with_parent)
    RUNNING[name] = process
    return process


def screenshot(scenario):
    handle, path = tempfile.mkstemp(prefix=f'{scenario}-', suffix='.png')
    os.close(handle)
    subprocess.run(['import', '-window', 'root', path], timeout=30)
    print(f'screenshot: {path}', flush=True)


# One line of xwininfo -tree: id, name, (instance, class), size, position on the screen.
TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+'
                       r'\s+\+(-?\d+)\+(-?\d+)\s*$')


def windows_below(window=None):
    """Every window below the one given (the root window if none), as dicts."""
    tree = subprocess.run(['xwininfo', '-tree'] + (['-id', window] if window else ['-root']), capture_output=True,
                          text=True, timeout=10, check=True).stdout
    found = []
    for line in tree.splitlines():
        match = TREE_LINE.match(line)
        if match:
            window_id, name, klass, width, height, x, y = match.groups()
            found.append(dict(id=window_id, name=name or '', klass=re.findall(r'"([^"]*)"', klass),
                              width=int(width), height=int(height), x=int(x), y=int(y)))
    return found


def panel_window(klass):
    """The panel's bar: the largest window of its class."""
    bars = [window for window in windows_below() if window['klass'][1:] == [klass]]
    return max(bars, key=lambda window: window['width'] * window['height'])['id'] if bars else None


def colours(window):
    """How many colours the window shows: one for an empty area, many where an icon is drawn."""
    return int(subprocess.run(['import', '-window', window['id'], '-format', '%k', 'info:'], capture_output=True,
                              text=True, timeout=10, check=True).stdout)


def centre(window):
    return window['x'] + window['width'] // 2, window['y'] + window['height'] // 2


def drawn(windows):
    """The one window of these that shows a picture, or None."""
    shown = [window for window in windows if window['width'] > 1 and window['height'] > 1 and colours(window) > 1]
    return shown[0] if len(shown) == 1 else None


def registered(program):
    """Whether the panel's own watcher holds the program's item."""
    import dbus
    items = dbus.SessionBus().get_object(WATCHER, '/StatusNotifierWatcher', introspect=False).Get(
        WATCHER, 'RegisteredStatusNotifierItems', dbus_interface=e2esession.PROPERTIES)
    return any(str(item).startswith(f'org.kde.StatusNotifierItem-{program.pid}-') for item in items)


def xfce_icon(atspi, program):
    """The systray plugin lives in a window of its own inside the bar; with one item in it, its centre is the icon."""
    wait_until(lambda: registered(program), 'the item registered with the panel')

    def plugin_area():
        bar = panel_window('Xfce4-panel')
        return bar and drawn([window for window in windows_below(bar) if window['name'] == 'wrapper-2.0'])

    return centre(wait_until(plugin_area, 'the icon drawn in the systray plugin'))


def lxqt_icon(atspi, program):
    """lxqt-panel shows each item as a button with the item's tooltip as its description."""
    wait_until(lambda: registered(program), 'the item registered with the panel')

    seen = []

    def button():
        atspi.pump()  # the events that keep AT-SPI's cached descriptions up to date
        apps = [app for app in atspi.pyatspi.Registry.getDesktop(0) if app is not None]
        seen[:] = [[app.name for app in apps]]
        for app in apps:
            if app.name == 'lxqt-panel':
                buttons = atspi.descendants(app, 'push button')
                seen.append([(candidate.description, atspi.showing(candidate)) for candidate in buttons])
                for candidate in buttons:
                    if candidate.description.startswith('Tolvane') and atspi.showing(candidate):
                        return candidate
        return None

    try:
        return atspi.centre(wait_until(button, "the item's button in the panel"))
    except AssertionError as error:
        raise AssertionError(f'{error}; the applications and their buttons (description, showing) seen: {seen}') \
            from None


def trayer_icon(atspi, program):
    """The XEmbed icon is a window of the program's class inside the tray."""

    def icon():
        bar = panel_window('trayer')
        return bar and drawn([window for window in windows_below(bar) if window['klass'][:1] == ['tolvane']])

    return centre(wait_until(icon, 'the XEmbed icon drawn in the tray'))


def tray_selection_owned():
    """Whether an XEmbed tray holds the screen's tray selection."""
    x11 = ctypes.CDLL('libX11.so.6')
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, 'no X display'
    try:
        return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b'_NET_SYSTEM_TRAY_S0', 0)) != 0
    finally:
        x11.XCloseDisplay(display)


def announce_accessibility_bus():
    """Puts the accessibility bus's address on the root window, where a desktop session keeps it. Qt 5 (lxqt-panel)
    with accessibility always on otherwise registers before its connection to that bus is open, and is never seen."""
    import dbus
    address = dbus.SessionBus().get_object('org.a11y.Bus', '/org/a11y/bus', introspect=False).GetAddress(
        dbus_interface='org.a11y.Bus')
    subprocess.run(['xprop', '-root', '-f', 'AT_SPI_BUS', '8s', '-set', 'AT_SPI_BUS', str(address)], timeout=10,
                   check=True)


def host_registered():
    import dbus
    watcher = dbus.SessionBus().get_object(WATCHER, '/StatusNotifierWatcher', introspect=False)
    return bool(watcher.Get(WATCHER, 'IsStatusNotifierHostRegistered', dbus_interface=e2esession.PROPERTIES))


LXQT_PANEL = '''[General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Top
panelSize=32
iconSize=22
width=100
width-percent=true
desktop=0

[statusnotifier]
type=statusnotifier
'''


def write_config(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as config:
        config.write(text)


def start_xfce():
    with open(XFCE_PANEL) as config:
        write_config(os.path.join(os.environ['XDG_CONFIG_HOME'], 'xfce4', 'xfconf', 'xfce-perchannel-xml',
                                  'xfce4-panel.xml'), config.read())
    start_process('xfwm4', ['xfwm4', '--compositor=off'])
    start_process('xfce4-panel', ['xfce4-panel'])
    wait_until(host_registered, "the panel's watcher with its host")


def start_lxqt():
    write_config(os.path.join(os.environ['XDG_CONFIG_HOME'], 'lxqt', 'panel.conf'), LXQT_PANEL)
    start_process('openbox', ['openbox'])
    start_process('lxqt-panel', ['lxqt-panel'])
    wait_until(host_registered, "the panel's watcher with its host")


def start_trayer():
    start_process('trayer', ['trayer', '--edge', 'top', '--align', 'left', '--widthtype', 'request', '--height', '32'])
    wait_until(tray_selection_owned, 'the XEmbed tray')


SCENARIOS = {
    # name: (starts the panel, finds the icon's centre on the screen)
    'xfce-panel': (start_xfce, xfce_icon),
    'lxqt-panel': (start_lxqt, lxqt_icon),
    'trayer': (start_trayer, trayer_icon),
}


def follow_menus(atspi):
    """Keeps the menus whose items show as well: a GTK menu built from an exported one (xfce4-panel's) announces its
    items, not itself."""

    def on_showing(event):
        try:
            if event.detail1 and event.source.getRoleName() == 'menu item':
                atspi.menus.append(event.source.parent)
        except Exception:  # gone again before we looked
            pass

    atspi.pyatspi.Registry.registerEventListener(on_showing, 'object:state-changed:showing')


def shown_menu(atspi):
    """The popup menu showing now (the program's or the panel's): its entries top to bottom, separators as '-', its
    items by name, and the application that draws it."""
    atspi.pump()
    # A GTK menu of the panel's own sits in a window of its application.
    held = [child for app in atspi.pyatspi.Registry.getDesktop(0) for window in app or ()
            if window is not None and window.getRoleName() == 'window' and atspi.showing(window)
            for child in window if child is not None and child.getRoleName() == 'menu']
    for menu in list(reversed(atspi.menus)) + held:
        try:
            # AT-SPI keeps a name it has read: a GTK item relabelled from the export would read as it was.
            menu.clear_cache()
            entries = [child for child in menu if child is not None and atspi.showing(child)]
            if not any(entry.getRoleName() != 'separator' for entry in entries):
                continue
            return ([entry.name if entry.getRoleName() != 'separator' else '-' for entry in entries],
                    {entry.name: entry for entry in entries if entry.getRoleName() != 'separator'},
                    menu.getApplication().name)
        except Exception:  # a closed menu is gone from the bus
            pass
    return None


def open_menu(atspi, icon, first):
    """Right-clicks the icon: the menu that shows must be ours, with its first item as given (a menu drawn from an
    export may take a moment to follow; None: whatever it reads). Returns its items by name, top to bottom, and the
    application that draws it."""
    atspi.menus.clear()
    click_at(icon, 3)
    shown = []

    def ours():
        menu = shown_menu(atspi)
        shown[:] = [menu] if menu else shown
        return menu and menu[0][1:] == MENU[1:] and (first is None or menu[0][0] == first)

    def foreign():
        # None of our items: the panel's own menu, which no later change makes ours.
        return ended() or (shown and not set(shown[0][1]) & set(MENU[2:]) and 'another menu showed') or None

    try:
        e2esession.wait_until(ours, f'our menu with "{first}" first after the right-click', SLOW, foreign)
    except AssertionError as error:
        said = 'no menu showed' if not shown else f'the menu shown by {shown[0][2]}: {shown[0][0]}'
        raise AssertionError(f'{error}; {said}') from None
    return shown[0][1:]


def choose(atspi, icon, name, first):
    """Opens the menu and clicks the item named (None: the first). Returns the time in ns of CLOCK_MONOTONIC just
    before the click, and the application that drew the menu."""
    items, drawer = open_menu(atspi, icon, first)
    xdotool('mousemove', *atspi.centre(items[name] if name else next(iter(items.values()))))
    chosen = time.monotonic_ns()
    xdotool('click', 1)
    wait_until(lambda: not shown_menu(atspi), 'the menu closing after the click')
    return chosen, drawer


def click_at(point, button):
    xdotool('mousemove', *point)
    xdotool('click', button)


def mapped_window(program):
    """The program's window "Tolvane" as X shows it, or None."""
    found = subprocess.run(['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(program.pid), '--name',
                            '^Tolvane$'], capture_output=True, text=True, timeout=10).stdout.split()
    return found[0] if found else None


def main_window(atspi):
    atspi.pump()  # AT-SPI keeps states from its events
    return atspi.window(('dialog', 'frame'), 'Tolvane')


def run_scenario(scenario, program_path, board):
    start_panel, find_icon = SCENARIOS[scenario]
    times = []
    began = time.monotonic()

    def lap(what):
        times.append(f'{what} {time.monotonic() - began:.1f} s')

    launcher, _ = start_accessibility_bus()
    try:
        announce_accessibility_bus()
        atspi = Accessibility()
        follow_menus(atspi)
        start_panel()
        lap('panel up')
        program = start_process('the program', [program_path])
        window = wait_until(lambda: main_window(atspi), 'the window showing')
        icon = find_icon(atspi, program)
        lap('icon in the panel')

        def active():
            atspi.pump()
            return window.getState().contains(atspi.pyatspi.STATE_ACTIVE)

        # Esc hides the window, as the icon is in the tray.
        xdotool('windowfocus', '--sync', wait_until(lambda: mapped_window(program), 'the window mapped'))
        wait_until(active, 'the window active')
        xdotool('key', 'Escape')
        wait_until(lambda: not main_window(atspi) and not mapped_window(program), 'the window hidden by Esc')
        lap('hidden')

        _, drawer = choose(atspi, icon, 'Настройка', 'Старт')
        wait_until(lambda: main_window(atspi) and mapped_window(program), 'the window back after "Настройка"')
        lap(f'back by the menu (drawn by {drawer})')

        started, _ = choose(atspi, icon, 'Старт', 'Старт')
        board.wait('armed by RUN after "Старт"', last='RUN', armed=1)
        assert any(word == 'RUN' and started < arrival for arrival, word in board.commands())
        lap('started by the menu')

        # The menu follows: its first item reads "Стоп" and stops the board. xfce4-panel shows "Стоп" too (seen in
        # screenshots), but AT-SPI keeps the name it first read for an item of a GTK menu relabelled from the export;
        # the exported label itself is checked by session_test.py's menu-host.
        first = None if scenario == 'xfce-panel' else 'Стоп'
        stopped, _ = choose(atspi, icon, first, first)
        board.wait('stopped by the first item', last='STOP', armed=0)
        assert any(word == 'STOP' and stopped < arrival for arrival, word in board.commands())
        lap('stopped by the menu')

        del RUNNING['the program']
        program.terminate()
        status = program.wait(DEADLINE)
        assert status == 0, f'the program ended with status {status} after SIGTERM'
        seen = board.status()
        assert (seen['last'], seen['armed']) == ('STOP', '0'), f'the board left so after SIGTERM: {seen}'
        lap('ended')
    finally:
        print(f'{scenario}: {", ".join(times)}', flush=True)
        stop(launcher)


def run_inner(scenario, program_path, board_path):
    die_with_parent()
    # Every program of the session shows itself over AT-SPI: the panels' menus are read as the program's are.
    os.environ.update(ACCESSIBLE, GSETTINGS_BACKEND='memory')
    eeprom = os.path.join(os.environ['HOME'], 'board.eeprom')
    write_eeprom(eeprom)
    board = Board(board_path, eeprom, fail_if=ended, timeout=SLOW)
    RUNNING['the board'] = board.process
    try:
        board.wait('answering', armed=0)
        run_scenario(scenario, program_path, board)
        print(f'{scenario} end-to-end test passed', flush=True)
        return 0
    except BaseException:
        screenshot(scenario)
        raise
    finally:
        for process in reversed(list(RUNNING.values())):
            stop(process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(*sys.argv[2:5])
    return run_session(__file__, sys.argv[1:4], timeout=100)  # within the test's TIMEOUT, so that it cleans up


if __name__ == '__main__':
    sys.exit(main())
