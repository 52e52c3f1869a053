#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of tolvane-feed against the simulated board in a private runtime directory, without a
display, with a fake service manager's notify socket and, for the sleep, a fake logind on a private system bus.

Every scenario that ends the feeder with SIGTERM checks that it ends within 1 s with 0, that its last report is a
stop command and the board is disarmed, and that every wait of its cycles kept its minimum (100 ms from a command
to the next read, 50 ms from a read to the next command).

cycles: a board with a timeout off the slider's step and outputs given: the timeouts sent are the slider's, the
  outputs are sent; read as they come, READY=1 comes after the first command's read with a STATUS naming the
  board and the watchdog fitted to its timeout, WATCHDOG=1 once per cycle.
nobody-reads: a notify socket that nobody reads (its queue fills after a few messages) and a stderr pipe that is
  full from the start: a few hundred cycles all the same; once both are read, the full queue said once, and that
  messages go through again.
late-board: no board at the start: said once, and the board that appears 2 s later is fed within 1 s.
transfer-faults: a short read, a short write, and a start-up read that never answers (after its 2 s) each end the
  feeder with 1 and the window's text of it on one line.
status: --status prints the board's status and sends it nothing; a bad option exits 2.
sleep: logind announces a sleep: a stop command before the inhibitor is released, stop commands until the
  wake-up, then the inhibitor taken again and run commands. The same signals forged by another connection (sent to
  the feeder alone, and to all) change nothing, and the feeder says so once.

Usage: feed_test.py SCENARIO TOLVANE_FEED TOLVANE_BOARD
"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import e2esession
from e2esession import DEADLINE, LOGIND_PATH, MANAGER, RUNNING, STRETCH, Board, FakeLogind, Lines, check_cycle_waits, \
    die_with_parent, ended, forge_signal, start_bus, stop, terminate, write_eeprom

MS = 1_000_000  # ns
CYCLES = 300


def wait_until(condition, what, timeout=DEADLINE):
    return e2esession.wait_until(condition, what, timeout, fail_if=ended)


# Hermetic: nothing of the machine's own configuration, and no check of a service manager the tests do not run.
QUIET_CONFIG = 'pid1-timeout = 0\n'


def write_config(text):
    path = os.path.join(os.environ['HOME'], 'feed.conf')
    with open(path, 'w') as file:
        file.write(text)
    return path


def start_feeder(feeder_path, *arguments, config=QUIET_CONFIG, environment=None, stderr=None):
    """The feeder with the configuration given, and its stderr's lines; stderr: a pipe (read end, write end) of the
    test's, else a new one."""
    arguments = ['--config', write_config(config)] + list(arguments)
    feeder = subprocess.Popen([feeder_path] + arguments, env=dict(os.environ, **(environment or {})),
                              stdout=subprocess.PIPE, stderr=stderr[1] if stderr else subprocess.PIPE,
                              preexec_fn=die_with_parent)
    RUNNING['the feeder'] = feeder
    if stderr:
        os.close(stderr[1])
        feeder.stderr = os.fdopen(stderr[0], 'rb')  # kept open with the process
    return feeder, Lines(feeder.stderr, 'the feeder')


def full_pipe():
    """A pipe whose buffer is full of empty lines: a writer to it waits until someone reads."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b'\n' * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)  # the child shares the description
    return read_end, write_end


class NotifySocket:
    """The service manager's end of the notify protocol: each datagram with its arrival (ns of CLOCK_MONOTONIC),
    read as it comes when reading, else only by take()."""

    def __init__(self, directory, reading=True):
        self.path = os.path.join(directory, 'notify')
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.messages = []
        self.lock = threading.Lock()
        if reading:
            threading.Thread(target=self.read, daemon=True).start()
        else:
            self.socket.setblocking(False)

    def read(self):
        while True:
            data = self.socket.recv(4096)
            with self.lock:
                self.messages.append((time.monotonic_ns(), data.decode()))

    def take(self):
        """What came so far; reads what waits in the queue first when not reading."""
        while self.socket.getblocking() is False:
            try:
                data = self.socket.recv(4096)
            except BlockingIOError:
                break
            self.messages.append((time.monotonic_ns(), data.decode()))
        with self.lock:
            return list(self.messages)


def end_feeder(said, board, since=0):
    """SIGTERM to the feeder, with the checks every run of it must pass; every line it said on stderr (said: its
    Lines). since: when it started (ns of CLOCK_MONOTONIC), when the board served another before it."""
    status, took = terminate('the feeder', 1.0 * STRETCH)
    reports = [report for report in board.reports() if report[0] > since]
    reads = [read for read in board.reads() if read > since]
    said = said.rest()
    print(f'SIGTERM after {len(reads)} reads: ended with {status} in {took:.3f} s; said {said}', flush=True)
    assert status == 0 and reports[-1][1][:4] == bytes.fromhex('ffbb0080'), 'no stop command before the end'
    assert said[-1] == 'tolvane-feed: stopped the watchdog board', said
    assert board.status()['armed'] == '0'
    check_cycle_waits(reports, reads)
    return said


def lines(messages):
    """Each line of each notify message, with the message's arrival."""
    return [(arrival, line) for arrival, message in messages for line in message.split('\n')]


def cycles(feeder_path, board, runtime):
    notify = NotifySocket(runtime)
    _, said = start_feeder(feeder_path, '--outputs', '0x01',
                           environment={'NOTIFY_SOCKET': notify.path, 'WATCHDOG_USEC': '1000000'})
    wait_until(lambda: len(board.reads()) >= CYCLES, f'{CYCLES} cycles', timeout=CYCLES * 0.2 * STRETCH + DEADLINE)
    end_feeder(said, board)
    reports, reads, messages = board.reports(), board.reads(), notify.take()

    # The stored 1550 and 125000 as the sliders hold them; the outputs as given.
    command = reports[0][1]
    assert int.from_bytes(command[6:8], 'little') == 1500 and int.from_bytes(command[8:12], 'little') == 120000, \
        command.hex()
    # OUT1 alone: bit 0 is OUT1, as the window sends it.
    assert command[41] == 0x01 and command[42] == 2, command.hex()

    ready = [arrival for arrival, line in lines(messages) if line == 'READY=1']
    status_line = [line for _, line in lines(messages) if line.startswith('STATUS=')]
    watchdog_usec = [line for _, line in lines(messages) if line.startswith('WATCHDOG_USEC=')]
    watchdog = [arrival for arrival, line in lines(messages) if line == 'WATCHDOG=1']
    print(f'notify: {len(ready)} READY, {status_line}, {watchdog_usec}, {len(watchdog)} WATCHDOG for {len(reads)} '
          f'reads', flush=True)
    # reads[0] is the start-up read; the first command's read follows it.
    assert len(ready) == 1 and ready[0] > reads[1] > reports[0][0], 'READY=1 before the first command was read back'
    assert len(status_line) == 1 and 'e2e' in status_line[0] and '1500 ms' in status_line[0], status_line
    # The watchdog fitted to the board's 1500 ms: a stuck feeder is started again before the board resets.
    assert watchdog_usec == ['WATCHDOG_USEC=750000'], watchdog_usec
    # One a cycle, from the cycle that says READY=1; the last read may have come after the last one.
    assert len(reads) - 2 <= len(watchdog) <= len(reads) - 1, 'not one WATCHDOG=1 a cycle'
    assert all(earlier < later for earlier, later in zip(watchdog, watchdog[1:]))


def nobody_reads(feeder_path, board, runtime):
    notify = NotifySocket(runtime, reading=False)
    _, said = start_feeder(feeder_path, environment={'NOTIFY_SOCKET': notify.path, 'WATCHDOG_USEC': '1000000'},
                           stderr=full_pipe())
    wait_until(lambda: len(board.reads()) >= CYCLES, f'{CYCLES} cycles with nobody reading stderr or the notify socket',
               timeout=CYCLES * 0.2 * STRETCH + DEADLINE)
    said.expect(lambda line: 'does not take notify messages' in line)
    queued = notify.take()
    assert queued and 'READY=1' in queued[0][1].split('\n'), queued[:1]
    said.expect(lambda line: 'takes notify messages again' in line)
    wait_until(lambda: len(notify.take()) > len(queued), 'a message after the queue was read')
    seen = end_feeder(said, board)
    assert sum('does not take notify messages' in line for line in seen) == 1, seen


def late_board(feeder_path, board_path, eeprom):
    _, said = start_feeder(feeder_path)
    said.expect(lambda line: 'waiting for one' in line)
    time.sleep(2)  # the scenario: the board comes 2 s after the feeder
    started = time.monotonic_ns()  # before the board's process, so before it appears
    board = Board(board_path, eeprom, fail_if=ended)
    RUNNING['the board'] = board.process
    try:
        first = wait_until(lambda: board.reports()[0][0], 'a command after the board appeared')
        print(f'the first command {(first - started) / MS:.0f} ms after the board was started; said {said.seen}',
              flush=True)
        assert first - started <= 1000 * MS * STRETCH
        end_feeder(said, board)
        assert sum('waiting' in line for line in said.seen) == 1, said.seen
    finally:
        stop(board.process)


# A fault, whether it comes before the start, and the line that ends the feeder with 1.
TRANSFER_FAULTS = [
    (('short-read', '10'), False, 'Error reading from USB. Read 10 of 64 bytes.'),
    (('short-write', '10'), False, 'Error writing to USB. Wrote 10 of 64 bytes.'),
    # The start-up read has 2 s.
    (('hang-read',), True, 'Error reading from USB. Read 0 of 64 bytes.'),
]


def transfer_faults(feeder_path, board, _):
    for fault, at_start, text in TRANSFER_FAULTS:
        board.ctl('fault', 'none')
        if at_start:
            board.ctl('fault', *fault)
        started, started_ns = time.monotonic(), time.monotonic_ns()
        feeder, said = start_feeder(feeder_path)
        if not at_start:
            count = len(board.reads())
            wait_until(lambda: len(board.reads()) >= count + 3, 'a few cycles')
            board.ctl('fault', *fault)
        line = said.expect(lambda line: line.startswith('tolvane-feed: Error'))
        del RUNNING['the feeder']
        assert feeder.wait(DEADLINE) == 1
        took = time.monotonic() - started
        print(f'{" ".join(fault)}: ended with 1 after {took:.2f} s, saying {line!r}', flush=True)
        assert line == 'tolvane-feed: ' + text, line
        if at_start:
            assert took <= (2.0 + 1.0) * STRETCH, took
        else:
            check_cycle_waits([report for report in board.reports() if report[0] > started_ns],
                              [read for read in board.reads() if read > started_ns])


def status(feeder_path, board, _):
    board.ctl('inputs', '8001')
    result = subprocess.run([feeder_path, '--status'], capture_output=True, text=True, timeout=DEADLINE)
    print(result.stdout, flush=True)
    lines = dict(line.split('=', 1) for line in result.stdout.splitlines())
    assert result.returncode == 0, result.stderr
    assert lines['timeout'] == '1550' and lines['timeout_power_up'] == '125000', lines
    assert lines['IN1'] == '1' and lines['IN16'] == '1' and lines['IN2'] == '0' and len(lines) == 6 + 16, lines
    assert board.status()['commands'] == '0', 'a command was sent'
    bad = subprocess.run([feeder_path, '--bogus'], capture_output=True, text=True, timeout=DEADLINE)
    assert bad.returncode == 2 and 'bogus' in bad.stderr, (bad.returncode, bad.stderr)


def sleep(feeder_path, board, _):
    system_bus, address = start_bus()
    logind = None
    try:
        logind = FakeLogind(address)
        # A sleep while the feeder waits for a board it has never fed: nothing to stop, so no delay.
        board.ctl('unplug')
        feeder, said = start_feeder(feeder_path, environment={'DBUS_SYSTEM_BUS_ADDRESS': address})
        inhibit = logind.events.expect(lambda text: text.split()[1] == 'inhibit').split()
        assert inhibit[2] == 'sleep' and inhibit[4] == 'delay', inhibit
        said.expect(lambda line: 'waiting for one' in line)
        asleep = logind.tell('sleep')
        released = logind.expect('released')
        print(f'waiting for a board: the inhibitor released {(released - asleep) / 1e6:.1f} ms after the sleep '
              f'was announced', flush=True)
        assert released - asleep <= 1_000_000_000 * STRETCH
        logind.tell('wake')
        logind.expect('inhibit', 'sleep')
        board.ctl('plug')
        board.wait('armed', last='RUN', armed=1)

        # Anyone may send logind's signal, to the feeder alone too: a forged sleep stops nothing.
        forge_signal(address, feeder.pid, LOGIND_PATH, MANAGER, 'PrepareForSleep', True)
        said.expect(lambda line: 'dropped a sleep or shutdown signal that did not come from logind' in line)
        count = len(board.reports())
        wait_until(lambda: len(board.reports()) >= count + 5, 'more cycles after the forged sleep')
        assert {word for _, word in board.commands()[count:]} == {'RUN'}, 'a stop for a forged sleep'

        # A release for the forged sleep would come before this sleep's stop: logind.sleep() tells.
        logind.sleep(board)
        # Nor does a forged wake-up run the board while the machine sleeps.
        forge_signal(address, feeder.pid, LOGIND_PATH, MANAGER, 'PrepareForSleep', False)
        count = len(board.reports())
        wait_until(lambda: len(board.reports()) >= count + 5, 'more cycles while asleep')
        asleep = [word for _, word in board.commands()[count:]]
        assert set(asleep) == {'STOP'}, asleep
        awake = logind.tell('wake')
        logind.expect('inhibit', 'sleep')
        wait_until(lambda: any(word == 'RUN' and awake < arrival for arrival, word in board.commands()),
                   'a run command after the wake-up')
        end_feeder(said, board)
        logind.expect('released')
    finally:
        if logind:
            stop(logind.process)
        stop(system_bus)


SCENARIOS = {'cycles': cycles, 'nobody-reads': nobody_reads, 'transfer-faults': transfer_faults, 'status': status,
             'sleep': sleep}


def main(scenarios=None):
    """Runs the scenario the command line names, of scenarios (by default this file's)."""
    scenarios = scenarios or SCENARIOS
    die_with_parent()
    scenario, feeder_path, board_path = sys.argv[1:4]
    home = tempfile.mkdtemp()
    try:
        runtime = os.path.join(home, 'runtime')
        os.mkdir(runtime, 0o700)
        # No system bus unless the scenario brings its own: the machine's logind and RealtimeKit stay out of it.
        os.environ.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(home, 'state'),
                          DBUS_SYSTEM_BUS_ADDRESS='unix:path=' + os.path.join(home, 'no-system-bus'))
        for name in ('NOTIFY_SOCKET', 'WATCHDOG_USEC', 'WATCHDOG_PID'):
            os.environ.pop(name, None)
        eeprom = os.path.join(home, 'board.eeprom')
        write_eeprom(eeprom, timeout=1550, powerup=125000)
        if scenario == 'late-board':
            late_board(feeder_path, board_path, eeprom)
        else:
            board = Board(board_path, eeprom, fail_if=ended)
            RUNNING['the board'] = board.process
            try:
                board.wait('answering', plugged=1)
                scenarios[scenario](feeder_path, board, runtime)
            finally:
                stop(board.process)
        print(f'{scenario} end-to-end test passed', flush=True)
        return 0
    finally:
        # Only a failed scenario leaves the feeder running.
        feeder = RUNNING.pop('the feeder', None)
        if feeder and feeder.poll() is None:
            feeder.kill()
            feeder.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
