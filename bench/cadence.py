#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Poll cadence, waits and footprint of the running program, against the simulated board.

Usage: python3 bench/cadence.py BUILD_DIR [--program-build DIR] [--reports N] [--idle-reports N]
                                          [--only idle|loaded] [--platform xvfb|offscreen] [--hogs K]

Each run starts the board (its EEPROM sets start-at-launch, so the program starts the watchdog
itself), the program and the baseline dialog, skips a warm-up, then collects N consecutive command
reports' and the read requests' arrival times (the kernel's stamps) from the board. The loaded run
adds K busy-loop processes at the program's nice level (K = number of CPUs), started before and killed
after the run. Then start to first status read, with startup_bench. --program-build takes the program
from another build (an older one, for before-and-after figures); the board, the baseline and
startup_bench always come from BUILD_DIR.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Goals: the median per run, p99.9 and max under load; the waits are minimums that hold always.
GOAL_MEDIAN_MS = {"idle": 150.5, "loaded": 151.0}
GOAL_P999_MS = 160.0
GOAL_MAX_MS = 175.0
MIN_WRITE_TO_READ_MS = 100.0
MIN_READ_TO_WRITE_MS = 50.0
WARMUP_REPORTS = 20
CLK_TCK = os.sysconf("SC_CLK_TCK")

EEPROM = """tolvane-board-eeprom=1
timeout=10000
powerup=120000
start-on-launch=0xFF
minimize-on-launch=0x00
start-on-power-up=0x00
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks: fields are counted after its closing parenthesis.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def percentile(sorted_values, p):
    # Nearest rank, so a reported figure is always a gap that happened.
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


class Run:
    def __init__(self, build, program_build, platform, hogs):
        self.bin = os.path.join(build, "bin")
        self.program_bin = os.path.join(program_build or build, "bin")
        self.platform = platform
        self.hogs_wanted = hogs
        self.procs = []
        self.hogs = []
        self.dir = tempfile.mkdtemp(prefix="tolvane-cadence-")
        self.env = dict(os.environ)

    def start(self, args, log, **kw):
        p = subprocess.Popen(args, stdout=open(os.path.join(self.dir, log), "w"),
                             stderr=subprocess.STDOUT, env=self.env, **kw)
        self.procs.append(p)
        return p

    def ctl(self, *command):
        out = subprocess.run([os.path.join(self.bin, "tolvane-board"), "ctl", "--instance", "bench",
                              *command], env=self.env, capture_output=True, text=True)
        return out.returncode, out.stdout

    def start_board_under_load(self, eeprom):
        """The hogs, which run for the whole run so the subjects start and run under load, then the board, once
        it answers."""
        for _ in range(self.hogs_wanted):
            self.hogs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        self.board = self.start([os.path.join(self.bin, "tolvane-board"), "--instance", "bench",
                                 "--eeprom", eeprom], "board.log")
        deadline = time.monotonic() + 10
        while self.total_commands() is None:
            if time.monotonic() > deadline:
                raise RuntimeError("the board did not answer")
            time.sleep(0.05)

    def total_commands(self):
        rc, out = self.ctl("status")
        if rc != 0:
            return None
        return int(out.split("commands=")[1].split()[0])

    def private_files(self):
        """The run's own runtime, state and config folders in its programs' environment, and the board's EEPROM
        file: its path."""
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        eeprom = os.path.join(self.dir, "bench.eeprom")
        with open(eeprom, "w") as f:
            f.write(EEPROM)
        self.env.update(XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(self.dir, "state"),
                        XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        return eeprom

    def setup(self):
        eeprom = self.private_files()
        if self.platform == "xvfb":
            rfd, wfd = os.pipe()
            self.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp"], "xvfb.log", pass_fds=(wfd,))
            os.close(wfd)
            display = b""
            while not display.endswith(b"\n"):
                chunk = os.read(rfd, 16)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                display += chunk
            os.close(rfd)
            self.env["DISPLAY"] = ":" + display.decode().strip()
            self.env["QT_QPA_PLATFORM"] = "xcb"
        else:
            self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.start_board_under_load(eeprom)
        self.program = self.start([os.path.join(self.program_bin, "tolvane")], "program.log")
        self.baseline = self.start([os.path.join(self.bin, "baseline_dialog")], "baseline.log")

    def measure(self, reports):
        deadline = time.monotonic() + 30
        while (self.total_commands() or 0) < WARMUP_REPORTS:
            if time.monotonic() > deadline or self.program.poll() is not None:
                raise RuntimeError("the program sent no command reports; see " + self.dir)
            time.sleep(0.2)
        first = self.total_commands()
        t0 = time.monotonic()
        cpu0 = {n: cpu_seconds(p.pid) for n, p in (("program", self.program),
                                                      ("baseline", self.baseline))}
        # N gaps need N + 1 reports.
        while self.total_commands() < first + reports + 1:
            if self.program.poll() is not None:
                raise RuntimeError("the program ended; see " + self.dir)
            time.sleep(1)
        wall = time.monotonic() - t0
        foot = {}
        for name, p in (("program", self.program), ("baseline", self.baseline)):
            foot[name] = {"cpu_s": cpu_seconds(p.pid) - cpu0[name], "wall_s": wall,
                          "peak_rss_kib": peak_rss_kib(p.pid)}
        total = self.total_commands()
        rc, out = self.ctl("commands", str(total - first))
        lines = out.splitlines()
        if rc != 0 or not lines[-1].startswith("ok"):
            raise RuntimeError("commands failed: " + (lines[-1] if lines else ""))
        # Only the reports that arrived within the window, oldest first.
        arrivals = [int(l.split()[0]) for l in lines[:-1]][: reports + 1]
        gaps = [(b - a) / 1e6 for a, b in zip(arrivals, arrivals[1:])]
        rc, out = self.ctl("reads", str(2 * (reports + 1) + 50))
        reads = [int(l) for l in out.splitlines()[:-1]] if rc == 0 else []
        return gaps, waits(arrivals, reads), foot

    def startup(self, runs):
        # Alone with startup_bench's own board: the program would find the first board present.
        for p in (self.program, self.baseline):
            p.kill()
            p.wait()
        self.ctl("quit")
        self.board.wait(timeout=10)
        out = subprocess.run([os.path.join(self.bin, "startup_bench"), os.path.join(self.program_bin, "tolvane"),
                              str(runs)], env=self.env, capture_output=True, text=True)
        last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr.strip()
        return last

    def cleanup(self):
        for p in self.hogs + self.procs[::-1]:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.hogs + self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def waits(commands, reads):
    """The shortest wait from a command report to the next read request, and from a read request to
    the next command report, in ms."""
    import bisect
    write_to_read = []
    read_to_write = []
    for c in commands:
        i = bisect.bisect_right(reads, c)
        if i < len(reads):
            write_to_read.append((reads[i] - c) / 1e6)
    for r in reads:
        i = bisect.bisect_right(commands, r)
        if i < len(commands) and r >= commands[0]:
            read_to_write.append((commands[i] - r) / 1e6)
    return {"write_to_read_min_ms": min(write_to_read, default=float("nan")),
            "read_to_write_min_ms": min(read_to_write, default=float("nan"))}


def summarise(gaps):
    s = sorted(gaps)
    return {"gaps": len(s), "median_ms": percentile(s, 50), "p99_ms": percentile(s, 99),
            "p999_ms": percentile(s, 99.9), "max_ms": s[-1], "mean_ms": sum(s) / len(s),
            "over_160": sum(g > GOAL_P999_MS for g in s)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--program-build", help="take tolvane from this build instead")
    ap.add_argument("--startup-runs", type=int, default=20)
    ap.add_argument("--reports", type=int, default=2000, help="gaps in the loaded run")
    ap.add_argument("--idle-reports", type=int, default=2000, help="gaps in the idle run")
    ap.add_argument("--only", choices=("idle", "loaded"))
    ap.add_argument("--platform", choices=("xvfb", "offscreen"),
                    default="xvfb" if shutil.which("Xvfb") else "offscreen")
    ap.add_argument("--hogs", type=int, default=os.cpu_count())
    ap.add_argument("--json", help="also write the figures and every gap to this file")
    ap.add_argument("--keep", action="store_true", help="keep the run directories (logs)")
    args = ap.parse_args()

    runs = [("idle", 0, args.idle_reports), ("loaded", args.hogs, args.reports)]
    results = {}
    for name, hogs, reports in runs:
        if args.only and args.only != name:
            continue
        run = Run(args.build, args.program_build, args.platform, hogs)
        try:
            run.setup()
            print(f"{name}: {reports} gaps, {hogs} hogs, {args.platform} "
                  f"(about {reports * 0.15 / 60:.1f} min)", file=sys.stderr, flush=True)
            gaps, wait, foot = run.measure(reports)
            startup = run.startup(args.startup_runs)
        finally:
            run.cleanup()
            if not args.keep:
                shutil.rmtree(run.dir, ignore_errors=True)
        results[name] = {"cadence": summarise(gaps), "waits": wait, "footprint": foot, "startup": startup,
                         "gaps_ms": gaps}

    print(f"\ncadence (gap between command reports, ms); goal median <= {GOAL_MEDIAN_MS['idle']} idle, "
          f"<= {GOAL_MEDIAN_MS['loaded']} loaded; loaded p99.9 <= {GOAL_P999_MS}, max <= {GOAL_MAX_MS}; "
          f"waits never under {MIN_WRITE_TO_READ_MS:.0f} / {MIN_READ_TO_WRITE_MS:.0f}")
    print(f"{'run':<8}{'gaps':>6}{'median':>9}{'mean':>9}{'p99':>9}{'p99.9':>9}{'max':>9}"
          f"{'>160':>6}{'w->r min':>10}{'r->w min':>10}  goal")
    for name, r in results.items():
        c = r["cadence"]
        w = r["waits"]
        ok = (c["median_ms"] <= GOAL_MEDIAN_MS[name]
              and (name == "idle" or (c["p999_ms"] <= GOAL_P999_MS and c["max_ms"] <= GOAL_MAX_MS))
              and w["write_to_read_min_ms"] >= MIN_WRITE_TO_READ_MS
              and w["read_to_write_min_ms"] >= MIN_READ_TO_WRITE_MS)
        print(f"{name:<8}{c['gaps']:>6}{c['median_ms']:>9.2f}{c['mean_ms']:>9.2f}{c['p99_ms']:>9.2f}"
              f"{c['p999_ms']:>9.2f}{c['max_ms']:>9.2f}{c['over_160']:>6}{w['write_to_read_min_ms']:>10.2f}"
              f"{w['read_to_write_min_ms']:>10.2f}  {'met' if ok else 'MISSED'}")
    print("\nstart to first status read (goal <= 50 ms)")
    for name, r in results.items():
        print(f"{name:<8}{r['startup']}")
    print("\nfootprint over the same window (CPU = user+sys; CPU % of one core)")
    print(f"{'run':<8}{'process':<10}{'CPU s':>8}{'CPU %':>8}{'VmHWM MiB':>11}")
    for name, r in results.items():
        f = r["footprint"]
        for proc in ("program", "baseline"):
            x = f[proc]
            print(f"{name:<8}{proc:<10}{x['cpu_s']:>8.2f}{100 * x['cpu_s'] / x['wall_s']:>8.2f}"
                  f"{x['peak_rss_kib'] / 1024:>11.1f}")
        cpu_ratio = f["program"]["cpu_s"] / f["baseline"]["cpu_s"] if f["baseline"]["cpu_s"] else float("inf")
        rss_ratio = f["program"]["peak_rss_kib"] / f["baseline"]["peak_rss_kib"]
        print(f"{name:<8}{'ratio':<10}{cpu_ratio:>8.2f}{'':>8}{rss_ratio:>11.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
