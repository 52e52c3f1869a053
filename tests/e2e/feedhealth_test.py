#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of tolvane-feed's health checks, against the simulated board in a private runtime directory,
with a fake logind and a fake systemd manager on a private system bus where a scenario needs them, as feed_test.py
runs the feeder.

"Given up" below means: the feeder says it sends no more run commands, none comes after that, the board's watchdog
resets the machine, and a SIGTERM then ends the feeder without a stop command.

reboot: a pidfile whose process dies: after retry-timeout the feeder asks logind for an orderly reboot, and
  reboot-timeout later it has given up; its next start says which check ended the boot.
stop: with action = stop, a test binary that fails, one that hangs past test-timeout and a file that stops changing
  each give up; a failure that clears within retry-timeout, and any failure with action = log, change nothing.
repair: a repair binary that mends the failure (with the watchdog daemon's arguments) keeps the feed; one that
  does not gives up.
manager: without a system bus the manager's check passes; a unit that fails in the fake manager asks for a
  reboot; a manager that stops answering gives up at once after retry-timeout, with no reboot asked for.
budget: three runs sharing one state folder, max-resets = 2: two give up, the third only logs, loudly.
shutdown: logind refuses the sleep inhibitor (said once); its PrepareForShutdown and no SIGTERM give up after
  shutdown-timeout; a reboot job of systemd's starts the same bound, and a SIGTERM within it still stops the board.
bad-config: bad lines are reported with their line, the board is fed without checks and the status says why,
  --check-config exits 1 (and 0, listing the checks, for a good file), sending the board nothing.

Usage: feedhealth_test.py SCENARIO TOLVANE_FEED TOLVANE_BOARD
"""
import os
import signal
import subprocess
import sys
import threading
import time

import feed_test
from e2esession import DEADLINE, RUNNING, STRETCH, FakeLogind, FakeService, die_with_parent, start_bus, stop, \
    terminate
from feed_test import NotifySocket, end_feeder, lines, start_feeder, wait_until, write_config

S = 1_000_000_000  # ns
# A line is read this much after the feeder said it, at most.
SLACK = 300_000_000 * STRETCH


class SystemBus:
    """A private system bus with the fake services a scenario asks for, all stopped at its end, services first."""

    def __enter__(self):
        self.daemon, self.address = start_bus()
        self.services = []
        return self

    def logind(self):
        self.services.append(FakeLogind(self.address))
        return self.services[-1]

    def manager(self):
        self.services.append(FakeService(self.address, '--manager', 'the fake manager'))
        return self.services[-1]

    def __exit__(self, *_):
        for service in reversed(self.services):
            service.process.send_signal(signal.SIGCONT)  # one may be stopped
            stop(service.process)
            RUNNING.pop(next(name for name, process in RUNNING.items() if process is service.process), None)
        stop(self.daemon)


def home(name):
    return os.path.join(os.environ['HOME'], name)


def script(name, body):
    """An executable shell script in the test's home."""
    path = home(name)
    with open(path, 'w') as file:
        file.write('#!/bin/sh\n' + body + '\n')
    os.chmod(path, 0o755)
    return path


def config(*lines):
    """A configuration of one-second rounds, without the service manager's check unless given."""
    defaults = ('interval = 1',) + (() if any(line.startswith('pid1-timeout') for line in lines) else
                                    ('pid1-timeout = 0',))
    return '\n'.join(defaults + lines) + '\n'


def said_at(said, text, timeout=DEADLINE):
    """The next line that holds text, and when it was read (ns of CLOCK_MONOTONIC)."""
    line = said.expect(lambda line: text in line, timeout)
    return line, time.monotonic_ns()


def runs_after(board, when):
    return [arrival for arrival, word in board.commands() if word == 'RUN' and arrival > when]


def feeding(board):
    """Waits until run commands go out."""
    start = time.monotonic_ns()
    wait_until(lambda: len(runs_after(board, start)) >= 3, 'run commands')


def given_up(said, board, why=''):
    """Checks that the feeder gives the machine up, saying why, and ends it: the time it said so."""
    line, stopped = said_at(said, why + ': no more run commands')
    resets = int(board.status()['resets'])
    board.wait('reset by its watchdog', resets=resets + 1)
    assert not runs_after(board, stopped), f'run commands after the feeder gave up: {line}'
    status, _ = terminate('the feeder', 1.0 * STRETCH)
    rest = said.rest()
    assert status == 0 and 'ends without stopping the watchdog board' in rest[-1], (status, rest[-3:])
    assert board.commands()[-1][1] == 'RUN', 'a stop command after the feeder gave up'
    return stopped


def reboot(feeder_path, board, _):
    sleeper = subprocess.Popen(['/bin/sleep', '1000'], preexec_fn=die_with_parent)
    with SystemBus() as bus:
        logind = bus.logind()
        address = bus.address
        pidfile = home('service.pid')
        with open(pidfile, 'w') as file:
            file.write(f'{sleeper.pid}\n')
        state = home('feed-state')
        os.mkdir(state)
        environment = {'DBUS_SYSTEM_BUS_ADDRESS': address, 'STATE_DIRECTORY': state}
        settings = config(f'pidfile = {pidfile}', 'retry-timeout = 2', 'reboot-timeout = 2')
        _, said = start_feeder(feeder_path, config=settings, environment=environment)
        feeding(board)
        sleeper.kill()
        sleeper.wait()
        _, failed = said_at(said, f'health check pidfile {pidfile} fails')
        _, asked = said_at(said, 'asking for an orderly reboot')
        logind.expect('reboot', 'not-interactive')
        stopped = given_up(said, board)
        print(f'asked for the reboot {(asked - failed) / S:.1f} s after the failure, gave up '
              f'{(stopped - asked) / S:.1f} s later', flush=True)
        assert asked - failed >= 2 * S - SLACK and stopped - asked >= 2 * S - SLACK

        # The next start, with the service back, says what ended the boot, and feeds.
        with open(pidfile, 'w') as file:
            file.write(f'{os.getpid()}\n')
        since = time.monotonic_ns()
        _, said = start_feeder(feeder_path, config=settings, environment=environment)
        said.expect(lambda line: f'the last boot was ended by the health check pidfile {pidfile} at' in line)
        feeding(board)
        end_feeder(said, board, since)
    sleeper.kill()


def stop_action(feeder_path, board, _):
    flag = home('failing-while-here')
    failing = script('failing', f'test ! -e {flag} || exit 3')
    hanging = script('hanging', f'test ! -e {flag} || exec sleep 1000')
    heartbeat = home('heartbeat')
    beating = threading.Event()

    def beat():
        while beating.is_set():
            with open(heartbeat, 'w'):
                pass
            time.sleep(0.2)  # the heartbeat's own rhythm, not a synchronisation

    # Checks that give up once they fail, started failing after the feed began; what the feeder names.
    for settings, failure in [
            (config(f'test-binary = {failing}', 'retry-timeout = 0', 'action = stop'), f'test-binary {failing}'),
            (config(f'test-binary = {hanging}', 'test-timeout = 1', 'retry-timeout = 0', 'action = stop'),
             f'test-binary {hanging}'),
            (config(f'file = {heartbeat}', 'change = 2', 'retry-timeout = 0', 'action = stop'),
             f'file {heartbeat} change 2'),
    ]:
        beating.set()
        threading.Thread(target=beat, daemon=True).start()
        _, said = start_feeder(feeder_path, config=settings)
        feeding(board)
        beating.clear()
        open(flag, 'w').close()
        _, failed = said_at(said, f'health check {failure} fails')
        stopped = given_up(said, board)
        os.unlink(flag)
        print(f'{failure}: gave up {(stopped - failed) / S:.1f} s after the failure', flush=True)

    # A failure that clears within retry-timeout changes nothing.
    since = time.monotonic_ns()
    _, said = start_feeder(feeder_path, config=config(f'test-binary = {failing}', 'retry-timeout = 5',
                                                      'action = stop'))
    feeding(board)
    open(flag, 'w').close()
    said_at(said, f'health check test-binary {failing} fails')
    os.unlink(flag)
    _, passed = said_at(said, f'health check test-binary {failing} passes again')
    wait_until(lambda: len(runs_after(board, passed)) >= 3, 'run commands after the failure cleared')
    seen = end_feeder(said, board, since)
    assert not any('no more run commands' in line for line in seen), seen

    # action = log only says so.
    open(flag, 'w').close()
    since = time.monotonic_ns()
    _, said = start_feeder(feeder_path, config=config(f'test-binary = {failing}', 'retry-timeout = 0',
                                                      'action = log'))
    _, logged = said_at(said, 'action = log: the board is still fed')
    wait_until(lambda: len(runs_after(board, logged)) >= 3, 'run commands after the failure was logged')
    end_feeder(said, board, since)
    os.unlink(flag)


def repair(feeder_path, board, _):
    wanted = home('wanted')
    asked = home('repair-arguments')
    mending = script('mending', f'echo "$@" > {asked}; touch {wanted}')
    idle = script('idle', 'exit 0')

    since = time.monotonic_ns()
    _, said = start_feeder(feeder_path, config=config(f'file = {wanted}', 'retry-timeout = 0', 'action = stop',
                                                      f'repair-binary = {mending}'))
    _, repaired = said_at(said, f'health check file {wanted} passes after the repair')
    with open(asked) as file:
        arguments = file.read().split()
    assert arguments[0] == 'repair' and arguments[1].isdigit() and arguments[2:] == ['file', wanted], arguments
    wait_until(lambda: len(runs_after(board, repaired)) >= 3, 'run commands after the repair')
    end_feeder(said, board, since)

    _, said = start_feeder(feeder_path, config=config(f'file = {wanted}', 'retry-timeout = 0', 'action = stop',
                                                      f'repair-binary = {idle}'))
    feeding(board)
    os.unlink(wanted)
    said.expect(lambda line: f'repair of file {wanted}: {idle} exited with 0' in line)
    given_up(said, board)


def manager(feeder_path, board, runtime):
    # No system bus at all: the manager cannot be asked, which is no failure.
    notify = NotifySocket(runtime)
    since = time.monotonic_ns()
    _, said = start_feeder(feeder_path, environment={'NOTIFY_SOCKET': notify.path},
                           config=config('pid1-timeout = 1', 'retry-timeout = 0'))
    wait_until(lambda: any('checks: 1 ok' in line for _, line in lines(notify.take())), 'the first round')
    seen = end_feeder(said, board, since)
    assert not any('fails' in line for line in seen), seen

    with SystemBus() as bus:
        logind, systemd = bus.logind(), bus.manager()
        environment = {'DBUS_SYSTEM_BUS_ADDRESS': bus.address}

        systemd.tell('unit web.service active')
        since = time.monotonic_ns()
        _, said = start_feeder(feeder_path, environment=environment,
                               config=config('unit = web.service', 'retry-timeout = 0', 'reboot-timeout = 60'))
        feeding(board)
        systemd.tell('unit web.service failed')
        said.expect(lambda line: 'health check unit web.service fails: unit web.service has failed' in line)
        logind.expect('reboot', 'not-interactive')
        end_feeder(said, board, since)

        _, said = start_feeder(feeder_path, environment=environment,
                               config=config('pid1-timeout = 1', 'retry-timeout = 1'))
        feeding(board)
        systemd.process.send_signal(signal.SIGSTOP)
        given_up(said, board, 'no orderly reboot can come from a service manager that does not answer')
        assert not [line for line in logind.events.seen if line.split()[1] == 'reboot'][1:], logind.events.seen


def budget(feeder_path, board, _):
    flag = home('failing-while-here')
    failing = script('failing', f'test ! -e {flag} || exit 3')
    state = home('feed-state')
    os.mkdir(state)
    settings = config(f'test-binary = {failing}', 'retry-timeout = 0', 'action = stop', 'max-resets = 2')
    for run in range(3):
        since = time.monotonic_ns()
        _, said = start_feeder(feeder_path, config=settings, environment={'STATE_DIRECTORY': state})
        if run > 0:
            said.expect(lambda line: f'the last boot was ended by the health check test-binary {failing}' in line)
        feeding(board)
        open(flag, 'w').close()
        if run < 2:
            given_up(said, board)
            os.unlink(flag)
            continue
        _, spent = said_at(said, 'have reset this machine 2 times within 3600 s: only logging until')
        wait_until(lambda: len(runs_after(board, spent)) >= 3, 'run commands once the budget was spent')
        end_feeder(said, board, since)


def shutdown(feeder_path, board, _):
    with SystemBus() as bus:
        logind, systemd = bus.logind(), bus.manager()
        environment = {'DBUS_SYSTEM_BUS_ADDRESS': bus.address}
        logind.tell('refuse-inhibit')
        _, said = start_feeder(feeder_path, environment=environment, config=config('shutdown-timeout = 2'))
        said.expect(lambda line: 'logind: no inhibitor: Access denied; the board cannot be stopped' in line)
        feeding(board)
        logind.tell('shutdown')
        _, begun = said_at(said, 'the system shuts down (logind prepares for shutdown)')
        stopped = given_up(said, board, 'the shutdown has not ended within 2 s')
        assert stopped - begun >= 2 * S - SLACK, (stopped - begun) / S
        assert sum('no inhibitor' in line for line in said.seen) == 1, said.seen

        since = time.monotonic_ns()
        _, said = start_feeder(feeder_path, environment=environment, config=config('shutdown-timeout = 30'))
        systemd.expect('subscribed')
        feeding(board)
        systemd.tell('job reboot.target')
        said.expect(lambda line: 'the system shuts down (systemd starts reboot.target)' in line)
        end_feeder(said, board, since)


def bad_config(feeder_path, board, runtime):
    bad = config('max-load-1 = high', 'watchdog-device = /dev/watchdog', 'bogus = 1')
    notify = NotifySocket(runtime)
    since = time.monotonic_ns()
    _, said = start_feeder(feeder_path, config=bad, environment={'NOTIFY_SOCKET': notify.path})
    path = home('feed.conf')
    said.expect(lambda line: line == f'tolvane-feed: {path}:3: max-load-1 takes a load average from 0 (no check) '
                                     f"to 100000, not 'high'")
    said.expect(lambda line: f'{path}:5: unknown key' in line)
    said.expect(lambda line: 'no health checks' in line)
    feeding(board)
    wait_until(lambda: [line for _, line in lines(notify.take()) if line.startswith('STATUS=')], 'a status')
    status_line = [line for _, line in lines(notify.take()) if line.startswith('STATUS=')][-1]
    assert f'no health checks: {path}:3:' in status_line, status_line
    seen = end_feeder(said, board, since)
    assert any(f'{path}:4: watchdog-device means nothing' in line for line in seen), seen

    commands = len(board.commands())
    checked = subprocess.run([feeder_path, '--config', write_config(bad), '--check-config'], capture_output=True,
                             text=True, timeout=DEADLINE)
    assert checked.returncode == 1 and f'{path}:3: max-load-1' in checked.stderr, (checked.returncode, checked.stderr)
    good = subprocess.run([feeder_path, '--config', write_config(config('pidfile = /run/sshd.pid')),
                           '--check-config'], capture_output=True, text=True, timeout=DEADLINE)
    assert good.returncode == 0 and 'check = pidfile /run/sshd.pid' in good.stdout.splitlines(), good
    assert len(board.commands()) == commands, '--check-config sent the board a command'


SCENARIOS = {'reboot': reboot, 'stop': stop_action, 'repair': repair, 'manager': manager, 'budget': budget,
             'shutdown': shutdown, 'bad-config': bad_config}

if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(feed_test.main(SCENARIOS))
