#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the blinking tray icon costs the desktop: the program against baseline_dialog, in a real xfce4-panel.

Usage: python3 bench/tray_cost.py BUILD_DIR [--program-build DIR] [--runs N] [--seconds S] [--settle S]
                                            [--traffic S] [--json FILE] [--keep]

Each run measures both subjects side by side over the same window, each in a desktop of its own: a private
Xvfb, a private session bus (dbus-daemon), xfce4-panel with one panel holding the systray plugin (its own
StatusNotifierWatcher and host; xfconfd is activated on the bus), and then the subject. The program runs against
the simulated board, whose EEPROM starts the watchdog at launch, so its icon blinks; baseline_dialog blinks its
QSystemTrayIcon by itself (an item too, as the panel's watcher is there first). Once both items are registered
with their panels and a few seconds have passed, the CPU time (utime + stime from /proc/PID/stat, every process
of each tree) of the subject, Xvfb, the panel (with xfconfd) and the bus daemon is taken over S seconds: the
desktop's cost of the same visible work. Then dbus-monitor records each bus for a few seconds (after the CPU
window, so it costs nothing in it) and the messages between the subject and the panel are counted.
--program-build takes the program from another build (before and after); the board and the baseline always come
from BUILD_DIR.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from cadence import EEPROM

CLK_TCK = os.sysconf("SC_CLK_TCK")
WATCHER = "org.kde.StatusNotifierWatcher"

# One panel holding the systray plugin, as the tests' real-panel runs have it.
XFCE_PANEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "data",
                          "xfce4-panel.xml")

PARTS = ("subject", "xvfb", "panel", "bus")
SUBJECTS = ("program", "baseline")


def process_table():
    """Every process now: pid -> (parent pid, CPU seconds of itself and of its reaped children)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The command name may hold blanks: fields are counted after its closing parenthesis.
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        ticks = int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])
        table[int(entry)] = (int(fields[1]), ticks / CLK_TCK)
    return table


def tree_cpu(table, root):
    """CPU seconds of root and every process below it, by the table."""
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0.0, [root]
    while todo:
        pid = todo.pop()
        if pid in table:
            total += table[pid][1]
            todo.extend(children.get(pid, ()))
    return total


def tree_pids(root):
    table = process_table()
    children = {}
    for pid, (ppid, _) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, ()))
    return found


def machine_seconds():
    """CPU seconds the whole machine has spent busy, and those the hypervisor took, over all cores."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle and iowait
    return (sum(values[:7]) - idle) / CLK_TCK, values[7] / CLK_TCK


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Desktop:
    """Xvfb, a session bus and xfce4-panel in a directory of their own, then the subject."""

    def __init__(self, build, program_build, subject, keep):
        self.bin = os.path.join(build, "bin")
        self.program_bin = os.path.join(program_build or build, "bin")
        self.subject_name = subject
        self.keep = keep
        self.dir = tempfile.mkdtemp(prefix=f"tolvane-traycost-{subject}-")
        self.procs = {}
        self.xfconfd = None
        hidden = ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                  "KDE_FULL_SESSION", "QT_QPA_PLATFORMTHEME", "WAYLAND_DISPLAY", "SESSION_MANAGER")
        self.env = {k: v for k, v in os.environ.items() if k not in hidden}
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        # No accessibility bus, dconf or system bus: none of them is part of what is measured, and each would
        # be started on demand by one subject and not the other.
        self.env.update(HOME=self.dir, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                        XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                        XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_STATE_HOME=os.path.join(self.dir, "state"), NO_AT_BRIDGE="1",
                        GSETTINGS_BACKEND="memory", QT_QPA_PLATFORM="xcb",
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.dir, "no-system-bus"))

    def start(self, name, args, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", log), stderr=log,
                             env=self.env, **kw)
        self.procs[name] = p
        return p

    def read_line(self, fd, what):
        said = b""
        while not said.endswith(b"\n"):
            chunk = os.read(fd, 256)
            if not chunk:
                raise RuntimeError(what + " did not start; see " + self.dir)
            said += chunk
        os.close(fd)
        return said.decode().strip()

    def dbus(self, *args):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=2000", *args],
                             env=self.env, capture_output=True, text=True)
        return out.stdout if out.returncode == 0 else None

    def watcher_property(self, name):
        return self.dbus(f"--dest={WATCHER}", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                         f"string:{WATCHER}", f"string:{name}")

    def wait(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            for name, p in self.procs.items():
                if p.poll() is not None:
                    raise RuntimeError(f"{name} ended while waiting for {what}; see {self.dir}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what}: not within {timeout} s; see {self.dir}")
            time.sleep(0.2)  # polling interval of a condition wait

    def setup(self):
        rfd, wfd = os.pipe()
        self.start("xvfb", ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                   pass_fds=(wfd,))
        os.close(wfd)
        self.env["DISPLAY"] = ":" + self.read_line(rfd, "Xvfb")
        rfd, wfd = os.pipe()
        self.start("bus", ["dbus-daemon", "--session", "--nofork", f"--print-address={wfd}"], pass_fds=(wfd,))
        os.close(wfd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.read_line(rfd, "the bus daemon")
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(config)
        shutil.copyfile(XFCE_PANEL, os.path.join(config, "xfce4-panel.xml"))
        self.start("panel", ["xfce4-panel", "--disable-wm-check"])
        self.wait(lambda: (self.watcher_property("IsStatusNotifierHostRegistered") or "").rstrip().endswith("true"),
                  "the panel's watcher with its host")
        if self.subject_name == "program":
            eeprom = os.path.join(self.dir, "bench.eeprom")
            with open(eeprom, "w") as f:
                f.write(EEPROM)
            self.start("board", [os.path.join(self.bin, "tolvane-board"), "--instance", "bench", "--eeprom", eeprom])
            self.wait(lambda: self.board_commands() is not None, "the board answering")
            self.start("subject", [os.path.join(self.program_bin, "tolvane")])
            self.wait(lambda: (self.board_commands() or 0) > 10, "the program feeding the board")
        else:
            self.start("subject", [os.path.join(self.bin, "baseline_dialog")])
        self.wait(self.item_registered, "the subject's item registered with the panel")
        # The panel's settings service, started through the bus for the panel, lives outside both trees.
        self.xfconfd = self.connection_pid("org.xfce.Xfconf")

    def connection_pid(self, name):
        reply = self.dbus("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{name}")
        return int(reply.split()[-1]) if reply else None

    def item_registered(self):
        # An item is a bus name (the program's own, or Qt's unique one) and maybe a path.
        items = (self.watcher_property("RegisteredStatusNotifierItems") or "").split('"')[1::2]
        return any(self.connection_pid(item.split("/")[0]) == self.procs["subject"].pid for item in items)

    def board_commands(self):
        out = subprocess.run([os.path.join(self.bin, "tolvane-board"), "ctl", "--instance", "bench", "status"],
                             env=self.env, capture_output=True, text=True)
        if out.returncode != 0 or "commands=" not in out.stdout:
            return None
        return int(out.stdout.split("commands=")[1].split()[0])

    def snapshot(self):
        table = process_table()
        cpu = {part: tree_cpu(table, self.procs[part].pid) for part in PARTS}
        if self.xfconfd:
            cpu["panel"] += tree_cpu(table, self.xfconfd)
        return cpu

    def begin(self):
        self.before = self.snapshot()
        self.commands0 = self.board_commands() if self.subject_name == "program" else None

    def end(self):
        after = self.snapshot()
        for name, p in self.procs.items():
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended during the measurement; see {self.dir}")
        cpu = {part: after[part] - self.before[part] for part in PARTS}
        cpu["desktop"] = sum(cpu[part] for part in PARTS)
        result = {"cpu_s": cpu}
        if self.commands0 is not None:
            result["cycles"] = self.board_commands() - self.commands0
        return result

    def start_traffic(self):
        self.pcap = os.path.join(self.dir, "bus.pcap")
        self.monitor = subprocess.Popen(["dbus-monitor", "--session", "--pcap"], stdout=open(self.pcap, "wb"),
                                        stderr=subprocess.DEVNULL, env=self.env)

    def traffic(self):
        """The messages between the subject's item and the panel since start_traffic()."""
        self.monitor.send_signal(signal.SIGINT)
        self.monitor.wait(timeout=5)
        with open(self.pcap, "rb") as f:
            return count_traffic(f.read(), self.procs["subject"].pid, self)

    def cleanup(self):
        for name in ("subject", "board", "panel", "bus", "xvfb"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            # Whatever the process started (the panel's plugins) goes with it.
            below = [pid for pid in tree_pids(p.pid) if pid != p.pid]
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for pid in below:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        if self.xfconfd:
            try:
                os.kill(self.xfconfd, signal.SIGTERM)
            except ProcessLookupError:
                pass  # it ends with its bus
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def dbus_messages(pcap):
    """The D-Bus messages of a pcap file from dbus-monitor: (size, type, serial, header fields) each."""
    magic = struct.unpack_from("<I", pcap)[0]
    order = "<" if magic == 0xA1B2C3D4 else ">"
    offset = 24
    while offset + 16 <= len(pcap):
        incl = struct.unpack_from(order + "I", pcap, offset + 8)[0]
        data = pcap[offset + 16: offset + 16 + incl]
        offset += 16 + incl
        if len(data) < 16:
            continue
        e = "<" if data[0:1] == b"l" else ">"
        kind = data[1]
        serial, fields_len = struct.unpack_from(e + "II", data, 8)
        fields, pos, end = {}, 16, 16 + fields_len
        while pos < end:
            pos = (pos + 7) & ~7
            code = data[pos]
            sig_len = data[pos + 1]
            sig = data[pos + 2: pos + 2 + sig_len].decode()
            pos += 3 + sig_len
            if sig in ("s", "o"):
                pos = (pos + 3) & ~3
                n = struct.unpack_from(e + "I", data, pos)[0]
                fields[code] = data[pos + 4: pos + 4 + n].decode()
                pos += 5 + n
            elif sig == "g":
                n = data[pos]
                fields[code] = data[pos + 1: pos + 1 + n].decode()
                pos += 2 + n
            elif sig == "u":
                pos = (pos + 3) & ~3
                fields[code] = struct.unpack_from(e + "I", data, pos)[0]
                pos += 4
            else:
                break
        yield len(data), kind, serial, fields


def count_traffic(pcap, subject_pid, desktop):
    # Header field codes and message types of the protocol.
    MEMBER, DESTINATION, SENDER, REPLY_SERIAL, INTERFACE = 3, 6, 7, 5, 2
    METHOD_CALL, METHOD_RETURN, SIGNAL = 1, 2, 4
    names = desktop.dbus("--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.ListNames") or ""
    # The unique names of the subject's connections.
    ours = {name for name in names.split('"')[1::2]
            if name.startswith(":") and desktop.connection_pid(name) == subject_pid}
    counts = {}
    calls = {}
    for size, kind, serial, fields in dbus_messages(pcap):
        sender, destination = fields.get(SENDER), fields.get(DESTINATION)
        if kind == SIGNAL and sender in ours:
            key = "signal " + fields.get(MEMBER, "?")
        elif kind == METHOD_CALL and destination in ours:
            key = "call " + fields.get(INTERFACE, "?").rsplit(".", 1)[-1] + "." + fields.get(MEMBER, "?")
            calls[(sender, serial)] = key
        elif kind == METHOD_RETURN and sender in ours:
            key = "reply to " + calls.get((destination, fields.get(REPLY_SERIAL)), "?").split(" ", 1)[1]
        else:
            continue
        number, total = counts.get(key, (0, 0))
        counts[key] = (number + 1, total + size)
    return counts


def run_pair(args, results):
    """Both desktops side by side, measured over the same window: a slower machine for a while (this VM has
    such spells, with little else running) weighs on both alike."""
    desktops = {subject: Desktop(args.build, args.program_build, subject, args.keep) for subject in SUBJECTS}
    try:
        for desktop in desktops.values():
            desktop.setup()
        time.sleep(args.settle)  # the panel's first drawing of the item is not part of the steady cost
        busy0, steal0 = machine_seconds()
        load0 = load_average()
        t0 = time.monotonic()
        for desktop in desktops.values():
            desktop.begin()
        time.sleep(args.seconds)  # the window measured
        figures = {subject: desktop.end() for subject, desktop in desktops.items()}
        wall = time.monotonic() - t0
        busy1, steal1 = machine_seconds()
        machine = {"wall_s": wall, "load": [load0, load_average()],
                   # What the rest of the machine used meanwhile, in cores: the competition this run had.
                   "others_cores": max(0.0, busy1 - busy0 - sum(f["cpu_s"]["desktop"] for f in figures.values()))
                   / wall,
                   # Time the hypervisor gave to other guests, where the VM reports it (this one does not).
                   "steal_cores": (steal1 - steal0) / wall}
        if args.traffic > 0:
            for desktop in desktops.values():
                desktop.start_traffic()
            time.sleep(args.traffic)  # the window recorded
            for subject, desktop in desktops.items():
                figures[subject]["traffic"] = desktop.traffic()
    finally:
        for desktop in desktops.values():
            desktop.cleanup()
    for subject in SUBJECTS:
        figures[subject].update(machine)
        results[subject].append(figures[subject])
        cpu = figures[subject]["cpu_s"]
        print(f"  {subject:<9}" + "".join(f"{cpu[p] * 1000:>9.0f}" for p in PARTS + ("desktop",)),
              file=sys.stderr, flush=True)
    print(f"  load {machine['load'][0]:.2f}-{machine['load'][1]:.2f}, others {machine['others_cores']:.2f} cores, "
          f"steal {machine['steal_cores']:.2f}", file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--program-build", help="take tolvane from this build instead")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=60.0, help="the CPU window")
    ap.add_argument("--settle", type=float, default=5.0, help="wait after the item is registered")
    ap.add_argument("--traffic", type=float, default=10.0,
                    help="seconds of bus traffic counted after the CPU window (0: none)")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--keep", action="store_true", help="keep the run directories (logs)")
    args = ap.parse_args()
    for tool in ("Xvfb", "dbus-daemon", "dbus-send", "xfce4-panel"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed")

    results = {subject: [] for subject in SUBJECTS}
    print(f"CPU ms over {args.seconds:.0f} s: " + "".join(f"{p:>9}" for p in PARTS + ("desktop",)), file=sys.stderr)
    for run in range(args.runs):
        print(f"run {run + 1}", file=sys.stderr, flush=True)
        run_pair(args, results)

    print(f"\nCPU over {args.seconds:.0f} s, ms (utime + stime of each process tree); goal: program desktop "
          f"<= 0.5 x baseline desktop")
    print(f"{'run':<5}{'':<10}" + "".join(f"{p:>9}" for p in PARTS + ("desktop",)) +
          f"{'load':>12}{'others':>8}{'steal':>7}")
    ratios = []
    for run in range(args.runs):
        for subject in SUBJECTS:
            r = results[subject][run]
            print(f"{run + 1:<5}{subject:<10}" + "".join(f"{r['cpu_s'][p] * 1000:>9.0f}" for p in PARTS + ("desktop",)))
        program, baseline = results["program"][run], results["baseline"][run]
        ratios.append(program["cpu_s"]["desktop"] / baseline["cpu_s"]["desktop"])
        print(f"{run + 1:<5}{'ratio':<10}" + "".join(
            f"{program['cpu_s'][p] / baseline['cpu_s'][p]:>9.2f}" if baseline["cpu_s"][p] else f"{'-':>9}"
            for p in PARTS + ("desktop",)) +
            f"{program['load'][0]:>6.2f}-{program['load'][1]:<5.2f}{program['others_cores']:>8.2f}"
            f"{program['steal_cores']:>7.2f}")
    print(f"\ndesktop ratio per run: {', '.join(f'{r:.2f}' for r in ratios)}; median {statistics.median(ratios):.2f}: "
          f"{'met' if statistics.median(ratios) <= 0.5 else 'MISSED'}")
    if args.traffic > 0:
        print(f"\nmessages between the subject and the panel over {args.traffic:.0f} s of the last run "
              f"(count, bytes each on average; a cycle is 150 ms and more)")
        for subject in SUBJECTS:
            r = results[subject][-1]
            for key, (number, total) in sorted(r["traffic"].items()):
                print(f"  {subject:<9}{key:<44}{number:>6}{total / number:>9.0f}")
            if subject == "program" and r.get("cycles"):
                print(f"  {subject:<9}{'cycles in the CPU window':<44}{r['cycles']:>6}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "ratios": ratios}, f, indent=1)


if __name__ == "__main__":
    main()
