#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks the Debian package scripts/package made: lintian finds no error and no warning, and only the info
tags listed below with their reasons; its control fields; its files, unpacked into a scratch root, are those the
README's install table names (under /usr), with the package's own changelog; its programs are stripped and
hardened, and the packaged tolvane and tolvane-feed answer --version.

Usage: package_test.py PACKAGE.deb SOURCE_DIR
"""
import fnmatch
import os
import pathlib
import re
import subprocess
import sys
import tempfile

PROGRAMS = ('tolvane', 'tolvane-board', 'tolvane-usb', 'tolvane-feed')
# Info tags kept, each with its reason.
ALLOWED_INFO = {
    # CPack strips with plain strip, which keeps the compilers' version strings; they cost a few hundred bytes.
    'binary-has-unneeded-section': '.comment kept by the strip CPack runs',
    # The feeder needs systemd's notify protocol and watchdog, and the driver's unit is started by udev for
    # systemd: there is nothing an init.d script could do for either.
    'package-supports-alternative-init-but-no-init.d-script': 'systemd only, by design',
    # The system driver is started by the board's udev rule (SYSTEMD_WANTS), never enabled.
    'systemd-service-file-missing-install-key': 'started by udev',
    # Pieces of two texts the compiler stores side by side ("...for one" "The...", "quitting", "command").
    'spelling-error-in-binary': 'string fragments, not words of ours',
}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f'FAIL: {what}', flush=True)


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, **options)


def readme_locations(source):
    """The install table's locations under the prefix, as glob patterns; absolute ones (/etc) are not packaged, and
    etc/ under the prefix /usr is /etc, as GNUInstallDirs has it."""
    text = (source / 'README.md').read_text()
    table = text[text.index('## Installing from source'):]
    table = table[table.index('| File | Where |'):]
    patterns = []
    for line in table.splitlines()[2:]:
        if not line.startswith('|'):
            break
        where = line.rsplit('|', 2)[-2]
        for location in re.findall(r'`([^`]+)`', where):
            if not location.startswith('/'):
                under = '' if location.startswith('etc/') else 'usr/'
                patterns.append(under + (location + '*' if location.endswith('/') else location))
    return patterns


def main():
    deb, source = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    lintian = run(['lintian', '--info', '--display-info', '--pedantic', '--tag-display-limit', '0', str(deb)])
    print(f'lintian:\n{lintian.stdout}{lintian.stderr}', flush=True)
    tags = [line.split()[:3] for line in lintian.stdout.splitlines() if re.match(r'^[EWIPX]: ', line)]
    for kind, _, tag in tags:
        check(kind in ('I:', 'P:') and tag in ALLOWED_INFO,
              f'lintian: {kind} {tag} is not one of the kept info tags')
    check(lintian.returncode == 0, f'lintian exits {lintian.returncode}')

    fields = {name: run(['dpkg-deb', '-f', str(deb), name]).stdout.strip()
              for name in ('Package', 'Version', 'Architecture', 'Section', 'Maintainer', 'Depends', 'Description')}
    print(f'control: {fields}', flush=True)
    check(deb.name == f'tolvane_{fields["Version"]}_{fields["Architecture"]}.deb', f'the file name {deb.name}')
    check(fields['Version'].endswith('-1') and fields['Section'] == 'utils', 'the version or the section')
    for library in ('libqt6widgets6', 'libqt6dbus6', 'libusb-1.0-0', 'libudev1', 'libsystemd0', 'libc6'):
        check(library in fields['Depends'], f'Depends lacks {library}: {fields["Depends"]}')

    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        check(run(['dpkg-deb', '-x', str(deb), str(root)]).returncode == 0, 'dpkg-deb -x fails')
        files = sorted(str(path.relative_to(root)) for path in root.rglob('*') if not path.is_dir())
        patterns = readme_locations(source)
        for name in files:
            check(any(fnmatch.fnmatch(name, pattern) for pattern in patterns),
                  f'{name} is packaged but not in the README\'s install table')
        for pattern in patterns:
            check(any(fnmatch.fnmatch(name, pattern) for name in files), f'nothing packaged for {pattern}')

        for program in PROGRAMS:
            path = root / 'usr' / 'bin' / program
            described = run(['file', '-b', str(path)]).stdout
            check('pie executable' in described and ', stripped' in described, f'{program}: {described}')
            dynamic = run(['readelf', '-d', '-l', '-W', str(path)]).stdout
            check('GNU_RELRO' in dynamic and 'BIND_NOW' in dynamic, f'{program} lacks RELRO or BIND_NOW')
            symbols = run(['readelf', '--dyn-syms', '-W', str(path)]).stdout
            check('__stack_chk_fail' in symbols and '_chk@' in symbols,
                  f'{program} lacks the stack protector or fortified functions')
        environment = dict(os.environ, QT_QPA_PLATFORM='offscreen')
        for program in ('tolvane', 'tolvane-feed'):
            version = run([str(root / 'usr' / 'bin' / program), '--version'], env=environment, timeout=30)
            check(version.returncode == 0 and version.stdout == f'{program} {fields["Version"][:-2]}\n',
                  f'the packaged {program} --version: {version.returncode} {version.stdout!r} {version.stderr!r}')

    print(f'{len(failures)} checks failed' if failures else 'the package passed its checks', flush=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
