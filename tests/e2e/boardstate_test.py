#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests that the board's state follows what the user and the session see: the real program against
the simulated board, under Xvfb, on a private session bus.

power-up-sigterm: start on power-up set, the user chooses Start, then Stop (the run command goes on), then
  SIGTERM: the program ends with 0 within 1 s, its last word to the board is STOP, and no reset follows.
display-killed: the program on an Xvfb of its own, started; that Xvfb is killed: the board gets STOP and the
  program ends with a non-zero status within 2 s, saying so in one line on stderr.
fifo-lock: a registry entry that sorts before the board's has a FIFO for its lock: the program passes it by
  and feeds the board within 3 s of its start.
menu-flood: 2,000 ContextMenu calls on the tray item, then SIGTERM: the program ends with 0 within 1 s.
display-stopped: the program's own Xvfb stopped for 60 s: the program stops feeding the board 30 s after it,
  says so once, and feeds it again within 2 s of its continuing, saying that once too.

Usage: boardstate_test.py SCENARIO TOLVANE TOLVANE_BOARD
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

import e2esession
from e2esession import ACCESSIBLE, DEADLINE, ITEM, RUNNING, SLOW, STRETCH, Accessibility, Board, choose_from_tray, \
    die_with_parent, ended, run_session, start_accessibility_bus, start_watcher, start_xvfb, stop, terminate, \
    write_eeprom

BOARD_CLASS = '{46EA9966-50CE-422C-86C8-ECEB04CED875}'
SECOND = 1_000_000_000  # ns


def wait_until(condition, what, timeout=DEADLINE):
    return e2esession.wait_until(condition, what, timeout, fail_if=ended)


def hold(condition, what, seconds):
    """condition() stays true for the whole time given; fails at the first reading that is not."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        assert condition(), f'{what}: broken {seconds - (end - time.monotonic()):.2f} s into {seconds} s'
        time.sleep(0.05)  # polling interval of the check


def start_program(program_path, environment=None, stderr=None):
    program = subprocess.Popen([program_path], env=dict(os.environ, **(environment or {})), stderr=stderr,
                               preexec_fn=die_with_parent)
    RUNNING['the program'] = program
    return program


def read_available(fd):
    """What the pipe holds now, without waiting."""
    data = b''
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(fd, timeout=DEADLINE):
    data = b''
    end = time.monotonic() + timeout
    while select.select([fd], [], [], max(0.0, end - time.monotonic()))[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f'the pipe did not close within {timeout} s; read {data!r}')


def words_after(board, moment):
    return [word for arrival, word in board.commands() if moment < arrival]


def at_least(count, items):
    return items if len(items) >= count else None


def tray_item(watcher_lines):
    import dbus
    service, path = watcher_lines.expect(lambda line: line.startswith('registered'), SLOW).split()[1:]
    return dbus.SessionBus().get_object(service, path, introspect=False), service, path


def power_up_sigterm(program_path, board):
    """Stop leaves the run command going while start on power-up is set; the end of the session must still
    leave the board disarmed."""
    watcher, watcher_lines = start_watcher()
    launcher = None
    try:
        launcher, _ = start_accessibility_bus()
        atspi = Accessibility()
        program = start_program(program_path, ACCESSIBLE)
        item = tray_item(watcher_lines)[0]
        choose_from_tray(item, atspi, 'Старт', 'Старт')
        board.wait('armed by RUN after Start', last='RUN', armed=1, timeout=2000)
        stopped = choose_from_tray(item, atspi, 'Стоп', 'Стоп')
        after_stop = wait_until(lambda: at_least(4, words_after(board, stopped)), 'cycles after Stop')
        assert set(after_stop) == {'RUN'}, f'after Stop with start on power-up: {after_stop}'

        status, took = terminate('the program', 1.0 * STRETCH)
        seen = board.status()
        print(f'SIGTERM after Start and Stop: ended with {status} in {took:.3f} s; board last={seen["last"]} '
              f'armed={seen["armed"]} resets={seen["resets"]}', flush=True)
        assert status == 0, f'the program ended with status {status}'
        assert (seen['last'], seen['armed']) == ('STOP', '0'), f'the board left so: {seen}'
        hold(lambda: board.status()['resets'] == '0', 'no reset after the end', 2.5)  # longer than the timeout
    finally:
        for process in (launcher, watcher):
            if process:
                stop(process)


def display_killed(program_path, board):
    """The X server dies while the board runs: the program stops the board and ends, in one line."""
    xvfb, display = start_xvfb()
    try:
        program = start_program(program_path, {'DISPLAY': ':' + display}, stderr=subprocess.PIPE)
        board.wait('armed by RUN at launch', last='RUN', armed=1)
        before = read_available(program.stderr.fileno()).decode()
        del RUNNING['the program']
        killed = time.monotonic_ns()
        os.killpg(xvfb.pid, signal.SIGKILL)
        xvfb.wait()
        try:
            status = program.wait(2.0 * STRETCH)
        except subprocess.TimeoutExpired:
            status = None
        gone = time.monotonic_ns()
        if status is None:
            program.kill()
            program.wait()
        seen = board.status()
        stops = [arrival for arrival, word in board.commands() if word == 'STOP' and killed < arrival]
        after = read_to_end(program.stderr.fileno()).decode().splitlines()
        print(f'before the kill the program said {before!r}; after it: {after}; it ended with {status} in '
              f'{(gone - killed) / 1e9:.3f} s; the stop report '
              f'{f"{(stops[0] - killed) / 1e6:.1f} ms" if stops else "never came"}; board {seen}', flush=True)
        assert (seen['last'], seen['armed']) == ('STOP', '0') and stops and stops[0] - killed <= 2 * SECOND * STRETCH, \
            'the board was not stopped within 2 s of the kill'
        assert status is not None and status != 0, f'the program ended with {status} (None: not within 2 s)'
        assert len(after) == 1 and 'connection to the display broke' in after[0], after
    finally:
        if xvfb.poll() is None:
            e2esession.kill_group(xvfb)


def bound_socket(directory, name):
    """A listening SOCK_SEQPACKET socket at directory/name, bound by a short relative path."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    here = os.getcwd()
    os.chdir(directory)
    try:
        sock.bind(name)
    finally:
        os.chdir(here)
    sock.listen()
    return sock


def fifo_lock(program_path, board):
    """An entry before the board's whose lock is a FIFO must hold nothing up."""
    entry = os.path.join(os.environ['XDG_RUNTIME_DIR'], 'device-interfaces', BOARD_CLASS, '0-fifo')
    assert sorted(os.listdir(os.path.dirname(entry)) + ['0-fifo'])[0] == '0-fifo'
    os.mkdir(entry, 0o700)
    os.mkfifo(os.path.join(entry, 'lock'), 0o600)
    sockets = [bound_socket(entry, name) for name in ('PIPE00', 'PIPE01')]
    try:
        started = time.monotonic_ns()
        start_program(program_path)
        first = wait_until(lambda: board.commands()[0][0], 'a command report from the program')
        print(f'the first command report {(first - started) / 1e6:.1f} ms after the program started', flush=True)
        assert first - started <= 3 * SECOND * STRETCH, f'the first command came {(first - started) / 1e9:.3f} s after start'
    finally:
        for sock in sockets:
            sock.close()


def menu_flood(program_path, board):
    """A tray host gone wild: thousands of menu requests must not keep a logout waiting."""
    import dbus
    import dbus.mainloop.glib
    from gi.repository import GLib
    watcher, watcher_lines = start_watcher()
    try:
        program = start_program(program_path)
        _, service, path = tray_item(watcher_lines)
        bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'],
                                     mainloop=dbus.mainloop.glib.DBusGMainLoop())
        calls = 2000
        replies = []
        loop = GLib.MainLoop()

        def replied(outcome):
            replies.append(outcome)
            if len(replies) == calls:
                loop.quit()

        for _ in range(calls):
            bus.call_async(service, path, ITEM, 'ContextMenu', 'ii', (0, 0), lambda *_: replied('reply'),
                           lambda error: replied(error.get_dbus_name()), timeout=SLOW)
        GLib.timeout_add(int(SLOW * 1000), loop.quit)  # the bound on waiting for every reply
        loop.run()
        answered = replies.count('reply')
        print(f'{calls} ContextMenu calls: {answered} answered, {len(replies) - answered} errors '
              f'{sorted(set(replies) - {"reply"})}', flush=True)
        status, took = terminate('the program', 1.0 * STRETCH)
        print(f'SIGTERM after the flood: ended with {status} in {took:.3f} s', flush=True)
        assert status == 0, f'the program ended with status {status}'
    finally:
        stop(watcher)


def display_stopped(program_path, board):
    """An X server that stops answering for 60 s: feeding stops once the window has not responded for 30 s,
    and starts again once it does."""
    xvfb, display = start_xvfb()
    try:
        program = start_program(program_path, {'DISPLAY': ':' + display}, stderr=subprocess.PIPE)
        board.wait('armed by RUN at launch', last='RUN', armed=1)
        first = board.commands()[0][0]
        wait_until(lambda: board.commands()[-1][0] - first >= 3 * SECOND, '3 s of reports')
        os.kill(xvfb.pid, signal.SIGSTOP)
        stopped = time.monotonic_ns()
        time.sleep(60)  # the scenario: the X server stays stopped for 60 s
        continued = time.monotonic_ns()
        os.kill(xvfb.pid, signal.SIGCONT)
        resumed = wait_until(lambda: [arrival for arrival, _ in board.commands() if continued < arrival][0],
                             'a report after SIGCONT')
        # Whatever it says of the window comes before the report it sends.
        status, _ = terminate('the program', DEADLINE)
        said = read_to_end(program.stderr.fileno()).decode().splitlines()

        arrivals = [arrival for arrival, _ in board.commands()]
        before = [arrival for arrival in arrivals if arrival < stopped]
        gap, gap_at = max((later - earlier, earlier - first) for earlier, later in zip(before, before[1:]))
        during = [arrival for arrival in arrivals if stopped <= arrival < continued]
        last = (during[-1] - stopped) / 1e9 if during else None
        print(f'before SIGSTOP: {len(before)} reports, largest gap {gap / 1e6:.1f} ms {gap_at / 1e9:.2f} s after the first; the last report '
              f'{last} s after SIGSTOP; the first {(resumed - continued) / 1e6:.1f} ms after SIGCONT; board '
              f'{board.status()}; the program ended with {status} and said {said}', flush=True)
        assert gap < 0.2 * SECOND * STRETCH, f'a gap of {gap / 1e6:.1f} ms before the stop'
        # The window's 30 s count from the oldest job it has not taken, which the worker may have handed
        # over during the last cycle before SIGSTOP, while the window was busy with the display.
        assert last is not None and 30 - 0.2 * STRETCH <= last <= 35, \
            f'the last report while stopped came {last} s after SIGSTOP'
        assert resumed - continued <= 2 * SECOND * STRETCH
        hung = [line for line in said if 'has not responded for 30 s' in line]
        back = [line for line in said if 'responds again' in line]
        assert len(hung) == 1 and len(back) == 1 and said.index(hung[0]) < said.index(back[0]), said
    finally:
        if xvfb.poll() is None:
            os.kill(xvfb.pid, signal.SIGCONT)
            e2esession.kill_group(xvfb)


SCENARIOS = {
    # name: (scenario, EEPROM settings)
    'power-up-sigterm': (power_up_sigterm, dict(timeout=2000, start_on_power_up=0xFF)),
    'display-killed': (display_killed, dict(start_on_launch=0xFF)),
    'fifo-lock': (fifo_lock, {}),
    'menu-flood': (menu_flood, {}),
    'display-stopped': (display_stopped, dict(timeout=60000, start_on_launch=0xFF)),
}


def run_inner(scenario, program_path, board_path):
    die_with_parent()
    run, settings = SCENARIOS[scenario]
    eeprom = os.path.join(os.environ['HOME'], 'board.eeprom')
    write_eeprom(eeprom, **settings)
    board = Board(board_path, eeprom, fail_if=ended)
    RUNNING['the board'] = board.process
    try:
        board.wait('answering', plugged=1)
        run(program_path, board)
        print(f'{scenario} end-to-end test passed', flush=True)
        return 0
    finally:
        # Only a failed scenario leaves the program running; it may be stuck where no signal reaches it.
        program = RUNNING.pop('the program', None)
        if program and program.poll() is None:
            program.kill()
            program.wait()
        stop(board.process)


def main():
    if sys.argv[1] == '--inner':
        return run_inner(*sys.argv[2:5])
    timeout = 240 if sys.argv[1] == 'display-stopped' else 150
    return run_session(__file__, sys.argv[1:4], timeout=timeout)


if __name__ == '__main__':
    sys.exit(main())
