#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Installs the build into a fresh DESTDIR and checks what a desktop, and a machine without one, get from it.

Every file in its place and nothing more; the desktop entry, the AppStream metadata and the system-wide
autostart entry pass their validators; the manual pages format without a warning; each icon has its
size; the version is the same everywhere; and the real window's class is the one the entry names.
Without a desktop: the user and system units pass systemd-analyze verify without a word, the sysusers and
tmpfiles entries make the user and its runtime directory that the units and the system rule name, the
feeder's watchdog restarts a stuck feeder within the shortest board timeout, its memory lock fits the unit's
limit, and the rule variant picked at configure time is the one filled in.
"""

import argparse
import gzip
import math
import os
import pathlib
import re
import resource
import select
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

ID = 'org.tolvane.Tolvane'
PROGRAMS = ('tolvane', 'tolvane-board', 'tolvane-usb')
FEEDER = 'tolvane-feed'
# Each page's file name, ending in its section.
MANUAL_PAGES = tuple(f'{name}.1' for name in PROGRAMS + (FEEDER,)) + (f'{FEEDER}.conf.5',)
RULE = '70-tolvane-board.rules'
SYSTEM_RULE = '70-tolvane-board-system.rules'
# The shortest watchdog timeout a board is given, and the feeder's cycle: a write, 100 ms to the read after
# which it tells systemd's watchdog, 50 ms to the next write. systemd 252 gathers its timers' wake-ups on a
# 250 ms grid, so a timer fires up to that late. A feeder started again needs about this long for its first
# write (its first status read, then 50 ms).
SHORTEST_BOARD_TIMEOUT_MS = 1000
WRITE_TO_WATCHDOG_MS = 100
CYCLE_MS = 150
SYSTEMD_TIMER_GRID_MS = 250
START_TO_FIRST_WRITE_MS = 150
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


def rule_parts(path):
    rules = [line for line in pathlib.Path(path).read_text().splitlines() if line and not line.startswith('#')]
    return rules[0].split(', ') if len(rules) == 1 else None


def timespan_ms(text):
    """A systemd time span as systemd itself reads it."""
    result = run(['systemd-analyze', 'timespan', text])
    found = re.search(r'μs: (\d+)', result.stdout)
    return int(found.group(1)) / 1000 if result.returncode == 0 and found else None


def verify_units(units, user, stage_bindir, work):
    """systemd-analyze verify on copies of the units whose programs are the staged ones.

    The manual pages the units name are looked up in the stage. systemd 252 exits 0 on some warnings
    (an unknown key, a value it cannot parse), so any output at all fails."""
    folder = work / ('verify-user' if user else 'verify-system')
    folder.mkdir()
    copies = []
    for unit in units:
        text = unit.read_text()
        for line in text.splitlines():
            if line.startswith('ExecStart='):
                program = pathlib.PurePosixPath(line.split('=', 1)[1].split()[0])
                text = text.replace(line, line.replace(str(program), str(stage_bindir / program.name)))
        (folder / unit.name).write_text(text)
        copies.append(str(folder / unit.name))
    runtime = work / 'verify-runtime'
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = dict(os.environ, MANPATH=str(stage_bindir.parent / 'share' / 'man'), XDG_RUNTIME_DIR=str(runtime))
    result = run(['systemd-analyze'] + (['--user'] if user else []) + ['verify'] + copies, env=env)
    return result.returncode == 0 and not (result.stdout + result.stderr).strip()


def memory_lock_fits(feeder, limit_text, work):
    """Starts the installed feeder with no board, until it waits for one: True when it locked its memory and
    that memory fits the unit's LimitMEMLOCK, None when this user can neither lock without a limit (root)
    nor give it the unit's."""
    limit = {'K': 1 << 10, 'M': 1 << 20, 'G': 1 << 30}[limit_text[-1]] * int(limit_text[:-1])
    hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)[1]
    settable = hard == resource.RLIM_INFINITY or hard >= limit
    if not settable and os.geteuid() != 0:
        return None
    runtime = work / 'feed-runtime'
    runtime.mkdir(mode=0o700)
    env = headless_env(XDG_RUNTIME_DIR=str(runtime), DBUS_SYSTEM_BUS_ADDRESS='unix:path=/nonexistent')
    process = subprocess.Popen(
        [str(feeder)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_MEMLOCK, (limit, limit))) if settable else None)
    try:
        said = []
        deadline = time.monotonic() + 10
        while not any('waiting' in line for line in said) and time.monotonic() < deadline:
            if select.select([process.stderr], [], [], max(0, deadline - time.monotonic()))[0]:
                line = process.stderr.readline()
                if not line:
                    break
                said.append(line.strip())
        print(' | '.join(said))
        if process.poll() is not None:
            return False
        # With MCL_FUTURE every mapping is locked and counts against the limit.
        sizes = dict(line.split(':', 1) for line in pathlib.Path(f'/proc/{process.pid}/status').read_text()
                     .splitlines() if line.startswith(('VmSize', 'VmLck')))
        locked = int(sizes['VmLck'].split()[0]) << 10
        print(f'{feeder.name}: VmSize {sizes["VmSize"].strip()}, VmLck {locked >> 10} kB of {limit >> 10} kB')
        return any(line.endswith('memory locked') for line in said) and 0 < locked <= limit
    finally:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def variant_rules(source, generator, work):
    """Configures the sources afresh for each rule variant and reads the rule that would go into udev's
    folder: {variant: parts of the rule, or None when the configure failed}."""
    build = work / 'variant-build'
    found = {}
    for variant in ('system', 'desktop', 'System'):
        result = run(['cmake', '-S', source, '-B', str(build), '-G', generator, '-DBUILD_TESTING=OFF',
                      '-DTOLVANE_INSTALL_UDEV_RULE=ON', '-DTOLVANE_BOARD_IDS=1d6b:0104',
                      f'-DTOLVANE_UDEV_RULE_VARIANT={variant}'], timeout=120, show_output=False)
        rule = build / 'dist' / 'rule' / RULE
        found[variant] = rule_parts(rule) if result.returncode == 0 else None
        rule.unlink(missing_ok=True)
    return found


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
    for name in ('source', 'build', 'generator', 'version', 'prefix', 'bindir', 'datadir', 'mandir', 'docdir',
                 'system-autostart', 'system-autostart-installed', 'system-autostart-entry', 'user-unit-dir',
                 'system-unit-dir', 'sysusers-dir', 'tmpfiles-dir'):
        parser.add_argument('--' + name, required=True)
    parser.add_argument('--sanitize', default='')
    args = parser.parse_args()
    programs = PROGRAMS + (FEEDER,)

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
        manuals = [root / args.mandir / f'man{page.rsplit(".", 1)[1]}' / f'{page}.gz' for page in MANUAL_PAGES]
        # The autostart folder is SYSCONFDIR/xdg/autostart, in full: with the prefix /usr it is under /etc.
        sysconfdir = pathlib.PurePosixPath(args.system_autostart).parent.parent
        feed_conf = destdir / str(sysconfdir).lstrip('/') / 'tolvane' / 'feed.conf'
        unit = destdir / args.user_unit_dir.lstrip('/') / 'tolvane-usb.service'
        system_units = destdir / args.system_unit_dir.lstrip('/')
        driver_unit, feeder_unit = system_units / 'tolvane-usb.service', system_units / f'{FEEDER}.service'
        sysusers = destdir / args.sysusers_dir.lstrip('/') / 'tolvane.conf'
        tmpfiles = destdir / args.tmpfiles_dir.lstrip('/') / 'tolvane.conf'
        rule_template = datadir / 'tolvane' / RULE
        system_rule_template = datadir / 'tolvane' / SYSTEM_RULE
        polkit_rule = datadir / 'polkit-1' / 'rules.d' / '60-tolvane-feed.rules'
        expected = {*(bindir / program for program in programs), desktop, metainfo, unit, rule_template,
                    system_rule_template, driver_unit, feeder_unit, sysusers, tmpfiles, feed_conf, polkit_rule,
                    icons / 'scalable' / 'apps' / f'{ID}.svg', root / args.docdir / 'copyright', *manuals}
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
        for program in programs:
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
        rule = rule_parts(rule_template)
        check(rule and {'ENV{TOLVANE_BOARD}="1"', 'TAG+="uaccess"', 'TAG+="systemd"',
                        f'ENV{{SYSTEMD_USER_WANTS}}+="{unit.name}"'} <= set(rule),
              f'the rule template is not one rule for the board: {rule}')

        # Without a desktop. The user and the runtime directory, as sysusers and tmpfiles make them in a
        # root of their own: the names the units and the system rule use.
        system_root = work / 'system-root'
        (system_root / 'etc').mkdir(parents=True)
        result = run(['systemd-sysusers', f'--root={system_root}', str(sysusers)])
        users = [line.split(':') for line in (system_root / 'etc' / 'passwd').read_text().splitlines()] \
            if (system_root / 'etc' / 'passwd').exists() else []
        check(result.returncode == 0 and len(users) == 1 and users[0][6].endswith('/nologin'),
              f'sysusers does not make one system user from {sysusers.name}: {users}')
        user, uid = (users[0][0], int(users[0][2])) if users else (None, None)
        directories = [line.split() for line in tmpfiles.read_text().splitlines()
                       if line and not line.startswith('#')]
        check(len(directories) == 1 and directories[0][0] == 'd', f'tmpfiles makes more than one folder: {directories}')
        runtime_dir = directories[0][1] if directories else '/nonexistent'
        result = run(['systemd-tmpfiles', f'--root={system_root}', '--create', str(tmpfiles)])
        made = system_root / runtime_dir.lstrip('/')
        # Not root, it cannot give the folder away, and says only that.
        complaints = [line for line in (result.stdout + result.stderr).splitlines()
                      if os.geteuid() == 0 or not line.startswith('fchownat() of ')]
        check((result.returncode == 0 or os.geteuid() != 0) and not complaints and made.is_dir() and
              made.stat().st_mode & 0o7777 == 0o700 and (os.geteuid() != 0 or made.stat().st_uid == uid),
              f'tmpfiles does not make {runtime_dir} 0700 for {user}')

        for path in (driver_unit, feeder_unit):
            service = entry_keys(path, '[Service]')
            program = 'tolvane-usb' if path == driver_unit else FEEDER
            check(service.get('ExecStart') == str(pathlib.PurePosixPath(args.prefix) / args.bindir / program),
                  f'the system unit {path.name} starts {service.get("ExecStart")!r}')
            check(service.get('User') == user and service.get('Environment') == f'XDG_RUNTIME_DIR={runtime_dir}'
                  and runtime_dir in service.get('ReadWritePaths', '').split(),
                  f'{path.name} does not run as {user} in {runtime_dir}')
        system_rule = rule_parts(system_rule_template)
        check(system_rule and {'ENV{TOLVANE_BOARD}="1"', f'OWNER="{user}"', 'MODE="0600"', 'TAG+="systemd"',
                               f'ENV{{SYSTEMD_WANTS}}+="{driver_unit.name}"'} <= set(system_rule) and
              not any('uaccess' in part or 'SYSTEMD_USER_WANTS' in part for part in system_rule),
              f'the system rule template does not give the board to {user} and its system unit: {system_rule}')
        check(rule and system_rule and [part for part in rule if '==' in part] ==
              [part for part in system_rule if '==' in part], 'the two rules match different devices')

        # A stuck feeder is killed at once and started again in time for its first write to come before the
        # shortest board timeout runs out: the kill up to a grid step late, the restart on a later step.
        # And a feeder on time is never killed.
        feeder_keys = entry_keys(feeder_unit, '[Service]')
        watchdog = timespan_ms(feeder_keys.get('WatchdogSec', ''))
        restart = timespan_ms(feeder_keys.get('RestartSec', ''))
        print(f'{feeder_unit.name}: WatchdogSec {watchdog} ms, RestartSec {restart} ms')
        check(feeder_keys.get('Type') == 'notify' and feeder_keys.get('Restart') == 'always' and
              feeder_keys.get('WatchdogSignal') == 'SIGKILL' and watchdog and restart is not None and
              CYCLE_MS < watchdog and WRITE_TO_WATCHDOG_MS + watchdog + SYSTEMD_TIMER_GRID_MS +
              math.ceil(max(restart, 1) / SYSTEMD_TIMER_GRID_MS) * SYSTEMD_TIMER_GRID_MS + START_TO_FIRST_WRITE_MS
              <= SHORTEST_BOARD_TIMEOUT_MS,
              f'{feeder_unit.name} does not restart a stuck feeder within {SHORTEST_BOARD_TIMEOUT_MS} ms')

        check(verify_units([unit], True, bindir, work), 'systemd-analyze verify: the user unit')
        check(verify_units([driver_unit, feeder_unit], False, bindir, work),
              'systemd-analyze verify: the system units')

        if args.sanitize:
            print(f'{FEEDER}\'s memory lock is not checked under the {args.sanitize} sanitizer\'s mappings')
        else:
            fits = memory_lock_fits(bindir / FEEDER, feeder_keys.get('LimitMEMLOCK', '0K'), work)
            if fits is None:
                print(f'{FEEDER}\'s memory lock is not checked: this user may not lock as much as the unit lets it')
            check(fits is not False, f'{FEEDER} cannot lock its memory within the unit\'s LimitMEMLOCK')

        # The variant picked at configure time is the rule filled in for udev's folder; a misspelt one is
        # refused rather than taken for the desktop.
        filled_in = variant_rules(args.source, args.generator, work)
        for variant, template in (('system', system_rule), ('desktop', rule)):
            expected_rule = [part.replace('"vvvv"', '"1d6b"').replace('"pppp"', '"0104"') for part in template or []]
            check(filled_in[variant] == expected_rule,
                  f'TOLVANE_UDEV_RULE_VARIANT={variant} fills in another rule: {filled_in[variant]}')
        check(filled_in['System'] is None, 'TOLVANE_UDEV_RULE_VARIANT=System is taken')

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
            with gzip.open(manual, 'rt', encoding='utf-8') as page:
                title = page.readline()
            # A page names the program it belongs to: tolvane-feed.conf.5 names tolvane-feed.
            check(f'{manual.name.split(".")[0]} {args.version}"' in title.replace('\\-', '-'),
                  f'{manual.name} names another version: {title}')
        for program in programs:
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
