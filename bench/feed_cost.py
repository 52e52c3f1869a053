#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What tolvane-feed costs: CPU, memory, wake-ups and cadence, against the window feeding the same way.

Usage: python3 bench/feed_cost.py BUILD_DIR [--minutes M] [--only idle|loaded] [--hogs K] [--no-window | --checks]
                                            [--platform xvfb|offscreen] [--json FILE] [--keep]

Each phase runs two subjects side by side over the same M minutes (default 10), each against a simulated
board of its own in a private runtime directory: tolvane-feed with no display, and the window program
(tolvane, started as cadence.py starts it, on its own Xvfb) as the baseline. Both boards' EEPROM sets
start-at-launch, so both feed from the start. The loaded phase adds K busy loops (K = number of CPUs),
started before the boards and the subjects and killed after. After a warm-up, for each subject over the
same window: CPU (utime + stime) scaled to an hour, peak RSS (VmHWM), wake-ups per cycle (voluntary and
involuntary context switches of all its threads over the window, divided by the command reports the board
received), the gaps between successive command reports and the shortest write-to-read and read-to-write
waits, from the board's arrival stamps. Then the feeder gets SIGTERM and must stop the board and exit 0.

--checks runs three feeders side by side instead, with no window: without health checks (the baseline), with
the default ones (the shipped configuration: the service manager's answer), and with one check of every kind,
all against a fake service manager on a private system bus, every failure only logged.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import socket
import threading
import time

from cadence import (MIN_READ_TO_WRITE_MS, MIN_WRITE_TO_READ_MS, WARMUP_REPORTS, Run, cpu_seconds,
                     peak_rss_kib, summarise, waits)
from tray_cost import load_average

# The issues' goals for the feeder, and for its health checks against the feeder without them.
GOAL_RSS_KIB = 4 * 1024
GOAL_CPU_RATIO = 0.1
GOAL_LOADED_MAX_MS = 160.0
GOAL_CHECKS_CPU_RATIO = 1.5
GOAL_CHECKS_RSS_KIB = 1024

# The tests' fake service manager and private bus.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

# Every failure only logged, so that a check that fails here never stops a run's feed.
NO_CHECKS = "pid1-timeout = 0\n"
DEFAULT_CHECKS = "action = log\n"


def every_check(run, tcp_port):
    """One check of every kind, each passing on this machine, for run."""
    sensor = os.path.join(run.dir, "temperature")
    with open(sensor, "w") as f:
        f.write("40000\n")
    pidfile = os.path.join(run.dir, "board.pid")
    with open(pidfile, "w") as f:
        f.write(f"{run.board.pid}\n")
    writable = os.path.join(run.dir, "writable")
    os.mkdir(writable)
    return "\n".join([
        "action = log", f"pidfile = {pidfile}", f"file = {sensor}", "max-load-1 = 1000", "max-load-5 = 1000",
        "max-load-15 = 1000", "min-memory = 1", f"temperature-sensor = {sensor}", "max-temperature = 90",
        "interface = lo", "ping = 127.0.0.1", "test-binary = /bin/true", "unit = bench.service",
        f"writable = {writable}", "memory-pressure = 100", f"tcp = 127.0.0.1:{tcp_port}", ""])
# Command reports fetched beyond the count asked for, as the board goes on receiving meanwhile.
MARGIN = 20


def context_switches(pid):
    """Voluntary plus involuntary context switches of every thread of pid so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def kib_fields(path):
    """The "Name: N kB" lines of a /proc file."""
    fields = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def resident_by_file(pid):
    """Resident KiB per mapped file (or [anon], [stack], ...), largest first."""
    by = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):  # a mapping's first line: range, perms, offset, dev, inode, path
                name = " ".join(parts[5:]) or "[anon]"
            elif parts[0] == "Rss:":
                by[name] = by.get(name, 0) + int(parts[1])
    return sorted(((n, k) for n, k in by.items() if k), key=lambda nk: -nk[1])


def board_counts(run):
    """Command reports and read requests the board has received so far."""
    rc, out = run.ctl("status")
    if rc != 0:
        raise RuntimeError("the board did not answer; see " + run.dir)
    fields = dict(f.split("=", 1) for f in out.split()[1:])
    return int(fields["commands"]), int(fields["reads"])


def board_stamps(run, what, first, last):
    """Arrival stamps (ns) of the board's command reports or read requests numbered first to last - 1."""
    now = board_counts(run)[0 if what == "commands" else 1]
    rc, out = run.ctl(what, str(now - first + MARGIN))
    lines = out.splitlines()
    if rc != 0 or not lines or not lines[-1].startswith("ok"):
        raise RuntimeError(f"{what} failed: " + (lines[-1] if lines else ""))
    kept, total = (int(x) for x in lines[-1].split()[1::2])  # "ok K of TOTAL"
    start = total - kept
    if start > first:
        raise RuntimeError(f"the board no longer holds the {what} of the window")
    return [int(line.split()[0]) for line in lines[:-1]][first - start: last - start]


class FeedRun(Run):
    """The simulated board and tolvane-feed in a private runtime directory, without a display; config: its
    configuration's text, or a function of the run that gives it once the board runs."""

    def __init__(self, build, hogs, config=NO_CHECKS, system_bus=None):
        super().__init__(build, None, "offscreen", hogs)
        self.config = config
        if system_bus:
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus

    def setup(self):
        eeprom = self.private_files()
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        self.start_board_under_load(eeprom)
        config = os.path.join(self.dir, "feed.conf")
        with open(config, "w") as f:
            f.write(self.config(self) if callable(self.config) else self.config)
        self.env["STATE_DIRECTORY"] = os.path.join(self.dir, "state")
        self.program = self.start([os.path.join(self.bin, "tolvane-feed"), "--config", config], "program.log")

    def said(self):
        with open(os.path.join(self.dir, "program.log")) as f:
            return [line.rstrip("\n") for line in f]


def snapshot(run):
    commands, reads = board_counts(run)
    return {"commands": commands, "reads": reads, "cpu_s": cpu_seconds(run.program.pid),
            "switches": context_switches(run.program.pid), "t": time.monotonic()}


def figures(run, before, after):
    cycles = after["commands"] - before["commands"]
    wall = after["t"] - before["t"]
    cpu = after["cpu_s"] - before["cpu_s"]
    arrivals = board_stamps(run, "commands", before["commands"], after["commands"])
    # From a read before the window's first command to reads after its last one; waits() takes the pairs.
    reads = board_stamps(run, "reads", max(0, before["reads"] - 2), after["reads"] + 2)
    gaps = [(b - a) / 1e6 for a, b in zip(arrivals, arrivals[1:])]
    status = kib_fields(f"/proc/{run.program.pid}/status")
    rollup = kib_fields(f"/proc/{run.program.pid}/smaps_rollup")
    return {"wall_s": wall, "cycles": cycles, "cpu_s": cpu, "cpu_s_per_hour": cpu / wall * 3600,
            "cpu_percent": 100 * cpu / wall, "wakeups_per_cycle": (after["switches"] - before["switches"]) / cycles,
            "peak_rss_kib": peak_rss_kib(run.program.pid), "locked_kib": status.get("VmLck", 0),
            "pss_kib": rollup.get("Pss", 0),
            "private_kib": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
            "cadence": summarise(gaps), "waits": waits(arrivals, reads), "gaps_ms": gaps,
            "commands_ns": arrivals, "reads_ns": reads}


def stop_feeder(run):
    """SIGTERM: the feeder must write a stop command and exit 0."""
    run.program.send_signal(signal.SIGTERM)
    try:
        rc = run.program.wait(timeout=5)
    except subprocess.TimeoutExpired:
        return "did not end within 5 s of SIGTERM"
    _, out = run.ctl("status")
    last = out.split("last=")[1].split()[0] if "last=" in out else "?"
    return f"exit {rc}, board's last command {last}"


def checks_subjects(args, hogs, bus_address, tcp_port):
    return {"feeder": FeedRun(args.build, hogs, NO_CHECKS, bus_address),
            "default": FeedRun(args.build, 0, DEFAULT_CHECKS, bus_address),
            "every": FeedRun(args.build, 0, lambda run: every_check(run, tcp_port), bus_address)}


def phase(args, hogs, bus_address=None, tcp_port=None):
    if args.checks:
        runs = checks_subjects(args, hogs, bus_address, tcp_port)
        feeders = runs
    else:
        feed = FeedRun(args.build, hogs)
        window = None if args.no_window else Run(args.build, None, args.platform, 0)
        runs = {"feeder": feed, "window": window} if window else {"feeder": feed}
        feeders = {"feeder": feed}
    try:
        for run in feeders.values():
            run.setup()
        if "window" in runs:
            window = runs["window"]
            window.setup()
            # Only the window is the baseline here.
            window.baseline.terminate()
            window.baseline.wait(timeout=5)
        deadline = time.monotonic() + 30
        for name, run in runs.items():
            while (run.total_commands() or 0) < WARMUP_REPORTS:
                if time.monotonic() > deadline or run.program.poll() is not None:
                    raise RuntimeError(f"the {name} sent no command reports; see " + run.dir)
                time.sleep(0.2)
        load0 = load_average()
        before = {name: snapshot(run) for name, run in runs.items()}
        end = time.monotonic() + args.minutes * 60
        while time.monotonic() < end:
            for name, run in runs.items():
                if run.program.poll() is not None:
                    raise RuntimeError(f"the {name} ended; see " + run.dir)
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        after = {name: snapshot(run) for name, run in runs.items()}
        result = {name: figures(run, before[name], after[name]) for name, run in runs.items()}
        result["load"] = [load0, load_average()]
        for name, run in feeders.items():
            result[name]["said"] = run.said()
            result[name]["resident_by_file"] = resident_by_file(run.program.pid)
            result[name]["stop"] = stop_feeder(run)
        return result
    finally:
        for run in runs.values():
            run.cleanup()
            if not args.keep:
                shutil.rmtree(run.dir, ignore_errors=True)


def met(ok):
    return "met" if ok else "MISSED"


SUBJECTS = ("feeder", "default", "every", "window")


def report(results, minutes):
    print(f"\ntolvane-feed and the window (tolvane), or the feeder with its checks, side by side, {minutes:g} min per "
          f"phase")
    print(f"{'phase':<8}{'subject':<8}{'cycles':>7}{'CPU s/h':>9}{'CPU %':>8}{'wake/cyc':>9}{'VmHWM MiB':>10}"
          f"{'median':>8}{'p99.9':>8}{'max':>8}{'>160':>5}{'w->r min':>9}{'r->w min':>9}")
    for name, r in results.items():
        for subject in SUBJECTS:
            if subject not in r:
                continue
            x, c, w = r[subject], r[subject]["cadence"], r[subject]["waits"]
            print(f"{name:<8}{subject:<8}{x['cycles']:>7}{x['cpu_s_per_hour']:>9.2f}{x['cpu_percent']:>8.3f}"
                  f"{x['wakeups_per_cycle']:>9.2f}{x['peak_rss_kib'] / 1024:>10.2f}{c['median_ms']:>8.2f}"
                  f"{c['p999_ms']:>8.2f}{c['max_ms']:>8.2f}{c['over_160']:>5}{w['write_to_read_min_ms']:>9.2f}"
                  f"{w['read_to_write_min_ms']:>9.2f}")
        print(f"{name:<8}load average {r['load'][0]:.2f} at the start, {r['load'][1]:.2f} at the end")

    print(f"\ngoals: feeder VmHWM <= {GOAL_RSS_KIB / 1024:.0f} MiB, CPU <= {GOAL_CPU_RATIO:g} x the window's, "
          f"max gap under load <= {GOAL_LOADED_MAX_MS:.0f} ms, waits never under "
          f"{MIN_WRITE_TO_READ_MS:.0f} / {MIN_READ_TO_WRITE_MS:.0f} ms")
    for name, r in results.items():
        f = r["feeder"]
        line = [f"RSS {f['peak_rss_kib'] / GOAL_RSS_KIB:.2f} x goal {met(f['peak_rss_kib'] <= GOAL_RSS_KIB)}"]
        if "window" in r:
            ratio = f["cpu_s"] / r["window"]["cpu_s"] if r["window"]["cpu_s"] else float("inf")
            line.append(f"CPU {ratio:.3f} x window {met(ratio <= GOAL_CPU_RATIO)}")
        for checked in ("default", "every"):
            if checked in r:
                ratio = r[checked]["cpu_s"] / f["cpu_s"] if f["cpu_s"] else float("inf")
                more = r[checked]["peak_rss_kib"] - f["peak_rss_kib"]
                line.append(f"{checked} checks: CPU {ratio:.2f} x {met(ratio <= GOAL_CHECKS_CPU_RATIO)}, RSS "
                            f"{more:+d} KiB {met(more <= GOAL_CHECKS_RSS_KIB)}")
        for subject in ("feeder", "default", "every"):
            if subject not in r:
                continue
            c, w = r[subject]["cadence"], r[subject]["waits"]
            if name == "loaded":
                line.append(f"{subject} max gap {c['max_ms']:.2f} ms {met(c['max_ms'] <= GOAL_LOADED_MAX_MS)}")
            line.append(f"{subject} waits " + met(w["write_to_read_min_ms"] >= MIN_WRITE_TO_READ_MS
                                                  and w["read_to_write_min_ms"] >= MIN_READ_TO_WRITE_MS))
        print(f"{name:<8}" + "; ".join(line))

    for name, r in results.items():
        for subject in ("feeder", "default", "every"):
            if subject not in r:
                continue
            f = r[subject]
            print(f"\n{name}: {subject} said: " + " | ".join(s.removeprefix("tolvane-feed: ") for s in f["said"]))
            print(f"{name}: {subject} on SIGTERM: {f['stop']}")
            print(f"{name}: {subject} at the end: VmLck {f['locked_kib']} KiB, Pss {f['pss_kib']} KiB, "
                  f"private {f['private_kib']} KiB")
            if f["peak_rss_kib"] > GOAL_RSS_KIB:
                print(f"{name}: {subject}'s resident KiB by mapping, largest first:")
                for path, kib in f["resident_by_file"][:12]:
                    print(f"  {kib:>6}  {path}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=10, help="length of each phase's window")
    ap.add_argument("--only", choices=("idle", "loaded"))
    ap.add_argument("--hogs", type=int, default=os.cpu_count(), help="busy loops in the loaded phase")
    ap.add_argument("--no-window", action="store_true", help="the feeder alone, without the baseline")
    ap.add_argument("--checks", action="store_true",
                    help="the feeder without health checks, with the default ones and with every kind, side by side")
    ap.add_argument("--platform", choices=("xvfb", "offscreen"),
                    default="xvfb" if shutil.which("Xvfb") else "offscreen", help="the window's display")
    ap.add_argument("--json", help="also write the figures, every gap and the board's stamps to this file")
    ap.add_argument("--keep", action="store_true", help="keep the run directories (logs)")
    args = ap.parse_args()
    # A run takes long: stopped with SIGTERM, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))

    results = {}
    bus = listener = manager = None
    try:
        if args.checks:
            import e2esession
            bus, address = e2esession.start_bus()
            manager = e2esession.FakeService(address, "--manager", "the fake manager")
            manager.tell("unit bench.service active")
            listener = socket.create_server(("127.0.0.1", 0))
            threading.Thread(target=lambda: [listener.accept()[0].close() for _ in iter(int, 1)], daemon=True).start()
        for name, hogs in (("idle", 0), ("loaded", args.hogs)):
            if args.only and args.only != name:
                continue
            print(f"{name}: {args.minutes:g} min, {hogs} hogs", file=sys.stderr, flush=True)
            results[name] = phase(args, hogs, address if bus else None,
                                  listener.getsockname()[1] if listener else None)
    finally:
        for process in (manager.process if manager else None, bus):
            if process:
                process.kill()
                process.wait()
    report(results, args.minutes)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
