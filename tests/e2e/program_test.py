#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end test of the real program against the simulated board, under Xvfb, on a private session bus
with our own StatusNotifierWatcher and a private accessibility bus. The window is read over AT-SPI, the tray
menu is opened with ContextMenu on the tray item and chosen with a real click.

Usage: program_test.py TOLVANE TOLVANE_BOARD
"""
import os
import subprocess
import sys
import tempfile

from e2esession import ITEM, PROPERTIES, RUNNING, SLOW, Accessibility, Board, check_cycle_waits, click, \
    die_with_parent, ended, run_session, start_accessibility_bus, start_watcher, stop, xdotool
import e2esession

EXIT_BOX = 'Поток завершен'


def wait_until(condition, what, timeout=SLOW):
    """Waits for condition, giving up at once when the program or the board ends unasked."""
    return e2esession.wait_until(condition, what, timeout, fail_if=ended)


def screenshot():
    handle, path = tempfile.mkstemp(prefix='program_e2e-', suffix='.png')
    os.close(handle)
    subprocess.run(['import', '-window', 'root', path], timeout=30)
    print(f'screenshot at failure: {path}', flush=True)


class Program:
    started = []  # every program process, ended on every path

    def __init__(self, path, watcher_lines):
        environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1', QT_ACCESSIBILITY='1',
                           QT_QPA_PLATFORM='xcb')
        self.process = subprocess.Popen([path], env=environment, preexec_fn=die_with_parent)
        Program.started.append(self.process)
        RUNNING['the program'] = self.process
        import dbus
        service, object_path = watcher_lines.expect(lambda line: line.startswith('registered'), SLOW).split()[1:]
        self.item = dbus.SessionBus().get_object(service, object_path, introspect=False)

    def prop(self, name):
        return self.item.Get(ITEM, name, dbus_interface=PROPERTIES)

    def picture(self):
        return tuple((int(width), int(height), bytes(data)) for width, height, data in self.prop('IconPixmap'))

    def item_gone(self):
        import dbus
        try:
            self.prop('ToolTip')
        except dbus.DBusException:
            return True
        return False


def choose_from_tray(program, atspi, name, first_item):
    e2esession.choose_from_tray(program.item, atspi, name, first_item)


def wait_blinking(program):
    """The tray icon alternates between two different pictures over a few cycles."""
    changes = []

    def alternated():
        picture = program.picture()
        if not changes or changes[-1] != picture:
            changes.append(picture)
        return len(changes) >= 4

    try:
        wait_until(alternated, 'the tray icon blinking')
    except AssertionError as error:
        raise AssertionError(f'{error}; different pictures in a row: {len(changes)}') from None
    assert len(set(changes)) == 2, f'blinking should alternate two pictures, saw {len(set(changes))}'


def main_window(atspi):
    return wait_until(lambda: atspi.window(('dialog', 'frame'), 'Tolvane'), 'a showing window "Tolvane"')


def focus(atspi, window, node):
    """The keyboard on node: a click on the first edit gives the window the keyboard (there is no window
    manager to do it), then the accessibility interface moves the focus."""
    def focused(item):
        return item.getState().contains(atspi.pyatspi.STATE_FOCUSED)

    edit = wait_until(lambda: atspi.descendants(window, 'text')[0], 'the timeout edit')
    click(*atspi.centre(edit))
    wait_until(lambda: focused(edit), 'the timeout edit focused')
    node.queryComponent().grabFocus()
    wait_until(lambda: focused(node), f'{node.name} focused')


def run_scenario(program_path, board, watcher_lines, atspi):
    # 1. The window and tray item of a fresh program show the board's factory timeouts.
    program = Program(program_path, watcher_lines)
    window = main_window(atspi)
    labels = ['Timeout - 10000ms', 'TimeoutPowerUp - 120000ms']
    try:
        wait_until(lambda: atspi.texts(window, 'label')[:2] == labels, 'the factory timeouts in the labels')
    except AssertionError as error:
        raise AssertionError(f'{error}; shown: {atspi.texts(window, "label")[:2]}') from None
    assert atspi.texts(window, 'text') == ['10000', '120000'], atspi.texts(window, 'text')
    assert [box.name for box in atspi.descendants(window, 'check box')][:3] == [
        'Стартовать при запуске', 'Сворачивать при запуске', 'Стартовать при включении питания']
    stopped_picture = program.picture()

    # 1b. The keyboard moves a slider by one step (a page by a tic), and the board gets what the edit shows.
    timeout_slider, powerup_slider = atspi.descendants(window, 'slider')[:2]
    for slider, keys in ((timeout_slider, [('Right', '10100'), ('Up', '10200'), ('Page_Up', '11200'),
                                           ('Left', '11100'), ('Down', '11000'), ('Page_Down', '10000')]),
                         (powerup_slider, [('Right', '130000'), ('Left', '120000')])):
        focus(atspi, window, slider)
        field = 'timeout' if slider is timeout_slider else 'powerup'
        for key, value in keys:
            xdotool('key', key)
            try:
                wait_until(lambda: atspi.texts(window, 'text')[field == 'powerup'] == value,
                           f'{key} on {slider.name} showing {value}')
            except AssertionError as error:
                raise AssertionError(f'{error}; shown {atspi.texts(window, "text")}') from None
            board.wait(f'{field} {value} sent after {key}', **{field: value})

    # The worker's waits have kept their minimums in every cycle so far.
    check_cycle_waits(board.reports(), board.reads())

    # 2. Start from the tray menu: the board runs and the tray icon blinks.
    choose_from_tray(program, atspi, 'Старт', 'Старт')
    board.wait('armed by RUN after Start', last='RUN', armed=1)
    wait_blinking(program)

    # 3. Stop the same way: the board is disarmed and the icon stays on the stopped picture.
    choose_from_tray(program, atspi, 'Стоп', 'Стоп')
    board.wait('disarmed by STOP after Stop', last='STOP', armed=0)
    wait_until(lambda: program.picture() == stopped_picture, 'the tray icon back to its stopped picture')

    # 4. Exit: the worker's end is reported, then the program ends with 0 and its tray item goes.
    choose_from_tray(program, atspi, 'Выход', 'Старт')
    box = wait_until(lambda: atspi.window(('alert', 'dialog'), 'tolvane'), 'the message box at exit')
    assert EXIT_BOX in atspi.texts(box, 'label'), atspi.texts(box, 'label')
    buttons = {button.name: button for button in atspi.descendants(box, 'push button')}
    assert list(buttons) == ['OK'], list(buttons)
    del RUNNING['the program']  # it ends now
    buttons['OK'].queryAction().doAction(0)
    try:
        status = program.process.wait(SLOW)
    except subprocess.TimeoutExpired:
        raise AssertionError('the program did not end after the box at exit was answered') from None
    assert status == 0, f'the program ended with status {status}'
    wait_until(program.item_gone, 'the tray item leaving the bus')
    assert board.status()['armed'] == '0'

    # 5. A killed program leaves the board to reset the computer once its (shortened) timeout runs out.
    program = Program(program_path, watcher_lines)
    window = main_window(atspi)
    edit = wait_until(lambda: atspi.descendants(window, 'text')[0], 'the timeout edit')
    click(*atspi.centre(edit))
    wait_until(lambda: edit.getState().contains(atspi.pyatspi.STATE_FOCUSED), 'the timeout edit focused')
    xdotool('key', 'ctrl+a')
    xdotool('type', '1000')
    xdotool('key', 'Return')  # Enter applies both timeouts
    board.wait('timeout set to 1000 by Enter', timeout=1000, powerup=120000)
    wait_until(lambda: atspi.texts(window, 'label')[0] == 'Timeout - 1000ms', 'the timeout label at 1000')
    assert board.status()['resets'] == '0'
    choose_from_tray(program, atspi, 'Старт', 'Старт')
    board.wait('armed by RUN after the second Start', last='RUN', armed=1)
    del RUNNING['the program']
    program.process.kill()
    program.process.wait()
    board.wait('reset after the program was killed', resets=1)


def run_inner(program_path, board_path):
    die_with_parent()
    home = os.environ['HOME']
    watcher, watcher_lines = start_watcher()
    board = launcher = atspi = None
    try:
        board = Board(board_path, os.path.join(home, 'board.eeprom'), fail_if=ended, timeout=SLOW)
        RUNNING['the board'] = board.process
        factory = board.wait('answering', armed=0)
        assert (factory['timeout'], factory['powerup']) == ('10000', '120000'), factory
        launcher, _ = start_accessibility_bus()
        atspi = Accessibility()
        run_scenario(program_path, board, watcher_lines, atspi)
        print('program end-to-end test passed', flush=True)
        return 0
    except BaseException:
        screenshot()
        raise
    finally:
        for process in Program.started + [launcher, board and board.process, watcher]:
            if process:
                stop(process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(sys.argv[2], sys.argv[3])
    return run_session(__file__, sys.argv[1:3], timeout=600)


if __name__ == '__main__':
    sys.exit(main())
