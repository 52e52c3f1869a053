#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end test of the program's languages: the real program under Xvfb against the simulated board, once for
each LANG and LANGUAGE of a table. Its window, the system menu, an edit's menu (Qt's own texts), the tray menu,
the About box, the box at exit and the tray tooltip are read over AT-SPI and the tray item: the untranslated texts
exactly under the C locale and for a language without a translation, English without a Cyrillic letter, Russian
in Russian.

Usage: language_test.py TOLVANE TOLVANE_BOARD
"""
import os
import re
import subprocess
import sys

from e2esession import ITEM, PROPERTIES, RUNNING, SLOW, Accessibility, Board, click, die_with_parent, ended, \
    run_session, start_accessibility_bus, start_watcher, stop, xdotool
import e2esession

# LANG, LANGUAGE (None: unset), the texts expected.
CASES = [
    ('C.UTF-8', None, 'untranslated'),
    ('C.UTF-8', 'ru', 'untranslated'),  # under C, LANGUAGE counts for nothing, as with gettext
    ('en_US.UTF-8', None, 'en'),
    ('ru_RU.UTF-8', None, 'ru'),
    ('de_DE.UTF-8', 'de:en', 'en'),  # no German: the next language of the list
    ('fr_FR.UTF-8', None, 'untranslated'),
]

INPUTS = [f'IN{i}' for i in range(1, 17)]
OUTPUTS = [f'OUT{i}' for i in range(1, 9)]
EXPECTED = {
    'untranslated': {
        'labels': ['Timeout - 10000ms', 'TimeoutPowerUp - 120000ms', 'LED', *INPUTS],
        'buttons': ['Setup TimeOut', 'Setup TimeOut POWERUP'],
        'check boxes': ['Стартовать при запуске', 'Сворачивать при запуске', 'Стартовать при включении питания',
                        *OUTPUTS],
        'sliders': ['Watchdog timeout, ms', 'Power-up timeout, ms'],
        'lamp': 'off',
        'system menu': ['Close\tAlt+F4', 'О Tolvane', 'Старт', 'Выход'],
        'select all': 'Select All',
        'tray menu': ['Старт', 'Настройка', 'О Tolvane', 'Выход'],
        'about': ['About Tolvane', 'Tolvane', 'Version 1.0.0.1', 'OK'],
        'exit box': ['Поток завершен', 'OK'],
        'tooltip': 'Tolvane   timeout - 10000ms',
    },
    'en': {
        'labels': ['Timeout - 10000ms', 'TimeoutPowerUp - 120000ms', 'LED', *INPUTS],
        'buttons': ['Setup TimeOut', 'Setup TimeOut POWERUP'],
        'check boxes': ['Start on launch', 'Minimize on launch', 'Start on power-up', *OUTPUTS],
        'sliders': ['Watchdog timeout, ms', 'Power-up timeout, ms'],
        'lamp': 'off',
        'system menu': ['Close\tAlt+F4', 'About Tolvane', 'Start', 'Exit'],
        'select all': 'Select All',
        'tray menu': ['Start', 'Settings', 'About Tolvane', 'Exit'],
        'about': ['About Tolvane', 'Tolvane', 'Version 1.0.0.1', 'OK'],
        'exit box': ['Thread finished.', 'OK'],
        'tooltip': 'Tolvane   timeout - 10000ms',
    },
    'ru': {
        'labels': ['Тайм-аут - 10000ms', 'Тайм-аут при включении - 120000ms', 'LED', *INPUTS],
        'buttons': ['Установить тайм-аут', 'Установить тайм-аут при включении'],
        'check boxes': ['Стартовать при запуске', 'Сворачивать при запуске', 'Стартовать при включении питания',
                        *OUTPUTS],
        'sliders': ['Тайм-аут сторожевого таймера, мс', 'Тайм-аут при включении питания, мс'],
        'lamp': 'выкл.',
        'system menu': ['Закрыть\tAlt+F4', 'О Tolvane', 'Старт', 'Выход'],
        'select all': 'Выделить всё',
        'tray menu': ['Старт', 'Настройка', 'О Tolvane', 'Выход'],
        'about': ['О программе Tolvane', 'Tolvane', 'Версия 1.0.0.1', 'ОК'],
        'exit box': ['Поток завершён.', 'ОК'],
        'tooltip': 'Tolvane   тайм-аут - 10000ms',
    },
}
CYRILLIC = re.compile('[\u0400-\u04ff]')
# What Russian texts may keep in Latin letters: names and the unit. A menu item's shortcut, after its tab, is
# key names.
RUSSIAN_MAY_KEEP = re.compile(r'Tolvane|IN\d+|OUT\d+|LED|ms|\t.*')


def wait_until(condition, what, timeout=SLOW):
    return e2esession.wait_until(condition, what, timeout, fail_if=ended)


def language_faults(texts, language):
    """The texts that are not in the language: English has no Cyrillic letter, Russian no word in Latin letters
    but the names it may keep."""
    if language == 'en':
        return [text for text in texts if CYRILLIC.search(text)]
    if language == 'ru':
        return [text for text in texts if re.search('[A-Za-z]', RUSSIAN_MAY_KEEP.sub('', text))]
    return []


def menu_names(atspi, what):
    _, items = wait_until(atspi.menu, f'the {what} showing')
    return list(items), items


def close_menu(atspi, what):
    xdotool('key', 'Escape')
    wait_until(lambda: not atspi.menu(), f'the {what} closing')


def read_program(path, lang, language_list, watcher_lines, atspi):
    """Starts the program in that locale, reads its texts as EXPECTED holds them, and ends it through Exit."""
    import dbus
    environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON='1', QT_ACCESSIBILITY='1',
                       QT_QPA_PLATFORM='xcb', LANG=lang)
    environment.pop('LANGUAGE', None)
    if language_list is not None:
        environment['LANGUAGE'] = language_list
    process = subprocess.Popen([path], env=environment, preexec_fn=die_with_parent)
    RUNNING['the program'] = process
    try:
        service, object_path = watcher_lines.expect(lambda line: line.startswith('registered'), SLOW).split()[1:]
        item = dbus.SessionBus().get_object(service, object_path, introspect=False)
        window = wait_until(lambda: atspi.window(('dialog', 'frame'), 'Tolvane'), 'the window')
        seen = {}
        wait_until(lambda: atspi.texts(window, 'label')[0].endswith('10000ms'), 'the timeout in its label')
        for key, role in (('labels', 'label'), ('buttons', 'push button'), ('check boxes', 'check box'),
                          ('sliders', 'slider')):
            seen[key] = atspi.texts(window, role)
        seen['lamp'] = next(label for label in atspi.descendants(window, 'label') if label.name == 'IN1').description
        seen['tooltip'] = str(item.Get(ITEM, 'ToolTip', dbus_interface=PROPERTIES)[2])

        # The system menu, on a right click on the window's free corner.
        extents = window.queryComponent().getExtents(atspi.pyatspi.DESKTOP_COORDS)
        atspi.menus.clear()
        xdotool('mousemove', extents.x + 3, extents.y + 3)
        xdotool('click', 3)
        seen['system menu'], _ = menu_names(atspi, 'system menu')
        close_menu(atspi, 'system menu')

        # Qt's own texts: the edit's menu.
        atspi.menus.clear()
        xdotool('mousemove', *atspi.centre(atspi.descendants(window, 'text')[0]))
        xdotool('click', 3)
        names, _ = menu_names(atspi, 'edit\'s menu')
        seen['edit menu'] = names
        seen['select all'] = next((name.split('\t')[0] for name in names if name.split('\t')[0] in
                                   (EXPECTED['en']['select all'], EXPECTED['ru']['select all'])), names)
        close_menu(atspi, 'edit\'s menu')

        def tray_menu():
            atspi.menus.clear()
            item.get_dbus_method('ContextMenu', ITEM)(dbus.Int32(400), dbus.Int32(300))
            return menu_names(atspi, 'tray menu')

        def choose(items, name):
            click(*atspi.centre(items[name]))
            wait_until(lambda: not atspi.menu(), 'the tray menu closing after the click')

        # The About box, from the tray menu's third item.
        seen['tray menu'], items = tray_menu()
        choose(items, seen['tray menu'][2])
        def about_box():
            return next((child for child in atspi.application() or () if child.getRoleName() in ('dialog', 'frame')
                         and child.name != 'Tolvane' and atspi.showing(child)), None)

        about = wait_until(about_box, 'the About box')
        buttons = atspi.descendants(about, 'push button')
        seen['about'] = [about.name] + [name for name in atspi.texts(about, 'label') if name] + \
            [button.name for button in buttons]
        buttons[0].queryAction().doAction(0)
        wait_until(lambda: not atspi.showing(about), 'the About box closing')

        # Exit, from its last item: the worker's end is reported in a box.
        _, items = tray_menu()
        choose(items, list(items)[-1])
        box = wait_until(lambda: atspi.window(('alert', 'dialog'), 'tolvane'), 'the box at exit')
        buttons = atspi.descendants(box, 'push button')
        seen['exit box'] = [text for text in atspi.texts(box, 'label') if text] + [button.name for button in buttons]
        del RUNNING['the program']
        buttons[0].queryAction().doAction(0)
        status = process.wait(SLOW)
        assert status == 0, f'the program ended with status {status}'
        return seen
    finally:
        RUNNING.pop('the program', None)
        stop(process)


def run_inner(program_path, board_path):
    die_with_parent()
    watcher, watcher_lines = start_watcher()
    board = launcher = None
    failures = []
    try:
        board = Board(board_path, os.path.join(os.environ['HOME'], 'board.eeprom'), fail_if=ended, timeout=SLOW)
        RUNNING['the board'] = board.process
        board.wait('answering', armed=0)
        launcher, _ = start_accessibility_bus()
        atspi = Accessibility()
        for lang, language_list, expected in CASES:
            case = f'LANG={lang}' + (f' LANGUAGE={language_list}' if language_list is not None else '')
            seen = read_program(program_path, lang, language_list, watcher_lines, atspi)
            wrong = {key: (seen.get(key), value) for key, value in EXPECTED[expected].items()
                     if seen.get(key) != value}
            every_text = [text for value in seen.values() for text in ([value] if isinstance(value, str) else value)]
            foreign = language_faults(every_text, expected)
            print(f'{case}: {seen}', flush=True)
            print(f'{case}: {expected} texts' + (f', WRONG: {wrong}' if wrong else '') +
                  (f', NOT IN THE LANGUAGE: {foreign}' if foreign else ''), flush=True)
            if wrong or foreign:
                failures.append(case)
        assert not failures, f'texts not as expected under {failures}'
        print('language end-to-end test passed', flush=True)
        return 0
    finally:
        for process in (launcher, board and board.process, watcher):
            if process:
                stop(process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(sys.argv[2], sys.argv[3])
    return run_session(__file__, sys.argv[1:3], timeout=600)


if __name__ == '__main__':
    sys.exit(main())
