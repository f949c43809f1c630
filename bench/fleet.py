#!/usr/bin/env python3
"""A fleet of agents in one account: N real agent processes, each fed by its
own writer, all sending over plain HTTP on loopback to one stand-in that
plays one AWS account and region of CloudWatch Logs with its quotas
(bench/fleet_account.py). Prints what the fleet did as a whole.

  python3 bench/fleet.py [--agents 300] [--seconds 120] [--binary AGENT]
                         [--baseline OTHER_AGENT] [--json FILE]
  make fleet FLEET_AGENTS=300 FLEET_SECONDS=120 FLEET_BASELINE=OTHER_AGENT

The scenario:
- N agents (default 300; 1,000 fit in 24 GiB), each with its own stream
  QUARLEN_LOG_STREAM="svc/{env:POD_NAME}" ("svc/pod-00042"; a build without
  that setting takes "svc-00042" from QUARLEN_IMAGE_COORDINATES="svc-00042:1.0")
  in one group shared by the fleet ("quarlen/fleet"), which exists at start
  unless --no-group. Endpoint QUARLEN_CLOUDWATCHLOGS_ENDPOINT=http://127.0.0.1:PORT
  (so region us-east-1 and placeholder credentials, each agent its own access
  key ID "fleetNNNNN" by which the stand-in knows it), a temporary HOME,
  AWS_EC2_METADATA_DISABLED=true, QUARLEN_STOP_TIMEOUT_SECONDS=25 (as the
  entrypoint sets it; --stop-timeout), default settings otherwise
  (--agent-env NAME=VALUE adds or overrides one).
- Writers (bench/fleet_writer.c, built with cc -O2 when missing or older than
  its source): agent k of N (k = 1 loudest) gets total / (H_N * k) lines a
  second, H_N the N-th harmonic number (Zipf, exponent 1): with the default
  total of 60,000 lines/s and N = 300 the loudest writes 9,550 lines/s, 9 of
  them more than 1,000 and the quietest 32. Lines of 100 bytes: "F<agent>
  <number> <write time, microseconds> xxx...", written every 10 ms for
  --seconds, then the agent's input is closed and it drains.
- Quotas: one token bucket per operation for the whole account, burst =
  rate: --put-rate 100, --stream-rate 5, --group-rate 1 (the service's 5,000,
  50 and 10 scaled down 50x). The service's real throttling is not public;
  a token bucket with a burst equal to its rate is the assumption.

It reports: lines written, delivered once, lost (never accepted, not on
stderr, not dumped), twice (accepted more than once), on stderr (lines an
agent wrote to its standard error, e.g. at its memory bound), dumped (in
"batch failed: " lines); per operation the requests accepted and throttled;
the delay from a line's write to the stand-in's acceptance of the request
that held it (p50, p99, max, over the lines accepted); accepted/offered per
agent (the lowest, and Jain's fairness index); create calls, the most by one
agent, the time the last stream appeared (seconds after the first agent
started); events per accepted PutLogEvents; each agent's peak RSS (its
VmHWM, read every --rss-interval seconds); the stand-in's own load. --check exits 1 unless the fleet met the checks of
`checks()` (loss, stderr, dumps, batch limits, creates).

Limits: one machine plays the whole fleet, so the agents share its cores
(pin them with --agent-cpus, the stand-in with --standin-cpus, apart); the
stand-in checks no signatures and keeps no events; its figures are
deterministic in shape, not to the request. Delays count only lines that
were accepted.
"""

import argparse
import json
import os
import pickle
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ACCOUNT = os.path.join(HERE, "fleet_account.py")
WRITER_SRC = os.path.join(HERE, "fleet_writer.c")
GROUP = "quarlen/fleet"
TOKEN = re.compile(rb"F(\d{5}) (\d{10}) (\d{16}) ")


# --- the scenario ---

def zipf_rates(agents, total):
    """Lines per second of each agent, loudest first: total / (H_N * k)."""
    h = sum(1.0 / k for k in range(1, agents + 1))
    return [total / (h * k) for k in range(1, agents + 1)]


def parse_cpus(text):
    cpus = set()
    for part in filter(None, (text or "").split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def build_writer(path):
    if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(WRITER_SRC):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-Wall", "-Wextra", "-o", path, WRITER_SRC],
                   check=True)
    return path


def agent_env(base, port, i, args):
    env = {k: v for k, v in base.items()
           if not k.startswith(("AWS_", "QUARLEN_")) and k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env.update({
        "HOME": args.home,
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
        "AWS_REGION": "us-east-1",
        "QUARLEN_CLOUDWATCHLOGS_ENDPOINT": "http://127.0.0.1:%d" % port,
        "QUARLEN_PLACEHOLDER_ACCESS_KEY_ID": "fleet%05d" % i,
        "QUARLEN_PLACEHOLDER_SECRET_ACCESS_KEY": "fleet-secret",
        "QUARLEN_ENV": "fleet",
        # The stream per replica: "svc/pod-00042" from the template, or
        # "svc-00042" from the image for a build without QUARLEN_LOG_STREAM.
        "QUARLEN_IMAGE_COORDINATES": "svc-%05d:1.0" % i,
        "QUARLEN_LOG_STREAM": "svc/{env:POD_NAME}",
        "POD_NAME": "pod-%05d" % i,
        "NO_PROXY": "127.0.0.1,localhost",
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    if args.stop_timeout > 0:
        env["QUARLEN_STOP_TIMEOUT_SECONDS"] = str(args.stop_timeout)
    for kv in args.agent_env:
        k, _, v = kv.partition("=")
        env[k] = v
    return env


def control(port, what, payload=None, timeout=120):
    req = urllib.request.Request("http://127.0.0.1:%d/__fleet/%s" % (port, what),
                                 data=json.dumps(payload or {}).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def raise_limits(agents):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 64 * agents + 1024))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and soft < 64 * agents:
        resource.setrlimit(resource.RLIMIT_NPROC, (hard if hard != resource.RLIM_INFINITY
                                                  else resource.RLIM_INFINITY, hard))


# --- one run ---

def run(binary, args, log=print):
    """Runs the fleet once with `binary`; returns the summary (a dict)."""
    binary = os.path.abspath(binary)
    writer = build_writer(os.path.abspath(args.writer))
    raise_limits(args.agents)
    work = tempfile.mkdtemp(prefix="qla-fleet-")
    args.home = os.path.join(work, "home")
    os.makedirs(args.home)
    rates = zipf_rates(args.agents, args.total_rate)
    agent_cpus = parse_cpus(args.agent_cpus)
    standin_cpus = parse_cpus(args.standin_cpus)
    if agent_cpus:
        os.sched_setaffinity(0, agent_cpus)

    ready = os.path.join(work, "port")
    account_cmd = [sys.executable, ACCOUNT, "--put-rate", str(args.put_rate),
                   "--stream-rate", str(args.stream_rate), "--group-rate", str(args.group_rate),
                   "--reply-delay", str(args.reply_delay / 1000.0),
                   "--ready-file", ready] + ([] if args.no_group else ["--group", GROUP])
    account = subprocess.Popen(
        account_cmd, stdin=subprocess.DEVNULL,
        preexec_fn=(lambda: os.sched_setaffinity(0, standin_cpus)) if standin_cpus else None)
    deadline = time.monotonic() + 30
    while not os.path.exists(ready):
        if account.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the account stand-in did not start")
        time.sleep(0.02)
    with open(ready) as f:
        port = int(f.read())

    results = os.path.join(work, "written")
    base_env = dict(os.environ)
    agents = {}   # pid -> agent index
    writers = {}  # pid -> agent index
    err_paths = []
    rss = {}
    cpu = {}
    status = {}
    writer_status = {}
    writers_done_at = None
    killed = 0
    log("fleet: %d agents of %s, %g s, %g lines/s (loudest %.0f, quietest %.1f), "
        "quotas PutLogEvents %g/s CreateLogStream %g/s CreateLogGroup %g/s, group %s at start"
        % (args.agents, binary, args.seconds, args.total_rate, rates[0], rates[-1], args.put_rate,
           args.stream_rate, args.group_rate, "absent" if args.no_group else "present"))
    log("fleet: lines/s per agent, loudest first: %s ...; %d agents over 1,000, %d from 100 to 1,000, "
        "%d under 100" % (", ".join("%.0f" % r for r in rates[:10]), sum(r > 1000 for r in rates),
                          sum(100 <= r <= 1000 for r in rates), sum(r < 100 for r in rates)))
    t0 = time.time()
    mono0 = time.monotonic()
    pending = set()
    try:
        devnull = os.open(os.devnull, os.O_RDWR)
        for i in range(args.agents):
            # posix_spawn, not Popen: this loop reaps the children itself.
            r, w = os.pipe()
            err_path = os.path.join(work, "agent-%05d.err" % i)
            err_paths.append(err_path)
            err = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            out = os.open(os.path.join(work, "agent-%05d.out" % i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                          0o644)
            a = os.posix_spawn(binary, [binary], agent_env(base_env, port, i, args),
                               file_actions=[(os.POSIX_SPAWN_DUP2, r, 0), (os.POSIX_SPAWN_DUP2, out, 1),
                                             (os.POSIX_SPAWN_DUP2, err, 2)])
            agents[a] = i
            pending.add(a)
            wr = os.posix_spawn(writer, [writer, str(i), repr(rates[i]), str(args.seconds),
                                         str(args.line_bytes), results], base_env,
                                file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                              (os.POSIX_SPAWN_DUP2, w, 1)])
            writers[wr] = i
            pending.add(wr)
            for fd in (r, w, err, out):
                os.close(fd)
        started_in = time.monotonic() - mono0
        os.close(devnull)

        # Reap writers and agents; kill agents still running past the stop
        # time plus a margin (they are counted as killed).
        hard = args.seconds + (args.stop_timeout if args.stop_timeout > 0 else 3600) + 60
        next_sample = 0.0
        while pending:
            if time.monotonic() >= next_sample:
                sample_hwm(pending & set(agents), agents, rss)
                next_sample = time.monotonic() + args.rss_interval
            pid, st, ru = os.wait4(-1, os.WNOHANG)
            if pid == 0:
                if time.monotonic() - mono0 > started_in + hard and not killed:
                    for p in pending & set(agents):
                        os.kill(p, signal.SIGKILL)
                        killed += 1
                time.sleep(0.05)
                continue
            if pid == account.pid:
                account.returncode = os.waitstatus_to_exitcode(st)
                raise RuntimeError("the account stand-in exited during the run")
            pending.discard(pid)
            if pid in agents:
                status[agents[pid]] = os.waitstatus_to_exitcode(st)
                cpu[agents[pid]] = ru.ru_utime + ru.ru_stime
            elif pid in writers:
                writer_status[writers[pid]] = os.waitstatus_to_exitcode(st)
                if not pending & set(writers) and writers_done_at is None:
                    writers_done_at = time.monotonic() - mono0
    except BaseException:
        # Only the processes this run started, by their PIDs.
        for p in pending:
            try:
                os.kill(p, signal.SIGKILL)
                os.waitpid(p, 0)
            except OSError:
                pass
        if account.poll() is None:
            account.kill()
            account.wait()
        raise
    ended_in = time.monotonic() - mono0

    dump = os.path.join(work, "account.pickle")
    control(port, "dump", {"path": dump})
    control(port, "quit")
    account.wait(30)
    with open(dump, "rb") as f:
        acc = pickle.load(f)

    written = {}
    with open(results) as f:
        for line in f:
            a, n, st = line.split()
            written[int(a)] = (int(n), int(st))
    summary = analyse(args, binary, rates, written, acc, err_paths, rss, status, killed, t0,
                      {"started_in": started_in, "writers_done_at": writers_done_at,
                       "ended_in": ended_in, "agents_cpu_seconds": sum(cpu.values())})
    if args.keep_dir:
        summary["work_dir"] = work
    else:
        shutil.rmtree(work, ignore_errors=True)
    return summary


def sample_hwm(pids, agents, rss):
    """Each running agent's peak RSS so far (VmHWM, KiB). Not ru_maxrss: a
    child forked from this Python process keeps its parent's size as its
    peak across exec."""
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid, "rb") as f:
                for line in f:
                    if line.startswith(b"VmHWM:"):
                        kib = int(line.split()[1])
                        i = agents[pid]
                        if kib > rss.get(i, 0):
                            rss[i] = kib
                        break
        except (OSError, ValueError, IndexError):
            pass


def read_stderr(path, agent):
    """Line numbers of `agent` on its stderr: (overflowed, dumped), and the
    agent's totals line if it wrote one."""
    over, dumped, other = {}, {}, 0
    totals = None
    with open(path, "rb") as f:
        for line in f:
            target = dumped if line.startswith(b"batch failed: ") else over
            found = False
            for m in TOKEN.finditer(line):
                found = True
                if int(m.group(1)) != agent:
                    other += 1
                    continue
                seq = int(m.group(2))
                target[seq] = target.get(seq, 0) + 1
            if not found and b"totals: " in line:
                totals = line.decode("utf-8", "replace").strip()
    return over, dumped, other, totals


def percentile(hist, total, q):
    """The q-quantile, in seconds, of a histogram of milliseconds."""
    if total == 0:
        return None
    want = q * total
    run = 0
    for ms, n in enumerate(hist):
        if n:
            run += n
            if run >= want:
                return ms / 1000.0
    return (len(hist) - 1) / 1000.0


def analyse(args, binary, rates, written, acc, err_paths, rss, status, killed, t0, times):
    from array import array
    n_agents = args.agents
    lines = once = twice = lost = on_stderr = dumped = also_stderr = 0
    beyond = foreign = 0
    shares = []
    per_agent = {"rate": [round(r, 2) for r in rates], "written": [], "accepted": [],
                 "on_stderr": [], "dumped": []}
    totals_lines = {}
    writers_failed = 0
    for i in range(n_agents):
        n, wst = written.get(i, (int(rates[i] * args.seconds), -1))
        writers_failed += wst != 0
        lines += n
        counts = acc["accepted"].get(i, b"")
        counts = (counts + bytes(max(0, n - len(counts))))[:max(n, len(counts))]
        beyond += sum(1 for c in counts[n:] if c)
        c = counts[:n]
        zeros = c.count(0)
        ones = c.count(1)
        once += ones
        twice += n - zeros - ones
        shares.append((n - zeros) / n if n else 1.0)
        over, dmp, other, totals = read_stderr(err_paths[i], i)
        foreign += other
        if totals:
            totals_lines[i] = totals
        here_stderr = here_dumped = 0
        for seq in over:
            if seq >= n:
                beyond += 1
            elif c[seq] == 0:
                here_stderr += 1
            else:
                also_stderr += 1
        for seq in dmp:
            if seq >= n:
                beyond += 1
            elif c[seq] == 0:
                if seq not in over:
                    here_dumped += 1
            else:
                also_stderr += 1
        on_stderr += here_stderr
        dumped += here_dumped
        per_agent["written"].append(n)
        per_agent["accepted"].append(n - zeros)
        per_agent["on_stderr"].append(here_stderr)
        per_agent["dumped"].append(here_dumped)
        lost += zeros - here_stderr - here_dumped

    hist = array("q")
    hist.frombytes(acc["delay_ms"])
    first = acc["first_accepts"]
    stats = acc["stats"]
    ops = {}
    for name, s in sorted(stats.items()):
        ops[name] = {"calls": s["calls"], "accepted": s["accepted"], "throttled": s["throttled"],
                     "throttled_share": s["throttled"] / s["calls"] if s["calls"] else 0.0,
                     "errors": s["errors"],
                     "max_per_agent": max(s["per_agent"].values()) if s["per_agent"] else 0,
                     "agents_calling": len([a for a in s["per_agent"] if a >= 0])}
    streams = acc["groups"].get(GROUP, {})
    stream_times = sorted(streams.values())
    put = stats.get("PutLogEvents")
    epp = acc["events_per_put"]
    epp_list = sorted(epp.items())
    n_puts = sum(epp.values())

    def epp_q(q):
        run = 0
        for k, v in epp_list:
            run += v
            if run >= q * n_puts:
                return k
        return None

    rss_values = sorted(rss.values())
    loud = [i for i in range(n_agents) if rates[i] > 1000]
    loud_written = sum(per_agent["written"][i] for i in loud)
    loud_stderr = sum(per_agent["on_stderr"][i] for i in loud)
    per_agent_puts = put["per_agent_ok"] if put else {}
    wall = max(1.0, times["ended_in"])
    summary = {
        "binary": binary,
        "agents": n_agents, "seconds": args.seconds, "total_rate": args.total_rate,
        "quotas": {"PutLogEvents": args.put_rate, "CreateLogStream": args.stream_rate,
                   "CreateLogGroup": args.group_rate},
        "group_at_start": not args.no_group,
        "reply_delay_ms": args.reply_delay,
        "stop_timeout": args.stop_timeout,
        "agent_env": list(args.agent_env),
        "rates": {"loudest": rates[0], "quietest": rates[-1], "over_1000": len(loud)},
        "lines": {"written": lines, "once": once, "lost": lost, "twice": twice,
                  "on_stderr": on_stderr, "dumped": dumped,
                  "accepted_and_on_stderr": also_stderr, "beyond_written": beyond,
                  "in_wrong_agent_stderr": foreign, "unknown": acc["unknown_lines"],
                  "loud_on_stderr_share": loud_stderr / loud_written if loud_written else 0.0},
        "ops": ops,
        "violations": acc["violation_count"], "violation_samples": acc["violations"][:10],
        "protocol_errors": acc["protocol_errors"],
        "delay_s": {"p50": percentile(hist, first, 0.50), "p99": percentile(hist, first, 0.99),
                    "max": acc["delay_max_us"] / 1e6,
                    "mean": acc["delay_sum_us"] / first / 1e6 if first else None,
                    "lines": first},
        "fairness": {"lowest_share": min(shares) if shares else None,
                     "lowest_agent": shares.index(min(shares)) if shares else None,
                     "jain": (sum(shares) ** 2 / (len(shares) * sum(x * x for x in shares))
                              if shares and any(shares) else 0.0)},
        "creates": {
            "CreateLogGroup": ops.get("CreateLogGroup", {}).get("calls", 0),
            "CreateLogGroup_max_per_agent": ops.get("CreateLogGroup", {}).get("max_per_agent", 0),
            "CreateLogStream": ops.get("CreateLogStream", {}).get("calls", 0),
            "CreateLogStream_max_per_agent": ops.get("CreateLogStream", {}).get("max_per_agent", 0),
            "streams": len(streams),
            "last_stream_s": (stream_times[-1] - t0) if stream_times else None,
        },
        "events_per_put": {"mean": (put["events"] / n_puts) if n_puts else None,
                           "p10": epp_q(0.10), "p50": epp_q(0.50), "p90": epp_q(0.90),
                           "max": epp_list[-1][0] if epp_list else None},
        "accepted_puts_per_agent_s": {
            "loud": (sum(per_agent_puts.get(i, 0) for i in loud) / len(loud) / wall) if loud else None,
            "quiet": (sum(per_agent_puts.get(i, 0) for i in range(n_agents) if i not in loud)
                      / (n_agents - len(loud)) / wall) if n_agents > len(loud) else None,
        },
        "rss_kib": {"median": statistics.median(rss_values) if rss_values else None,
                    "max": rss_values[-1] if rss_values else None},
        "agents_exit": {"nonzero": sum(1 for s in status.values() if s != 0), "killed": killed,
                        "writers_failed": writers_failed},
        "times": times,
        "standin": {"cpu_seconds": acc["cpu_seconds"], "wall_seconds": times["ended_in"],
                    "cpu_share": acc["cpu_seconds"] / wall,
                    "busy_seconds": sum(s["busy"] for s in stats.values()),
                    "loop_lag_max_s": acc["loop_lag_max"],
                    "max_connections": acc["max_connections"],
                    "maxrss_kib": acc["maxrss_kib"],
                    "requests": sum(s["calls"] for s in stats.values())},
        "timeline": acc["timeline"],
        "per_agent": dict(per_agent, puts_accepted=[per_agent_puts.get(i, 0) for i in range(n_agents)],
                          peak_rss_kib=[rss.get(i) for i in range(n_agents)]),
        "totals_lines": dict(list(totals_lines.items())[:5]),
    }
    return summary


# --- the checks and the table ---

def checks(s):
    """The fleet's goals that hold at any scale: (name, passed, detail)."""
    L = s["lines"]
    c = s["creates"]
    out = [
        ("nothing lost", L["lost"] == 0, "%d of %d lines lost" % (L["lost"], L["written"])),
        ("none twice", L["twice"] == 0, "%d lines accepted more than once" % L["twice"]),
        ("none on stderr", L["on_stderr"] == 0, "%d lines on stderr" % L["on_stderr"]),
        ("none dumped", L["dumped"] == 0, "%d lines dumped" % L["dumped"]),
        ("batch limits kept", s["violations"] == 0 and s["protocol_errors"] == 0,
         "%d batches broke a limit, %d unreadable requests: %s"
         % (s["violations"], s["protocol_errors"], s["violation_samples"][:3])),
        ("at most one CreateLogGroup per agent", c["CreateLogGroup_max_per_agent"] <= 1,
         "one agent called it %d times" % c["CreateLogGroup_max_per_agent"]),
        ("every stream created", c["streams"] == s["agents"],
         "%d of %d streams" % (c["streams"], s["agents"])),
        ("agents exited 0", s["agents_exit"]["nonzero"] == 0 and s["agents_exit"]["killed"] == 0,
         "%d exited otherwise, %d killed" % (s["agents_exit"]["nonzero"], s["agents_exit"]["killed"])),
    ]
    if s["group_at_start"]:
        out.insert(6, ("no CreateLogGroup when the group exists", c["CreateLogGroup"] == 0,
                       "%d CreateLogGroup calls" % c["CreateLogGroup"]))
    return out


def goals(s):
    """The issue-level goals of a throttled fleet, at the scale of the run:
    at most 10 % of puts throttled, p99 write-to-acceptance at most 30 s, every
    stream within 15 s of the create quota's floor (75 s for 300 streams at
    5 a second)."""
    put = s["ops"].get("PutLogEvents", {"throttled_share": 0.0})
    p99 = s["delay_s"]["p99"]
    floor = s["agents"] / s["quotas"]["CreateLogStream"] if s["quotas"]["CreateLogStream"] > 0 else 0
    last = s["creates"]["last_stream_s"]
    return [
        ("at most 10 % of puts throttled", put["throttled_share"] <= 0.10,
         "%s throttled" % pct(put["throttled_share"])),
        ("p99 write to acceptance at most 30 s", p99 is not None and p99 <= 30, "p99 %s s" % fnum(p99, "%.1f")),
        ("every stream within %.0f s" % (floor + 15),
         s["creates"]["streams"] == s["agents"] and last is not None and last <= floor + 15,
         "%d streams, the last at %s s" % (s["creates"]["streams"], fnum(last, "%.1f"))),
    ]


def pct(x):
    return "%.1f %%" % (100 * x)


def fnum(x, fmt="%.0f"):
    return "-" if x is None else fmt % x


def rows(s):
    L = s["lines"]
    put = s["ops"].get("PutLogEvents", {"calls": 0, "accepted": 0, "throttled": 0, "throttled_share": 0})
    w = L["written"] or 1
    out = [
        ("lines written", "%d" % L["written"]),
        ("delivered once", "%d (%s)" % (L["once"], pct(L["once"] / w))),
        ("lost", "%d" % L["lost"]),
        ("twice", "%d" % L["twice"]),
        ("on stderr", "%d (%s)" % (L["on_stderr"], pct(L["on_stderr"] / w))),
        ("dumped", "%d (%s)" % (L["dumped"], pct(L["dumped"] / w))),
        ("loud agents' (>1,000 lines/s) lines on stderr", pct(L["loud_on_stderr_share"])),
    ]
    for name in ("PutLogEvents", "CreateLogStream", "CreateLogGroup"):
        o = s["ops"].get(name, {"calls": 0, "accepted": 0, "throttled": 0, "throttled_share": 0,
                                 "errors": {}})
        errs = ", ".join("%s %d" % (k.replace("Exception", ""), v) for k, v in sorted(o["errors"].items()))
        out.append(("%s calls / accepted / throttled" % name,
                    "%d / %d / %d (%s)%s" % (o["calls"], o["accepted"], o["throttled"],
                                             pct(o["throttled_share"]), "; " + errs if errs else "")))
    d = s["delay_s"]
    c = s["creates"]
    out += [
        ("requests per accepted put", fnum(put["calls"] / put["accepted"], "%.2f")
         if put["accepted"] else "-"),
        ("write to acceptance p50 / p99 / max (s)",
         "%s / %s / %s" % (fnum(d["p50"], "%.2f"), fnum(d["p99"], "%.2f"), fnum(d["max"], "%.2f"))),
        ("accepted/offered lowest, Jain's index",
         "%s, %.3f" % (fnum(s["fairness"]["lowest_share"], "%.3f"), s["fairness"]["jain"])),
        ("CreateLogGroup calls (most by one agent)",
         "%d (%d)" % (c["CreateLogGroup"], c["CreateLogGroup_max_per_agent"])),
        ("CreateLogStream calls (most by one agent)",
         "%d (%d)" % (c["CreateLogStream"], c["CreateLogStream_max_per_agent"])),
        ("streams, last one at (s)", "%d, %s" % (c["streams"], fnum(c["last_stream_s"], "%.1f"))),
        ("events per accepted put mean (p10/p50/p90)",
         "%s (%s/%s/%s)" % (fnum(s["events_per_put"]["mean"]), fnum(s["events_per_put"]["p10"]),
                            fnum(s["events_per_put"]["p50"]), fnum(s["events_per_put"]["p90"]))),
        ("accepted puts/s per agent, loud / quiet",
         "%s / %s" % (fnum(s["accepted_puts_per_agent_s"]["loud"], "%.2f"),
                      fnum(s["accepted_puts_per_agent_s"]["quiet"], "%.2f"))),
        ("peak RSS per agent median / max (MiB)",
         "%s / %s" % (fnum(s["rss_kib"]["median"] and s["rss_kib"]["median"] / 1024, "%.1f"),
                      fnum(s["rss_kib"]["max"] and s["rss_kib"]["max"] / 1024, "%.1f"))),
        ("batch-limit violations", "%d" % s["violations"]),
        ("agents exited non-zero / killed", "%d / %d" % (s["agents_exit"]["nonzero"],
                                                        s["agents_exit"]["killed"])),
        ("run: writers done, all agents done (s)",
         "%s, %.1f" % (fnum(s["times"]["writers_done_at"], "%.1f"), s["times"]["ended_in"])),
        ("agents' CPU seconds in all", "%.1f" % s["times"]["agents_cpu_seconds"]),
        ("stand-in CPU share, loop lag max (ms)",
         "%s, %.0f" % (pct(s["standin"]["cpu_share"]), 1000 * s["standin"]["loop_lag_max_s"])),
    ]
    return out


def print_table(summaries, labels, out=sys.stdout):
    table = [r for r in zip(*[rows(s) for s in summaries])]
    width0 = max(len(r[0][0]) for r in table)
    widths = [max(len(labels[j]), max(len(r[j][1]) for r in table)) for j in range(len(summaries))]
    print("%-*s | %s" % (width0, "", " | ".join("%-*s" % (widths[j], labels[j])
                                               for j in range(len(labels)))), file=out)
    print("-" * (width0 + sum(widths) + 3 * len(widths)), file=out)
    for r in table:
        print("%-*s | %s" % (width0, r[0][0], " | ".join("%-*s" % (widths[j], r[j][1])
                                                       for j in range(len(r)))), file=out)


def label_of(binary):
    """The binary's path, shortened, and the start of its SHA-256: two runs of
    one build carry one label."""
    import hashlib
    h = hashlib.sha256()
    with open(binary, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    name = os.path.relpath(binary, REPO) if binary.startswith(REPO + os.sep) else binary
    return "%s [%s]" % (name, h.hexdigest()[:8])


# --- the stand-in's own capacity ---

def _probe_client(port, kind, seconds, body, headers, out):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port)
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.request("POST", "/", body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        n += 1
    out.put(n)


def measure_standin(args, log=print):
    """Requests/s the stand-in answers, one kind at a time, from --probe-clients
    keep-alive clients: puts over the quota (throttled), small accepted puts
    (10 events) and full ones (1 MiB), and events/s in those."""
    import multiprocessing as mp
    agent_cpus = parse_cpus(args.agent_cpus)
    standin_cpus = parse_cpus(args.standin_cpus)
    if agent_cpus:
        os.sched_setaffinity(0, agent_cpus)
    work = tempfile.mkdtemp(prefix="qla-fleet-probe-")
    results = {}
    now_us = int(time.time() * 1e6)
    line = lambda a, i: ("F%05d %010d %016d " % (a, i, now_us)).ljust(args.line_bytes - 1, "x")
    for kind, put_rate, events in (("throttled put (100 events)", 0.001, 100),
                                   ("accepted put, 10 events", 0, 10),
                                   ("accepted put, 1 MiB (%d events)" % (1_040_000 // (args.line_bytes + 90)),
                                    0, 1_040_000 // (args.line_bytes + 90))):
        ready = os.path.join(work, "port-%d" % len(results))
        proc = subprocess.Popen(
            [sys.executable, ACCOUNT, "--put-rate", str(put_rate), "--stream-rate", "0", "--group", GROUP,
             "--ready-file", ready],
            preexec_fn=(lambda: os.sched_setaffinity(0, standin_cpus)) if standin_cpus else None)
        while not os.path.exists(ready):
            time.sleep(0.02)
        with open(ready) as f:
            port = int(f.read())
        ts = int(time.time() * 1000)
        # An envelope-sized message, as the agent sends it.
        def body_for(agent):
            ev = [{"timestamp": ts, "message": json.dumps({"message": line(agent, i), "level": "info",
                                                            "image": "svc:1.0"})}
                  for i in range(events)]
            return json.dumps({"logGroupName": GROUP, "logStreamName": "svc/pod-%05d" % agent,
                               "logEvents": ev}).encode()
        streams = []
        for a in range(args.probe_clients):
            streams.append(a)
            urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/" % port, method="POST",
                data=json.dumps({"logGroupName": GROUP, "logStreamName": "svc/pod-%05d" % a}).encode(),
                headers={"X-Amz-Target": "Logs_20140328.CreateLogStream",
                         "Content-Type": "application/x-amz-json-1.1"}))
        q = mp.Queue()
        procs = [mp.Process(target=_probe_client, args=(
            port, kind, args.probe_seconds, body_for(a),
            {"X-Amz-Target": "Logs_20140328.PutLogEvents", "Content-Type": "application/x-amz-json-1.1",
             "Authorization": "AWS4-HMAC-SHA256 Credential=fleet%05d/x" % a}, q))
            for a in range(args.probe_clients)]
        for p in procs:
            p.start()
        n = sum(q.get() for _ in procs)
        for p in procs:
            p.join()
        control(port, "quit")
        proc.wait(30)
        rate = n / args.probe_seconds
        results[kind] = {"requests_per_s": rate, "events_per_s": rate * events}
        log("stand-in capacity, %-34s %8.0f requests/s %10.0f events/s"
            % (kind + ":", rate, rate * events))
    shutil.rmtree(work, ignore_errors=True)
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "release", "quarlen-logs-agent"),
                    help="the agent (default: build/release's)")
    ap.add_argument("--baseline", default="", help="a second agent run in the same scenario, shown beside")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of each binary, interleaved (binary, baseline, binary, ...); the "
                         "table shows each run")
    ap.add_argument("--agents", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--total-rate", type=float, default=60000, help="lines/s of the whole fleet")
    ap.add_argument("--line-bytes", type=int, default=100)
    ap.add_argument("--put-rate", type=float, default=100, help="PutLogEvents quota, requests/s")
    ap.add_argument("--stream-rate", type=float, default=5, help="CreateLogStream quota, requests/s")
    ap.add_argument("--group-rate", type=float, default=1, help="CreateLogGroup quota, requests/s")
    ap.add_argument("--no-group", action="store_true", help="the group does not exist at start")
    ap.add_argument("--reply-delay-ms", dest="reply_delay", type=float, default=0,
                    help="milliseconds each reply of the stand-in waits, as the service's latency")
    ap.add_argument("--stop-timeout", type=int, default=25,
                    help="QUARLEN_STOP_TIMEOUT_SECONDS of each agent (0: left unset)")
    ap.add_argument("--agent-env", action="append", default=[], metavar="NAME=VALUE",
                    help="a setting for every agent (repeatable)")
    ap.add_argument("--agent-cpus", default="", help="cores for the agents and writers, e.g. 0-7")
    ap.add_argument("--standin-cpus", default="", help="cores for the stand-in, e.g. 14")
    ap.add_argument("--writer", default=os.path.join(REPO, "build", "fleet", "fleet_writer"),
                    help="the writer program (built from bench/fleet_writer.c when missing)")
    ap.add_argument("--json", default="", help="write the summaries to FILE as JSON")
    ap.add_argument("--check", action="store_true", help="exit 1 unless every check passed")
    ap.add_argument("--goals", action="store_true",
                    help="check the throttled fleet's goals too: at most 10 %% of puts throttled, "
                         "p99 at most 30 s, every stream within 15 s of the create quota's floor "
                         "(agents / CreateLogStream quota)")
    ap.add_argument("--keep-dir", action="store_true", help="keep the agents' stderr files")
    ap.add_argument("--rss-interval", type=float, default=0.5,
                    help="seconds between readings of each agent's peak RSS")
    ap.add_argument("--measure-standin", action="store_true",
                    help="only measure the stand-in's capacity (requests/s) and exit")
    ap.add_argument("--probe-clients", type=int, default=16)
    ap.add_argument("--probe-seconds", type=float, default=5)
    args = ap.parse_args(argv)
    if args.measure_standin:
        r = measure_standin(args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"standin_capacity": r}, f, indent=1)
        return 0

    binaries = [args.binary] + ([args.baseline] if args.baseline else [])
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit("fleet: no agent at %s (make build, or --binary)" % b)
    summaries, labels = [], []
    for r in range(args.rounds):
        for b in binaries:
            s = run(b, args)
            s["round"] = r + 1
            summaries.append(s)
            labels.append(label_of(b) + ("" if args.rounds == 1 else " #%d" % (r + 1)))
            print_table([s], [labels[-1]])
            print()
    if len(summaries) > 1:
        print_table(summaries, labels)
        print()
    failed = []
    for s, lab in zip(summaries, labels):
        for name, ok, detail in checks(s) + (goals(s) if args.goals else []):
            print("%s  %-42s %s%s" % ("ok  " if ok else "FAIL", name, detail,
                                     "" if len(summaries) == 1 else "  [%s]" % lab))
            if not ok:
                failed.append(name)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": [dict(s, label=lab) for s, lab in zip(summaries, labels)]}, f, indent=1)
    if args.check and failed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
