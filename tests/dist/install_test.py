#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Installs the build into a fresh DESTDIR and checks what a desktop gets from it.

Every file in its place and nothing more; the desktop entry, the AppStream metadata and the system-wide
autostart entry pass their validators; the manual pages format without a warning; each icon has its
size; the version is the same everywhere; and the real window's class is the one the entry names.
"""

import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ID = 'org.tolvane.Tolvane'
PROGRAMS = ('tolvane', 'tolvane-board', 'tolvane-usb')
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(command, env=None, timeout=60, show_output=True):
    result = subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)
    print(f'$ {" ".join(map(str, command))} -> {result.returncode}')
    output = ((result.stdout if show_output else '') + result.stderr).rstrip()
    if output:
        print(output)
    return result


def entry_keys(path, wanted='[Desktop Entry]'):
    keys, group = {}, None
    for line in pathlib.Path(path).read_text(encoding='utf-8').splitlines():
        if line.startswith('['):
            group = line
        elif '=' in line and not line.startswith('#') and group == wanted:
            key, value = line.split('=', 1)
            keys[key.strip()] = value.strip()
    return keys


def png_size(path):
    header = pathlib.Path(path).read_bytes()[:24]
    if header[:8] != b'\x89PNG\r\n\x1a\n':
        return None
    return struct.unpack('>II', header[16:24])


def headless_env(**extra):
    env = {key: value for key, value in os.environ.items()
           if key not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM')}
    env.update(extra)
    return env


def window_class_matches(program, wm_class, work):
    """Starts the installed program on a private X server and waits for a window of that class.

    With no board present the program shows its first message box and waits: that window is enough."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '800x600x24', '-nolisten',
                             'tcp'], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as numbers:
            display = ':' + numbers.readline().strip()
        runtime = work / 'runtime'
        runtime.mkdir(mode=0o700)
        env = headless_env(DISPLAY=display, QT_QPA_PLATFORM='xcb', XDG_RUNTIME_DIR=str(runtime),
                           XDG_CONFIG_HOME=str(work / 'config'), DBUS_SESSION_BUS_ADDRESS='unix:path=/nonexistent',
                           NO_AT_BRIDGE='1')
        program_process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and program_process.poll() is None:
                shown = subprocess.run(['xdotool', 'search', '--onlyvisible', '--class', '.'], env=env,
                                       capture_output=True, text=True).stdout.split()
                if shown:
                    # xdotool matches without case; xprop shows the class as the desktop compares it.
                    classes = set()
                    for window in shown:
                        line = subprocess.run(['xprop', '-id', window, 'WM_CLASS'], env=env, capture_output=True,
                                              text=True).stdout
                        classes.add(line.rsplit('"', 2)[-2] if line.count('"') >= 4 else line.strip())
                    print(f'window classes: {sorted(classes)}')
                    return classes == {wm_class}
                time.sleep(0.1)
            return False
        finally:
            program_process.kill()
            program_process.wait()
    finally:
        xvfb.kill()
        xvfb.wait()


def main():
    parser = argparse.ArgumentParser()
    for name in ('build', 'version', 'prefix', 'bindir', 'datadir', 'mandir', 'docdir', 'system-autostart',
                 'system-autostart-installed', 'system-autostart-entry', 'user-unit-dir'):
        parser.add_argument('--' + name, required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        destdir = work / 'destdir'
        result = run(['cmake', '--install', args.build], env=dict(os.environ, DESTDIR=str(destdir)))
        if result.returncode != 0:
            print('FAIL: cmake --install failed')
            return 1
        root = destdir / args.prefix.lstrip('/')
        bindir, datadir = root / args.bindir, root / args.datadir
        icons = datadir / 'icons' / 'hicolor'
        desktop = datadir / 'applications' / f'{ID}.desktop'
        metainfo = datadir / 'metainfo' / f'{ID}.metainfo.xml'
        manuals = [root / args.mandir / 'man1' / f'{name}.1' for name in PROGRAMS]
        unit = destdir / args.user_unit_dir.lstrip('/') / 'tolvane-usb.service'
        rule_template = datadir / 'tolvane' / '70-tolvane-board.rules'
        expected = {*(bindir / program for program in PROGRAMS), desktop, metainfo, unit, rule_template,
                    icons / 'scalable' / 'apps' / f'{ID}.svg', root / args.docdir / 'LICENSE', *manuals}
        expected |= {icons / f'{size}x{size}' / 'apps' / f'{ID}.png' for size in ICON_SIZES}
        # The system-wide autostart entry: the installed one when the build installs it, else the build's.
        system_entry = pathlib.Path(args.system_autostart_entry)
        if args.system_autostart_installed.upper() in ('ON', 'TRUE', '1', 'YES'):
            system_entry = destdir / args.system_autostart.lstrip('/') / f'{ID}.desktop'
            expected.add(system_entry)

        installed = {path for path in destdir.rglob('*') if not path.is_dir()}
        for path in sorted(expected - installed):
            check(False, f'not installed: {path.relative_to(destdir)}')
        for path in sorted(installed - expected):
            check(False, f'installed but not expected: {path.relative_to(destdir)}')
        if failures:
            return report()
        for program in PROGRAMS:
            check(os.access(bindir / program, os.X_OK), f'{program} is not executable')

        # The validators, on the installed files and on the system-wide autostart entry.
        for entry in (desktop, system_entry):
            result = run(['desktop-file-validate', str(entry)])
            check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
                  f'desktop-file-validate complains about {entry}')
        check(run(['appstreamcli', 'validate', '--no-net', '--strict', str(metainfo)]).returncode == 0,
              'appstreamcli validate fails')
        # The tree as a whole: the metainfo's launchable finds its desktop entry, and the entry its icon.
        check(run(['appstreamcli', 'validate-tree', '--no-net', '--strict', str(root)]).returncode == 0,
              'appstreamcli validate-tree fails')
        for manual in manuals:
            result = run(['man', '--warnings', '-E', 'UTF-8', '-l', '-Tutf8', '-Z', str(manual)],
                         env=dict(os.environ, LC_ALL='C.UTF-8', MANROFFSEQ='', MANWIDTH='80'), show_output=False)
            check(result.returncode == 0 and not result.stderr.strip(), f'{manual.name} formats with warnings')

        keys = entry_keys(desktop)
        check(keys.get('Exec') == 'tolvane' and keys.get('TryExec') == 'tolvane',
              'the desktop entry does not start the installed tolvane by name')
        check(keys.get('Icon') == ID, 'the desktop entry names another icon')
        system_keys = entry_keys(system_entry)
        full_program = str(pathlib.PurePosixPath(args.prefix) / args.bindir / 'tolvane')
        check(system_keys.get('Exec') == full_program and system_keys.get('TryExec') == full_program,
              f'the system-wide autostart entry does not start {full_program}')
        check(system_keys.get('X-KDE-autostart-after') == 'panel', 'the autostart entry forgets the panel')
        check({key: value for key, value in system_keys.items() if key not in ('Exec', 'TryExec')}
              == {**{key: value for key, value in keys.items() if key not in ('Exec', 'TryExec')},
                  'X-GNOME-Autostart-Delay': system_keys.get('X-GNOME-Autostart-Delay'),
                  'X-KDE-autostart-after': 'panel'},
              'the system-wide autostart entry does not carry the desktop entry\'s keys')

        # The board's rule starts the unit that runs the installed driver, and gives the seat's user access.
        unit_keys = entry_keys(unit, '[Service]')
        check(unit_keys.get('ExecStart') == str(pathlib.PurePosixPath(args.prefix) / args.bindir / 'tolvane-usb'),
              f'the user unit starts {unit_keys.get("ExecStart")!r}')
        rule = [line for line in rule_template.read_text().splitlines() if line and not line.startswith('#')]
        check(len(rule) == 1 and all(part in rule[0] for part in (
            'ENV{TOLVANE_BOARD}="1"', 'TAG+="uaccess"', 'TAG+="systemd"',
            f'ENV{{SYSTEMD_USER_WANTS}}+="{unit.name}"')), f'the rule template is not one rule for the board: {rule}')

        for size in ICON_SIZES:
            png = icons / f'{size}x{size}' / 'apps' / f'{ID}.png'
            check(png_size(png) == (size, size), f'{png.name} at {size}x{size} is {png_size(png)}')
        check(ET.parse(icons / 'scalable' / 'apps' / f'{ID}.svg').getroot().tag == '{http://www.w3.org/2000/svg}svg',
              'the scalable icon is no SVG')

        # One version: the project's, the programs', the newest release's and the manual pages'.
        component = ET.parse(metainfo).getroot()
        check(component.findtext('id') == ID, 'the metainfo has another id')
        check(component.findtext('launchable') == desktop.name, 'the metainfo launches another entry')
        check(component.find('releases/release').get('version') == args.version,
              'the newest release in the metainfo is not the project\'s version')
        for manual in manuals:
            title = manual.read_text(encoding='utf-8').splitlines()[0]
            check(f'{manual.stem} {args.version}"' in title.replace('\\-', '-'),
                  f'{manual.name} names another version: {title}')
        for program in PROGRAMS:
            result = run([str(bindir / program), '--version'], env=headless_env())
            check(result.returncode == 0 and result.stdout == f'{program} {args.version}\n',
                  f'{program} --version says {result.stdout!r}')

        check(window_class_matches(str(bindir / 'tolvane'), keys.get('StartupWMClass', ''), work),
              f'no window of class {keys.get("StartupWMClass")!r} appeared')
    return report()


def report():
    for failure in failures:
        print('FAIL:', failure)
    print('all checks passed' if not failures else f'{len(failures)} checks failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
