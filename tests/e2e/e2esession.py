# SPDX-License-Identifier: MIT
"""Shared machinery of the end-to-end tests: Xvfb, a private session bus, a StatusNotifierWatcher of our own,
the simulated board, and the clean end of every process started, on every path.

A test script calls run_session(script, arguments) from its main; the script is then run again with
'--inner' and those arguments inside the session. handle_role() runs this module's own roles (the bus
daemon, the watcher) when a script is started as one of them.
"""
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
PROPERTIES = 'org.freedesktop.DBus.Properties'
LOGIND = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
MANAGER = 'org.freedesktop.login1.Manager'
DEADLINE = 20.0
# Generous: under the sanitizers the program is several times slower.
SLOW = 60.0
# The bounds the program's own timing must keep (an exit within 1 s, a cycle within 200 ms) stretch by this much
# in a sanitizer build, where every step of the program takes several times longer.
STRETCH = 2.0 if os.environ.get('TOLVANE_SANITIZE') else 1.0
THIS = os.path.abspath(__file__)


def die_with_parent():
    """Ends this process when its parent ends, however that ends; kept across exec."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() == 1:  # the parent is already gone
        os._exit(1)


def new_group_dying_with_parent():
    os.setsid()
    die_with_parent()


class Lines:
    """Lines of a child's output, waited for with a deadline."""

    def __init__(self, stream, name):
        self.stream = stream  # open as long as the lines are read
        self.fd = stream.fileno()
        self.name = name
        self.buffer = b''
        self.seen = []

    def expect(self, wanted, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while True:
            while b'\n' in self.buffer:
                line, self.buffer = self.buffer.split(b'\n', 1)
                text = line.decode()
                self.seen.append(text)
                if wanted(text):
                    return text
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f'{self.name}: no matching line within {timeout}s; got {self.seen}')
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError(f'{self.name}: ended; got {self.seen}')
            self.buffer += chunk

    def rest(self, timeout=DEADLINE):
        """Every line seen, once the stream has ended."""
        end = time.monotonic() + timeout
        while select.select([self.fd], [], [], max(0.0, end - time.monotonic()))[0]:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                self.seen += [line.decode() for line in self.buffer.split(b'\n') if line]
                self.buffer = b''
                return self.seen
            self.buffer += chunk
            while b'\n' in self.buffer:
                line, self.buffer = self.buffer.split(b'\n', 1)
                self.seen.append(line.decode())
        raise AssertionError(f'{self.name}: still writing after {timeout}s; got {self.seen}')


RUNNING = {}  # name: process that must not end while the test waits


def ended():
    """Why a process in RUNNING has ended, or None: a fail_if for wait_until."""
    for name, process in RUNNING.items():
        if process.poll() is not None:
            return f'{name} ended with status {process.returncode}'
    return None


def wait_until(condition, what, timeout=DEADLINE, fail_if=None):
    """Returns the first true value of condition(); exceptions count as not yet. fail_if() returns a reason
    to give up at once (a process that the condition needs has ended, say), or None."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        reason = fail_if and fail_if()
        if reason:
            raise AssertionError(f'{what}: {reason}')
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the other side may not answer yet
            last = error
        time.sleep(0.05)  # polling interval of a condition wait, not a synchronisation
    raise AssertionError(f'{what}: not within {timeout}s (last error: {last!r})')


def run_watcher(host):
    """A minimal StatusNotifierWatcher; prints each registration and each question for the host. Without a
    host at first (as a panel that starts after its watcher), 'host' on standard input registers one."""
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    die_with_parent()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Qt's QDBusInterface reads the properties only when Introspect declares them.
    introspection = f'''<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="{WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="{PROPERTIES}">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>'''

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
        def RegisterStatusNotifierItem(self, service, sender=None):
            name, path = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
            self.items.append(name + path)
            print('registered', name, path, flush=True)
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature='s')
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature='s')
        def StatusNotifierItemRegistered(self, item):
            pass

        @dbus.service.signal(WATCHER)
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            if name == 'IsStatusNotifierHostRegistered':
                print('asked for the host', flush=True)
            return self.GetAll(interface)[name]

        @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
        def GetAll(self, interface):
            if interface != WATCHER:
                return dbus.Dictionary({}, signature='sv')
            return dbus.Dictionary({
                'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
                'IsStatusNotifierHostRegistered': dbus.Boolean(host),
                'ProtocolVersion': dbus.Int32(0),
            }, signature='sv')

        @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
        def Introspect(self):
            return introspection

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(fd, condition):
        nonlocal host
        if sys.stdin.readline().strip() != 'host':
            return False
        host = True
        watcher.StatusNotifierHostRegistered()
        print('host', flush=True)
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, command)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print('ready', flush=True)
    loop.run()
    del watcher, name


def read_xpm(path):
    """The picture as StatusNotifierItem sends it: ARGB, one byte each, big-endian, row by row."""
    rows = []
    with open(path) as source:
        for line in source:
            if line.strip().startswith('"'):
                rows.append(line.strip().rstrip(',').rstrip('}').rstrip(';').strip('"'))
    width, height, count, chars = (int(value) for value in rows[0].split())
    colours = {}
    for row in rows[1:1 + count]:
        key = row[:chars]
        value = row[chars:].split()[1]  # after the "c" of the colour key
        if value.lower() == 'none':
            colours[key] = bytes(4)
        else:
            colours[key] = bytes([255]) + bytes.fromhex(value[1:])
    pixels = b''.join(colours[row[x:x + chars]] for row in rows[1 + count:1 + count + height]
                      for x in range(0, width * chars, chars))
    return width, height, pixels


def start(arguments, **options):
    return subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            preexec_fn=die_with_parent, **options)


def start_watcher(host=True):
    watcher = start([sys.executable, THIS, '--watcher'] + ([] if host else ['--no-host']))
    lines = Lines(watcher.stdout, 'watcher')
    lines.expect(lambda line: line == 'ready')
    return watcher, lines


def start_bus():
    """A private bus of its own (the tests' system bus): the daemon and its address."""
    daemon = start(['/usr/bin/dbus-daemon', '--session', '--nofork', '--print-address=1'])
    lines = Lines(daemon.stdout, 'bus daemon')
    return daemon, lines.expect(lambda line: line.startswith('unix:'))


class Board:
    """The simulated board "e2e", asked over its control socket; fail_if as for wait_until."""

    def __init__(self, program, eeprom, fail_if=None, timeout=DEADLINE):
        self.program = program
        self.fail_if = fail_if
        self.timeout = timeout
        self.process = start([program, '--instance', 'e2e', '--eeprom', eeprom])

    def ctl(self, *command):
        """The reply's lines; raises while the board does not answer or refuses."""
        result = subprocess.run([self.program, 'ctl', '--instance', 'e2e'] + list(command), capture_output=True,
                                text=True, timeout=10)
        lines = result.stdout.splitlines()
        assert result.returncode == 0 and lines and lines[-1].startswith('ok'), (result.returncode, result.stdout)
        return lines

    def status(self):
        """The status line as a dict."""
        return dict(word.split('=', 1) for word in self.ctl('status')[-1].split()[1:])

    def commands(self):
        """Every command report kept, oldest first: (arrival in ns of CLOCK_MONOTONIC, command word)."""
        reports = [line.split() for line in self.ctl('commands')[:-1]]
        return [(int(arrival), {'ccaa0080': 'RUN', 'ffbb0080': 'STOP'}.get(report[:8], report[:8]))
                for arrival, report in reports]

    def reports(self):
        """Every command report kept, oldest first: (arrival in ns of CLOCK_MONOTONIC, the 64 bytes)."""
        return [(int(arrival), bytes.fromhex(report)) for arrival, report in
                (line.split() for line in self.ctl('commands')[:-1])]

    def reads(self):
        """The arrival of every read request kept, oldest first, in ns of CLOCK_MONOTONIC."""
        return [int(line) for line in self.ctl('reads')[:-1]]

    def wait(self, what, **wanted):
        """Waits until every wanted field reads as given."""
        seen = []

        def matches():
            status = self.status()
            seen[:] = [status]
            return all(status[key] == str(value) for key, value in wanted.items())

        try:
            wait_until(matches, f'board {what}', self.timeout, self.fail_if)
        except AssertionError as error:
            raise AssertionError(f'{error}; last status {seen}') from None
        return seen[0]


def check_cycle_waits(reports, reads):
    """Every wait of a feeder's cycles keeps its minimum: 100 ms from a command to the next read, 50 ms from a read
    to the next command, from the first command on. The board's clock stamps both, and each stamp comes before
    the end of its transfer, so a stamp's gap is never longer than the wait it measures. reports and reads as
    Board.reports() and Board.reads() give them."""
    ms = 1_000_000
    events = sorted([(arrival, 'command') for arrival, _ in reports] + [(arrival, 'read') for arrival in reads])
    first = next(index for index, (_, kind) in enumerate(events) if kind == 'command')
    waits = {'command': [], 'read': []}
    for (earlier, kind), (later, next_kind) in zip(events[first:], events[first + 1:]):
        assert kind != next_kind, f'two {kind}s in a row at {earlier}'
        waits[kind].append(later - earlier)
    print(f'waits after a command {min(waits["command"]) / ms:.1f}..{max(waits["command"]) / ms:.1f} ms, after a '
          f'read {min(waits["read"]) / ms:.1f}..{max(waits["read"]) / ms:.1f} ms over {len(waits["command"])} cycles',
          flush=True)
    assert min(waits['command']) >= 100 * ms and min(waits['read']) >= 50 * ms


def write_eeprom(path, timeout=10000, powerup=120000, start_on_launch=0, minimize_on_launch=0,
                 start_on_power_up=0):
    """The board's EEPROM file with these settings; the option bytes as numbers (0xFF is set)."""
    with open(path, 'w') as settings:
        settings.write(f'tolvane-board-eeprom=1\ntimeout={timeout}\npowerup={powerup}\n'
                       f'start-on-launch=0x{start_on_launch:02X}\nminimize-on-launch=0x{minimize_on_launch:02X}\n'
                       f'start-on-power-up=0x{start_on_power_up:02X}\n')


class Accessibility:
    """The program's window as AT-SPI shows it, with the events that the tree does not hold (popup menus)."""

    def __init__(self):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.menus = []
        pyatspi.Registry.registerEventListener(self.on_showing, 'object:state-changed:showing')

    def on_showing(self, event):
        # Popup menus are not children of the application: keep each one as it shows.
        try:
            if event.detail1 and event.source.getRoleName() in ('popup menu', 'menu'):
                self.menus.append(event.source)
        except Exception:  # gone again before we looked
            pass

    def pump(self):
        while self.context.pending():
            self.context.iteration(False)

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        found = [app for app in desktop if app is not None and app.name == 'tolvane']
        return found[0] if found else None

    def showing(self, node):
        return node.getState().contains(self.pyatspi.STATE_SHOWING)

    def window(self, roles, name=None):
        """A showing top-level window of the program with one of the roles (and the name)."""
        app = self.application()
        for child in app or ():
            if child.getRoleName() in roles and (name is None or child.name == name) and self.showing(child):
                return child
        return None

    def descendants(self, node, role):
        found = []
        for child in node:
            if child is None:
                continue
            if child.getRoleName() == role:
                found.append(child)
            found.extend(self.descendants(child, role))
        return found

    def texts(self, node, role):
        if role == 'text':
            return [edit.queryText().getText(0, -1) for edit in self.descendants(node, role)]
        return [child.name for child in self.descendants(node, role)]

    def centre(self, node):
        extents = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        assert extents.width > 0 and extents.height > 0, f'{node.name!r} has no size'
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def menu(self):
        """The latest popup menu that is still showing, with its items by name."""
        self.pump()
        for menu in reversed(self.menus):
            try:
                if self.showing(menu):
                    return menu, {item.name: item for item in menu if item.getRoleName() == 'menu item'}
            except Exception:  # a closed menu is gone from the bus
                pass
        return None


# What a program needs in its environment to show itself over AT-SPI.
ACCESSIBLE = {'QT_LINUX_ACCESSIBILITY_ALWAYS_ON': '1', 'QT_ACCESSIBILITY': '1'}


def xdotool(*arguments):
    subprocess.run(['xdotool'] + [str(argument) for argument in arguments], check=True, timeout=10)


def click(x, y):
    xdotool('mousemove', x, y)
    xdotool('click', 1)


def start_accessibility_bus():
    """The accessibility bus on the session bus, and its registry running, before any program starts."""
    import dbus
    session = dbus.SessionBus()
    launcher = start(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'])
    # Asking before the launcher owns its name would let the bus activate a second launcher.
    wait_until(lambda: session.name_has_owner('org.a11y.Bus'), 'the accessibility bus launcher on the bus', SLOW,
               ended)
    address = str(session.get_object('org.a11y.Bus', '/org/a11y/bus', introspect=False)
                  .GetAddress(dbus_interface='org.a11y.Bus'))
    bus = dbus.bus.BusConnection(address)
    # The first call starts the registry, which may end once while it comes up: ask by its well-known name
    # each time (a proxy would stay bound to the ended process) until it answers.
    wait_until(lambda: bus.call_blocking('org.a11y.atspi.Registry', '/org/a11y/atspi/registry',
                                         'org.a11y.atspi.Registry', 'GetRegisteredEvents', '', ()) is not None,
               'the accessibility registry answering', SLOW, ended)
    return launcher, bus


def choose_from_tray(item, atspi, name, first_item):
    """Opens the tray menu through the tray item (a proxy), checks its first item, and clicks the item named.
    Returns the time in ns of CLOCK_MONOTONIC (the board's clock) just before the click."""
    import dbus
    atspi.menus.clear()
    item.get_dbus_method('ContextMenu', ITEM)(dbus.Int32(400), dbus.Int32(300))
    menu, items = wait_until(atspi.menu, 'the tray menu showing', SLOW, ended)
    assert list(items) == [first_item, 'Настройка', 'О Tolvane', 'Выход'], list(items)
    x, y = atspi.centre(items[name])
    xdotool('mousemove', x, y)
    chosen = time.monotonic_ns()
    xdotool('click', 1)
    wait_until(lambda: not atspi.menu(), 'the tray menu closing after the click', SLOW, ended)
    return chosen


def run_logind(address):
    """A fake logind: Inhibit hands out the write end of a pipe and says when every copy of it is closed;
    'sleep' and 'wake' on standard input send PrepareForSleep, and its property PreparingForSleep follows them;
    'wake-silently' clears the property without the signal, as a logind restarted during the delay would;
    'shutdown' sends PrepareForShutdown(true); 'refuse-inhibit' has Inhibit refused from then on, as logind refuses
    a system user without polkit's consent. Reboot is recorded. Prints each event with its time in ns of
    CLOCK_MONOTONIC, the board's clock."""
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    die_with_parent()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)

    say = say_event

    class Manager(dbus.service.Object):
        @dbus.service.method(MANAGER, in_signature='ssss', out_signature='h')
        def Inhibit(self, what, who, why, mode):
            if refuse_inhibit:
                say('refused', what, mode)
                raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')
            read_end, write_end = os.pipe()
            say('inhibit', what, who, mode, why)

            def closed(fd, condition):
                say('released')
                os.close(fd)
                return False

            GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
            handed = dbus.types.UnixFd(write_end)  # a copy: the caller's becomes the only one left
            os.close(write_end)
            return handed

        @dbus.service.signal(MANAGER, signature='b')
        def PrepareForSleep(self, start):
            pass

        @dbus.service.signal(MANAGER, signature='b')
        def PrepareForShutdown(self, start):
            pass

        @dbus.service.method(MANAGER, in_signature='b')
        def Reboot(self, interactive):
            say('reboot', 'interactive' if interactive else 'not-interactive')

        @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            if (interface, name) != (MANAGER, 'PreparingForSleep'):
                raise dbus.exceptions.DBusException(f'no property {interface}.{name}',
                                                    name='org.freedesktop.DBus.Error.UnknownProperty')
            say('asked', name, preparing)
            return dbus.Boolean(preparing)

    preparing = False
    refuse_inhibit = False
    manager = Manager(bus, LOGIND_PATH)
    name = dbus.service.BusName(LOGIND, bus, do_not_queue=True)

    def command(line):
        nonlocal preparing, refuse_inhibit
        if line == 'shutdown':
            manager.PrepareForShutdown(True)
        elif line == 'refuse-inhibit':
            refuse_inhibit = True
        else:
            preparing = line == 'sleep'
            if line != 'wake-silently':
                manager.PrepareForSleep(preparing)
        say('sent', line)

    serve_commands(command)
    del manager, name


def say_event(*words):
    """A fake service's event, with its time in ns of CLOCK_MONOTONIC, the board's clock."""
    print(time.monotonic_ns(), *words, flush=True)


def serve_commands(command):
    """Runs a fake service's main loop, with command(line) for each line on standard input, until it ends."""
    from gi.repository import GLib

    def take(fd, condition):
        line = sys.stdin.readline().strip()
        if not line:
            loop.quit()
            return False
        command(line)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, take)
    say_event('ready')
    loop.run()


SYSTEMD = 'org.freedesktop.systemd1'
SYSTEMD_PATH = '/org/freedesktop/systemd1'
SYSTEMD_MANAGER = 'org.freedesktop.systemd1.Manager'
SYSTEMD_UNIT = 'org.freedesktop.systemd1.Unit'


def run_manager(address):
    """A fake systemd manager: GetUnit and each unit's ActiveState for the units 'unit NAME STATE' on standard input
    set (any other is not loaded), the manager's Version, Subscribe, and 'job UNIT' sends JobNew for a job of
    that unit. Prints each event as run_logind does; SIGSTOP makes it a manager that does not answer."""
    import dbus
    import dbus.mainloop.glib
    import dbus.service

    die_with_parent()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    say = say_event
    states = {}

    def unit_path(unit):
        return SYSTEMD_PATH + '/unit/' + ''.join(c if c.isalnum() else '_' for c in unit)

    class Unit(dbus.service.Object):
        def __init__(self, unit):
            super().__init__(bus, unit_path(unit))
            self.unit = unit

        @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            if (interface, name) != (SYSTEMD_UNIT, 'ActiveState'):
                raise dbus.exceptions.DBusException(f'no property {interface}.{name}',
                                                    name='org.freedesktop.DBus.Error.UnknownProperty')
            return dbus.String(states[self.unit])

    class Manager(dbus.service.Object):
        @dbus.service.method(SYSTEMD_MANAGER, in_signature='s', out_signature='o')
        def GetUnit(self, unit):
            if unit not in states:
                raise dbus.exceptions.DBusException(f'Unit {unit} not loaded.',
                                                    name='org.freedesktop.systemd1.NoSuchUnit')
            return dbus.ObjectPath(unit_path(unit))

        @dbus.service.method(SYSTEMD_MANAGER)
        def Subscribe(self):
            say('subscribed')

        @dbus.service.signal(SYSTEMD_MANAGER, signature='uos')
        def JobNew(self, job, path, unit):
            pass

        @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            if (interface, name) != (SYSTEMD_MANAGER, 'Version'):
                raise dbus.exceptions.DBusException(f'no property {interface}.{name}',
                                                    name='org.freedesktop.DBus.Error.UnknownProperty')
            say('asked', name)
            return dbus.String('252')

    manager = Manager(bus, SYSTEMD_PATH)
    units = {}
    name = dbus.service.BusName(SYSTEMD, bus, do_not_queue=True)

    def command(text):
        line = text.split()
        if line[0] == 'unit':
            states[line[1]] = line[2]
            if line[1] not in units:
                units[line[1]] = Unit(line[1])
        elif line[0] == 'job':
            manager.JobNew(dbus.UInt32(7), dbus.ObjectPath(SYSTEMD_PATH + '/job/7'), line[1])
        say('sent', *line)

    serve_commands(command)
    del manager, name


class FakeService:
    """A fake service of this module (run_logind, run_manager) in a process of its own, told and heard by line."""

    def __init__(self, bus_address, role='--logind', name='the fake logind'):
        self.process = start([sys.executable, THIS, role, bus_address])
        RUNNING[name] = self.process
        self.events = Lines(self.process.stdout, name)
        self.expect('ready')

    def expect(self, *words, timeout=DEADLINE):
        """The time of the next event that begins with words."""
        line = self.events.expect(lambda text: text.split()[1:1 + len(words)] == list(words), timeout)
        return int(line.split()[0])

    def tell(self, command):
        self.process.stdin.write(command.encode() + b'\n')
        self.process.stdin.flush()
        return self.expect('sent', *command.split())


class FakeLogind(FakeService):
    def sleep(self, board):
        """Announces a sleep; the program must stop the board before it releases the inhibitor."""
        asleep = self.tell('sleep')
        released = self.expect('released')
        stops = [arrival for arrival, word in board.commands() if word == 'STOP' and asleep < arrival]
        assert stops and stops[0] < released, 'the inhibitor was released before a stop report came'
        board.wait('disarmed while asleep', last='STOP', armed=0)


def forge_signal(address, pid, path, interface, member, *arguments, times=1):
    """A signal as an impostor sends it, on the bus at address: to each connection of process pid alone (which
    no match rule keeps out) and to everyone, times over; returns once the bus has passed them on."""
    import dbus
    bus = dbus.bus.BusConnection(address)
    driver = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
    targets = [name for name in driver.ListNames(dbus_interface='org.freedesktop.DBus') if name.startswith(':')
               and driver.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') == pid]
    assert targets, f'no connection of process {pid} on the bus'
    for target in (targets + [None]) * times:
        signal_message = dbus.lowlevel.SignalMessage(path, interface, member)
        if target:
            signal_message.set_destination(target)
        signal_message.append(*arguments)
        bus.send_message(signal_message)
    driver.GetId(dbus_interface='org.freedesktop.DBus')  # after the signals, at the daemon
    bus.close()
    return targets


def terminate(name, within):
    """SIGTERM to RUNNING[name], as a logout or the service manager sends it, which must end it within the
    given seconds: the exit status and the seconds it took. It leaves RUNNING first, as it ends now."""
    process = RUNNING.pop(name)
    sent = time.monotonic()
    process.terminate()
    try:
        status = process.wait(within)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError(f'{name} did not end within {within} s of SIGTERM') from None
    return status, time.monotonic() - sent


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def start_xvfb():
    """An Xvfb of its own, in its own process group (so that one kill ends it and what it started): the process
    and its display number."""
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1024x768x24',
                                 '-nolisten', 'tcp'], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=new_group_dying_with_parent)
        os.close(write_end)
        write_end = None
        # Xvfb writes the number and the newline apart, and dies when the newline finds no reader.
        said = b''
        end = time.monotonic() + DEADLINE
        while not said.endswith(b'\n') and select.select([read_end], [], [], max(0.0, end - time.monotonic()))[0]:
            chunk = os.read(read_end, 64)
            if not chunk:
                break
            said += chunk
        display = said.decode().strip() if said.endswith(b'\n') else ''
        if not display:
            kill_group(xvfb)
            raise AssertionError('Xvfb gave no display')
        return xvfb, display
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


def run_session(script, arguments, timeout=150, environment_update=None):
    """Xvfb and a private session bus around 'script --inner arguments'; every process of theirs ends with
    this one. Returns the inner exit status. The inner script finds its private home in HOME."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    home = tempfile.mkdtemp()
    xvfb = session = None
    try:
        xvfb, display = start_xvfb()
        hidden = ('DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS', 'XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION',
                  'KDE_FULL_SESSION', 'QT_QPA_PLATFORMTHEME', 'WAYLAND_DISPLAY', 'LC_ALL', 'LC_MESSAGES', 'LANGUAGE')
        environment = {key: value for key, value in os.environ.items() if key not in hidden}
        runtime = os.path.join(home, 'runtime')
        os.mkdir(runtime, 0o700)
        # No system bus unless a test brings its own: the machine's logind and RealtimeKit stay out of it. The
        # texts checked are the untranslated ones, of the C locale, unless a test chooses another.
        environment.update(LANG='C.UTF-8', DISPLAY=':' + display, QT_QPA_PLATFORM='xcb', HOME=home,
                           XDG_RUNTIME_DIR=runtime,
                           XDG_CONFIG_HOME=os.path.join(home, 'config'),
                           XDG_CACHE_HOME=os.path.join(home, 'cache'),
                           DBUS_SYSTEM_BUS_ADDRESS='unix:path=' + os.path.join(home, 'no-system-bus'))
        environment.update(environment_update or {})
        # The bus daemon starts through this script too, so that it also ends with its parent.
        daemon = os.path.join(home, 'dbus-daemon')
        with open(daemon, 'w') as wrapper:
            wrapper.write(f'#!/bin/sh\nexec {sys.executable} {THIS} "$@"\n')
        os.chmod(daemon, 0o700)
        # A process group of its own, so that everything started inside goes with one kill on every path.
        session = subprocess.Popen(['dbus-run-session', '--dbus-daemon=' + daemon, '--', sys.executable,
                                    os.path.abspath(script), '--inner'] + list(arguments),
                                   env=environment, preexec_fn=new_group_dying_with_parent)
        return session.wait(timeout=timeout)
    finally:
        if session:
            kill_group(session)
        if xvfb:
            kill_group(xvfb)
        shutil.rmtree(home, ignore_errors=True)


def main():
    """This module's own roles: the bus daemon of dbus-run-session, the watcher, the fake logind and manager."""
    if sys.argv[1] == '--nofork':  # dbus-run-session starting its daemon
        die_with_parent()
        os.execv('/usr/bin/dbus-daemon', ['dbus-daemon'] + sys.argv[1:])
    if sys.argv[1] == '--watcher':
        return run_watcher(host=sys.argv[2:] != ['--no-host'])
    if sys.argv[1] == '--logind':
        return run_logind(sys.argv[2])
    if sys.argv[1] == '--manager':
        return run_manager(sys.argv[2])
    raise SystemExit(f'unknown role {sys.argv[1:]}')


if __name__ == '__main__':
    sys.exit(main())
