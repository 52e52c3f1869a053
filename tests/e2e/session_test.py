#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the real program living in a desktop session, against the simulated board, under Xvfb
on a private session bus, with a private bus as the system bus.

late-tray: the notification area appears 3 s after the program (a panel that starts late); the tray item must
  register within 2 s, with its tooltip and picture.
late-host: the same, where the watcher is there from the start and the panel registers as its host 3 s late.
sleep: a small fake logind on the system bus; the program holds a delay inhibitor, stops the board before the
  machine sleeps and then releases it, sends no run command while asleep, and after the wake-up takes the
  inhibitor again and runs the board again. The same signals forged by another connection change nothing.
sleep-no-wake: the same fake logind, but the wake-up is never announced: Start chosen in the tray menu while
  logind still says it prepares for sleep runs the board within 1 s; after another sleep, logind's
  PreparingForSleep turning false without the signal runs the board and takes the inhibitor within 5 s.
sleep-after-error: the same fake logind; after a read error ended the worker and its box was answered, a sleep has
  the window send the stop report itself before it releases the inhibitor.
stalled-bus: the program's session bus is stopped (SIGSTOP) before it starts: the board, set to start at launch,
  must get its first command within 5 s all the same; once the bus runs again, the tray item registers with a
  watcher that comes then, and SIGTERM ends the program with 0.
menu-host: a host that draws the item's menu itself from its com.canonical.dbusmenu export: the seven entries in
  order, "Настройка" shows the window hidden at launch, "Старт" runs the board and the host hears of "Стоп"
  within a second without asking, group calls with 200,000 ids are answered without a feeding gap, an unknown
  item or property gets an error reply, "Выход" while started is refused with its box.

Usage: session_test.py late-tray|late-host|sleep|sleep-no-wake|sleep-after-error|stalled-bus|menu-host TOLVANE
       TOLVANE_BOARD ICON_DIR
"""
import os
import signal
import subprocess
import sys
import time

import e2esession
from e2esession import ACCESSIBLE, ITEM, LOGIND_PATH, PROPERTIES, RUNNING, SLOW, STRETCH, Accessibility, Board, \
    FakeLogind, Lines, choose_from_tray, die_with_parent, ended, forge_signal, read_xpm, run_session, start, \
    start_accessibility_bus, start_bus, start_watcher, stop, write_eeprom
from e2esession import MANAGER as LOGIND_MANAGER

TIP = 'Tolvane   timeout - 10000ms'  # the board's factory timeout
IDLE_ICON = 143
TRAY_LATE = 3.0
TRAY_WITHIN = 2.0
FEED_WITHIN = 5.0


def wait_until(condition, what):
    return e2esession.wait_until(condition, what, fail_if=ended)


def start_program(program_path, environment=None):
    program = subprocess.Popen([program_path], env=dict(os.environ, **(environment or {})),
                               preexec_fn=die_with_parent)
    RUNNING['the program'] = program
    return program


def end_program(program):
    """Ends the program as a logout does; it must end by itself with 0."""
    del RUNNING['the program']
    program.terminate()
    assert program.wait(e2esession.DEADLINE) == 0, f'the program ended with status {program.returncode}'


def late_tray(program_path, board, icon_dir, watcher_first):
    """The panel comes 3 s after the program: with its watcher, or (watcher_first) as a host registering with a
    watcher that was there before the program."""
    import dbus
    watcher = None
    try:
        if watcher_first:
            watcher, watcher_lines = start_watcher(host=False)
        program = start_program(program_path)
        started = time.monotonic()
        # Up and feeding the board: its first add has found no tray.
        wait_until(lambda: int(board.status()['commands']) > 0, 'the program feeding the board')
        time.sleep(max(0.0, started + TRAY_LATE - time.monotonic()))  # the scenario: the panel comes 3 s late
        if watcher_first:
            watcher.stdin.write(b'host\n')
            watcher.stdin.flush()
            watcher_lines.expect(lambda line: line == 'host')
        else:
            watcher, watcher_lines = start_watcher()
        appeared = time.monotonic()
        service, path = watcher_lines.expect(lambda line: line.startswith('registered'), TRAY_WITHIN).split()[1:]
        item = dbus.SessionBus().get_object(service, path, introspect=False)
        tip = str(item.Get(ITEM, 'ToolTip', dbus_interface=PROPERTIES)[2])
        pictures = {(int(w), int(h)): bytes(data) for w, h, data in item.Get(ITEM, 'IconPixmap',
                                                                            dbus_interface=PROPERTIES)}
        took = time.monotonic() - appeared
        print(f'the item registered with its tooltip and picture {took:.3f} s after the panel came',
              flush=True)
        width, height, pixels = read_xpm(os.path.join(icon_dir, f'{IDLE_ICON}.xpm'))
        assert tip == TIP, tip
        assert pictures.get((width, height)) == pixels, f'not the idle picture; sizes {list(pictures)}'
        assert took <= TRAY_WITHIN, took
        end_program(program)
    finally:
        if watcher:
            stop(watcher)


def sleep(program_path, board, bus_address):
    logind = FakeLogind(bus_address)
    try:
        program = start_program(program_path, {'DBUS_SYSTEM_BUS_ADDRESS': bus_address})
        inhibit = logind.events.expect(lambda text: text.split()[1] == 'inhibit').split()
        assert inhibit[2:5] == ['sleep', 'Tolvane', 'delay'], inhibit
        board.wait('armed by RUN at launch', last='RUN', armed=1)

        # Anyone may send logind's signal, to the program alone too: a forged sleep stops nothing.
        forge_signal(bus_address, program.pid, LOGIND_PATH, LOGIND_MANAGER, 'PrepareForSleep', True)
        count = len(board.commands())
        wait_until(lambda: len(board.commands()) >= count + 5, 'more cycles after the forged sleep')
        assert {word for _, word in board.commands()[count:]} == {'RUN'}, 'a stop report for a forged sleep'

        asleep = logind.tell('sleep')
        released = logind.expect('released')
        words = board.commands()
        stops = [arrival for arrival, word in words if word == 'STOP' and asleep < arrival]
        assert stops and stops[0] < released, 'the inhibitor was released before a stop report came'
        print(f'after PrepareForSleep(true): the stop report in {(stops[0] - asleep) / 1e6:.1f} ms, the inhibitor '
              f'released in {(released - asleep) / 1e6:.1f} ms', flush=True)
        assert all(word == 'RUN' for arrival, word in words if arrival < asleep), 'stop reports before the sleep'

        # While asleep (until logind says otherwise, and not a forger) the worker keeps to stop reports.
        forge_signal(bus_address, program.pid, LOGIND_PATH, LOGIND_MANAGER, 'PrepareForSleep', False)
        count = len(words)
        wait_until(lambda: len(board.commands()) >= count + 5, 'more cycles while asleep')
        assert all(word == 'STOP' for arrival, word in board.commands() if stops[0] <= arrival), \
            'a run report while asleep'
        board.wait('disarmed while asleep', last='STOP', armed=0)

        awake = logind.tell('wake')
        logind.expect('inhibit', 'sleep', 'Tolvane', 'delay')
        wait_until(lambda: any(word == 'RUN' and awake < arrival for arrival, word in board.commands()),
                   'a run report after the wake-up')
        board.wait('armed again after the wake-up', last='RUN', armed=1)
        end_program(program)
        logind.expect('released')  # the inhibitor goes with the program
    finally:
        stop(logind.process)


def first_run_after(board, moment):
    """The arrival of the first run report after moment (ns of CLOCK_MONOTONIC), or None."""
    return next((arrival for arrival, word in board.commands() if word == 'RUN' and moment < arrival), None)


def sleep_no_wake(program_path, board, bus_address):
    """A wake-up that logind never announces: the user's Start, and logind's PreparingForSleep read false,
    each end the sleep."""
    import dbus
    logind = FakeLogind(bus_address)
    watcher = launcher = None
    try:
        watcher, watcher_lines = start_watcher()
        launcher, _ = start_accessibility_bus()
        atspi = Accessibility()
        program = start_program(program_path, dict(ACCESSIBLE, DBUS_SYSTEM_BUS_ADDRESS=bus_address))
        service, path = watcher_lines.expect(lambda line: line.startswith('registered'), SLOW).split()[1:]
        item = dbus.SessionBus().get_object(service, path, introspect=False)
        logind.expect('inhibit', 'sleep', 'Tolvane', 'delay')
        board.wait('armed by RUN at launch', last='RUN', armed=1)

        # The user acts while logind still says it prepares for sleep: the machine is plainly awake.
        logind.sleep(board)
        choose_from_tray(item, atspi, 'Стоп', 'Стоп')
        started = choose_from_tray(item, atspi, 'Старт', 'Старт')
        run = wait_until(lambda: first_run_after(board, started), 'a run report after Start while "asleep"')
        print(f'Start while PreparingForSleep is true: a run report {(run - started) / 1e6:.1f} ms after the '
              f'click', flush=True)
        assert run - started <= 1e9, f'the first run report came {(run - started) / 1e6:.1f} ms after Start'
        board.wait('armed after Start', last='RUN', armed=1)
        logind.expect('inhibit', 'sleep', 'Tolvane', 'delay')  # held again for the next sleep

        # logind forgets to announce the wake-up; its property says it.
        logind.sleep(board)
        woken = logind.tell('wake-silently')
        inhibit = logind.expect('inhibit', 'sleep', 'Tolvane', 'delay')
        run = wait_until(lambda: first_run_after(board, woken), 'a run report after the silent wake-up')
        print(f'after the silent wake-up: the inhibitor taken in {(inhibit - woken) / 1e6:.1f} ms, a run report in '
              f'{(run - woken) / 1e6:.1f} ms', flush=True)
        assert inhibit - woken <= 5e9 and run - woken <= 5e9
        board.wait('armed after the silent wake-up', last='RUN', armed=1)
        end_program(program)
        logind.expect('released')
    finally:
        for process in (logind.process, launcher, watcher):
            if process:
                stop(process)


def sleep_after_error(program_path, board, bus_address):
    """The worker ends after a read error, its box answered: a sleep then has the window stop the board itself
    before it lets the machine sleep."""
    logind = FakeLogind(bus_address)
    launcher = None
    try:
        launcher, _ = start_accessibility_bus()
        atspi = Accessibility()
        program = start_program(program_path, dict(ACCESSIBLE, DBUS_SYSTEM_BUS_ADDRESS=bus_address))
        logind.expect('inhibit', 'sleep', 'Tolvane', 'delay')
        board.wait('armed by RUN at launch', last='RUN', armed=1)
        board.ctl('fault', 'short-read', '10')
        box = wait_until(lambda: atspi.window(('alert', 'dialog'), 'tolvane'), 'the box of the read error')
        assert any(text.startswith('Error reading from USB.') for text in atspi.texts(box, 'label')), \
            atspi.texts(box, 'label')
        {button.name: button for button in atspi.descendants(box, 'push button')}['OK'].queryAction().doAction(0)
        wait_until(lambda: not atspi.window(('alert', 'dialog'), 'tolvane'), 'the box answered')
        board.ctl('fault', 'none')
        assert board.status()['armed'] == '1', 'the board was stopped before the sleep'
        logind.sleep(board)
        end_program(program)
    finally:
        for process in (logind.process, launcher):
            if process:
                stop(process)


def stalled_bus(program_path, board):
    """A session bus of the program's own, stopped before the program starts and woken once the board is fed."""
    import dbus
    bus, address = start_bus()
    watcher = None
    try:
        bus.send_signal(signal.SIGSTOP)
        started = time.monotonic_ns()
        program = start_program(program_path, {'DBUS_SESSION_BUS_ADDRESS': address})
        commands = e2esession.wait_until(board.commands, 'a command while the session bus is stopped', FEED_WITHIN,
                                         fail_if=ended)
        print(f'the first command {(commands[0][0] - started) / 1e9:.3f} s after the start, the session bus '
              f'stopped', flush=True)
        assert commands[0][0] - started <= FEED_WITHIN * 1e9
        board.wait('armed by RUN at launch', last='RUN', armed=1)

        bus.send_signal(signal.SIGCONT)
        # A watcher on the program's bus: the session's own is another one.
        watcher = start([sys.executable, e2esession.THIS, '--watcher'],
                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        watcher_lines = Lines(watcher.stdout, 'watcher')
        watcher_lines.expect(lambda line: line == 'ready')
        appeared = time.monotonic()
        service, path = watcher_lines.expect(lambda line: line.startswith('registered')).split()[1:]
        print(f'the item registered {time.monotonic() - appeared:.3f} s after the watcher came', flush=True)
        item = dbus.bus.BusConnection(address).get_object(service, path, introspect=False)
        tip = str(item.Get(ITEM, 'ToolTip', dbus_interface=PROPERTIES)[2])
        assert tip.startswith('Tolvane'), tip
        end_program(program)
    finally:
        if watcher:
            stop(watcher)
        bus.send_signal(signal.SIGCONT)  # a stopped daemon would take SIGTERM only once woken
        stop(bus)


def window_showing():
    """Whether the program's window is on the screen (mapped): xdotool finds it by its caption."""
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Tolvane$'], capture_output=True,
                           text=True, timeout=10)
    return found.returncode == 0 and bool(found.stdout.split())


def menu_host(program_path, board):
    """A host that draws the item's menu itself, as xfce4-panel does: it reads Menu, asks AboutToShow and
    GetLayout, follows the signals, and clicks."""
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib
    watcher, watcher_lines = start_watcher()
    program = subprocess.Popen([program_path], stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    RUNNING['the program'] = program
    said = Lines(program.stderr, 'the program')
    try:
        service, path = watcher_lines.expect(lambda line: line.startswith('registered')).split()[1:]
        bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'],
                                     mainloop=dbus.mainloop.glib.DBusGMainLoop())
        item = bus.get_object(service, path, introspect=False)
        menu_path = item.Get(ITEM, 'Menu', dbus_interface=PROPERTIES)
        assert not item.Get(ITEM, 'ItemIsMenu', dbus_interface=PROPERTIES)
        menu = dbus.Interface(bus.get_object(service, menu_path, introspect=False), 'com.canonical.dbusmenu')
        labels = {}

        def updated(changed, removed):
            for item_id, properties in changed:
                if 'label' in properties:
                    labels[int(item_id)] = str(properties['label'])

        bus.add_signal_receiver(updated, 'ItemsPropertiesUpdated', 'com.canonical.dbusmenu', service, menu_path)

        def entries():
            menu.AboutToShow(0)
            _, (root, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
            assert int(root) == 0
            return [(int(child[0]), 'separator' if child[1].get('type') == 'separator' else str(child[1]['label']))
                    for child in children]

        shown = entries()
        assert [text for _, text in shown] == ['Старт', 'separator', 'Настройка', 'separator', 'О Tolvane',
                                              'separator', 'Выход'], shown
        ids = {text: item_id for item_id, text in shown}

        def click(text):
            menu.Event(ids[text], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))

        # The board's minimize-at-launch option hides the window to the tray; the menu brings it back.
        e2esession.wait_until(lambda: not window_showing(), 'the window hidden at launch', fail_if=ended)
        click('Настройка')
        e2esession.wait_until(window_showing, 'the window shown from the menu', fail_if=ended)

        # A host that keeps the layout hears of the new label without asking, within a second.
        context = GLib.MainContext.default()

        def relabelled():
            while context.iteration(False):
                pass
            return labels.get(ids['Старт']) == 'Стоп'

        clicked = time.monotonic()
        click('Старт')
        e2esession.wait_until(relabelled, 'the first item relabelled by a signal', fail_if=ended)
        took = time.monotonic() - clicked
        print(f'the first item read "Стоп" in a signal {took:.3f} s after the click', flush=True)
        assert took <= 1.2 * STRETCH, took  # a second, and the signal's way
        board.wait('armed by the menu', last='RUN', armed=1)
        assert entries()[0][1] == 'Стоп'

        # A host that asks too much, or for what is not there, costs the window's thread little and gets an
        # answer: 200,000 ids in a group call, an unknown item or property.
        many = dbus.Array([0] * 200_000, signature='i')
        for name, call in (('AboutToShowGroup', lambda: menu.AboutToShowGroup(many)),
                           ('GetGroupProperties', lambda: menu.GetGroupProperties(many, dbus.Array([], signature='s'))),
                           ('EventGroup', lambda: menu.EventGroup(dbus.Array(
                               [(0, 'hovered', dbus.Int32(0, variant_level=1), dbus.UInt32(0))] * 200_000,
                               signature='(isvu)')))):
            before = len(board.reports())
            asked = time.monotonic()
            call()
            took = time.monotonic() - asked
            gaps = [(b - a) / 1e6 for (a, _), (b, _) in zip(board.reports()[before:], board.reports()[before + 1:])]
            print(f'{name} with 200,000 ids answered in {took * 1000:.0f} ms, the longest gap meanwhile '
                  f'{max(gaps, default=0):.0f} ms', flush=True)
            assert took <= 2.0 * STRETCH and max(gaps, default=0) <= 200 * STRETCH, (took, gaps)
        for item_id, name in ((99, 'label'), (ids['Старт'], 'no-such-property')):
            asked = time.monotonic()
            try:
                menu.GetProperty(item_id, name)
                raise AssertionError(f'GetProperty({item_id}, {name}) answered a value')
            except dbus.DBusException as error:
                assert error.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs', error
            assert time.monotonic() - asked <= 1.0 * STRETCH

        click('Выход')
        said.expect(lambda line: 'Please stop WatchDog.' in line)
        assert program.poll() is None, 'the program ended while started'
        end_program(program)
    finally:
        stop(watcher)


def run_inner(scenario, program_path, board_path, icon_dir):
    die_with_parent()
    home = os.environ['HOME']
    eeprom = os.path.join(home, 'board.eeprom')
    if scenario in ('sleep', 'sleep-no-wake', 'sleep-after-error', 'stalled-bus'):  # started at launch
        write_eeprom(eeprom, start_on_launch=0xFF)
    elif scenario == 'menu-host':
        write_eeprom(eeprom, minimize_on_launch=0xFF)
    # Every scenario has a system bus; logind is on it in the sleep scenarios only.
    system_bus, address = start_bus()
    board = Board(board_path, eeprom, fail_if=ended)
    RUNNING['the board'] = board.process
    try:
        board.wait('answering', armed=0)
        if scenario in ('late-tray', 'late-host'):
            late_tray(program_path, board, icon_dir, watcher_first=scenario == 'late-host')
        elif scenario == 'sleep-no-wake':
            sleep_no_wake(program_path, board, address)
        elif scenario == 'sleep-after-error':
            sleep_after_error(program_path, board, address)
        elif scenario == 'stalled-bus':
            stalled_bus(program_path, board)
        elif scenario == 'menu-host':
            menu_host(program_path, board)
        else:
            sleep(program_path, board, address)
        print(f'{scenario} end-to-end test passed', flush=True)
        return 0
    finally:
        for process in [RUNNING.get('the program'), board.process, system_bus]:
            if process:
                stop(process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(*sys.argv[2:6])
    return run_session(__file__, sys.argv[1:5])


if __name__ == '__main__':
    sys.exit(main())
