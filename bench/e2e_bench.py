#!/usr/bin/env python3
"""Benchmarks, printed as one table:

  1. the line-path micro-benchmarks (every Google Benchmark binary found
     under <build>/bench), and
  2. end to end: a steady stream of 100-byte lines written into the agent,
     shipped over TLS to the local CloudWatch Logs stand-in; the agent's CPU
     seconds per million lines (user + system, from its resource usage),
     peak RSS, requests sent and write-to-arrival latency (each line carries
     its write time); once with -X off and once with -X on, and `cat` of the
     same input as a floor.

Goals: at most 0.8 CPU s per million lines, peak RSS under 8 MiB.
Nothing is asserted; the figures are printed.

  bench/e2e_bench.py --build build/bench [--rate 20000] [--seconds 10]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))
import standin  # noqa: E402

LINE_BYTES = 100
STANDARD_KEYS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
                 "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}


def micro_benchmarks(build):
    rows = []
    d = os.path.join(build, "bench")
    if not os.path.isdir(d):
        return rows
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)) or "." in name:
            continue
        out = None
        for extra in (["--benchmark_min_time=0.3"], []):
            p = subprocess.run([path, "--benchmark_format=json"] + extra, capture_output=True, text=True)
            if p.returncode == 0:
                out = p.stdout
                break
        if out is None:
            rows.append(("micro " + name, "failed", "status %d" % p.returncode, ""))
            continue
        for b in json.loads(out).get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            value = "%.1f %s" % (b["real_time"], b.get("time_unit", "ns"))
            extra = []
            if "items_per_second" in b:
                extra.append("%.1f M items/s" % (b["items_per_second"] / 1e6))
            if "bytes_per_second" in b:
                extra.append("%.0f MiB/s" % (b["bytes_per_second"] / 2 ** 20))
            for k, v in b.items():  # the benchmark's own counters
                if k not in STANDARD_KEYS and isinstance(v, (int, float)):
                    extra.append("%s %.3g" % (k, v))
            rows.append(("micro " + name, b["name"], value + ("  (" + ", ".join(extra) + ")" if extra else ""),
                         ""))
    return rows


class Generator:
    """Writes 100-byte numbered lines at a steady rate; each holds its write time."""

    def __init__(self, rate, seconds):
        self.rate = rate
        self.seconds = seconds
        self.written = 0

    def run(self, pipe):
        tick = 0.005
        per_tick = max(1, int(self.rate * tick))
        total = self.rate * self.seconds
        start = time.monotonic()
        pad = "x" * LINE_BYTES
        try:
            while self.written < total:
                n = min(per_tick, total - self.written)
                t = "%.6f" % time.time()
                parts = []
                for i in range(self.written, self.written + n):
                    head = "b %09d t=%s " % (i, t)
                    parts.append(head + pad[:LINE_BYTES - 1 - len(head)] + "\n")
                pipe.write("".join(parts).encode())
                pipe.flush()
                self.written += n
                delay = start + self.written / self.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, OSError):
            pass
        finally:
            try:
                pipe.close()
            except OSError:
                pass


TIME = shutil.which("time", path="/usr/bin:/bin")


def run_measured(cmd, env, gen, stderr_path):
    """Runs cmd fed by the generator; returns (status, cpu seconds, peak RSS KiB, seconds).

    The figures come from GNU time when it is there: a child forked from this
    (large) Python process would carry the parent's resident size into its
    own ru_maxrss across exec, while one forked from time starts small.
    Without time, VmHWM is sampled from /proc while the command runs.
    """
    usage = stderr_path + ".rusage"
    full = ([TIME, "-q", "-f", "%U %S %M", "-o", usage] if TIME else []) + cmd
    with open(stderr_path, "wb") as err:
        p = subprocess.Popen(full, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=env)
    hwm = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                for pid in children(p.pid) if TIME else [p.pid]:
                    with open("/proc/%d/status" % pid) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                hwm[0] = max(hwm[0], int(line.split()[1]))
            except OSError:
                pass
            stop.wait(0.02)

    w = threading.Thread(target=watch, daemon=True)
    w.start()
    t0 = time.monotonic()
    feeder = threading.Thread(target=gen.run, args=(p.stdin,), daemon=True)
    feeder.start()
    feeder.join()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - t0
    stop.set()
    w.join()
    if TIME:
        with open(usage) as f:
            user, system, rss = f.read().split()[-3:]
        return p.returncode, float(user) + float(system), max(int(rss), hwm[0]), elapsed
    return p.returncode, ru.ru_utime + ru.ru_stime, hwm[0], elapsed


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def end_to_end(binary, rate, seconds, debug):
    label = "e2e -X " + ("on" if debug else "off")
    with standin.StandIn(tls=True) as s:
        env = standin.AgentEnv(s.url, ca_bundle=s.cert, env_name="bench", image="bench:1")
        tmp = tempfile.mkdtemp(prefix="qla-bench-")
        try:
            gen = Generator(rate, seconds)
            status, cpu, rss, elapsed = run_measured(
                [binary] + (["-X"] if debug else []), env.env, gen, os.path.join(tmp, "stderr"))
            events = s.events(env.group, env.stream)
            stats = s.stats()
        finally:
            env.close()
            shutil.rmtree(tmp, ignore_errors=True)
    lat = []
    for e in events:
        msg = json.loads(e["message"])["message"]
        t = float(msg.split(" t=", 1)[1].split(" ", 1)[0])
        lat.append(e["arrival"] - t)
    lat.sort()
    puts = stats["requests"].get("PutLogEvents", 0)
    lines = gen.written
    rows = [
        (label, "lines written / delivered", "%d / %d%s" % (lines, len(events), "" if status == 0 else
                                                             "  (exit status %d)" % status), ""),
        (label, "CPU per million lines", "%.3f s" % (cpu / max(lines, 1) * 1e6), "<= 0.8 s"),
        (label, "peak RSS (VmHWM)", "%.2f MiB" % (rss / 1024), "< 8 MiB"),
        (label, "requests sent (PutLogEvents / all)", "%d / %d" % (puts, sum(stats["requests"].values())), ""),
        # Less the two control calls (events, stats) that fetched these figures.
        (label, "connections the agent opened", "%d" % (stats["connections"] - 2), ""),
    ]
    if lat:
        rows.append((label, "write->arrival latency median / p99",
                     "%.0f / %.0f ms" % (statistics.median(lat) * 1000, lat[int(len(lat) * 0.99) - 1] * 1000), ""))
    rows.append((label, "wall time", "%.1f s" % elapsed, ""))
    return rows


def idle(binary):
    """The agent with an empty input: its fixed start-up cost."""
    with standin.StandIn(tls=True) as s:
        env = standin.AgentEnv(s.url, ca_bundle=s.cert, env_name="bench", image="bench:1")
        tmp = tempfile.mkdtemp(prefix="qla-bench-")
        try:
            status, cpu, rss, _ = run_measured([binary], env.env, Generator(1, 0), os.path.join(tmp, "stderr"))
        finally:
            env.close()
            shutil.rmtree(tmp, ignore_errors=True)
    return [("agent, empty input", "peak RSS (VmHWM) / CPU", "%.2f MiB / %.3f s" % (rss / 1024, cpu), "")]


def floor(rate, seconds):
    gen = Generator(rate, seconds)
    tmp = tempfile.mkdtemp(prefix="qla-bench-")
    try:
        status, cpu, rss, _ = run_measured(["cat"], os.environ.copy(), gen, os.path.join(tmp, "stderr"))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return [("floor: cat", "CPU per million lines", "%.3f s" % (cpu / max(gen.written, 1) * 1e6), ""),
            ("floor: cat", "peak RSS (VmHWM)", "%.2f MiB" % (rss / 1024), "")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--binary", help="the agent (default <build>/quarlen-logs-agent)")
    ap.add_argument("--rate", type=int, default=20000, help="lines per second")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--skip-micro", action="store_true")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary or os.path.join(args.build, "quarlen-logs-agent"))

    rows = [] if args.skip_micro else micro_benchmarks(args.build)
    print("running end to end: %d lines/s of %d bytes for %d s, TLS to the local stand-in ..."
          % (args.rate, LINE_BYTES, args.seconds), file=sys.stderr)
    rows += idle(binary)
    rows += end_to_end(binary, args.rate, args.seconds, debug=False)
    rows += end_to_end(binary, args.rate, args.seconds, debug=True)
    rows += floor(args.rate, args.seconds)

    head = ("benchmark", "figure", "value", "goal")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(4)]
    fmt = "| " + " | ".join("%%-%ds" % w for w in widths) + " |"
    print(fmt % head)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(fmt % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
