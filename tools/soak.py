#!/usr/bin/env python3
"""A long run of the agent under load, faults and expiring credentials.

Feeds numbered lines at --rate lines/s for --seconds through the agent in
its standard setup (regional endpoint, credentials from the environment it
runs in), all on loopback:
  - the regional endpoint https://logs.us-east-1.amazonaws.com is reached
    through HTTPS_PROXY: a CONNECT proxy here that accepts only that host,
    answers TLS itself with a throw-away certificate (AWS_CA_BUNDLE) and
    hands the plain requests to the CloudWatch Logs stand-in. It never
    dials anything but the stand-in's loopback port;
  - credentials come from the container credentials mock
    (AWS_CONTAINER_CREDENTIALS_FULL_URI at http://127.0.0.1, with an
    authorization token, as for EKS Pod Identity), or with
    --credentials imds from the instance metadata mock. Each document
    states an expiration --renew-every + 300 seconds ahead, so the agent
    (renewing 5 minutes early) fetches new ones every --renew-every seconds
    (15 minutes by default);
  - the stand-in answers with the fault mix of the integration soak test,
    one fault every --fault-every seconds, round after round. It counts the
    numbered lines it accepts instead of keeping them, so memory stays flat
    for hours;
  - the stand-in and the container credentials mock close a connection on
    which no request begins for --idle-close seconds, as load balancers do.
    Every
    --pause-every seconds the input pauses, for --idle-close seconds plus
    one of +2, -1, +0.5, 0, +1, -0.5 in turn: most pauses see the kept-alive
    connection closed, some end as it closes, a few keep it (unless the
    agent still works off a backlog then). The number of connections closed
    is reported; a run without any says so in a note.

Checks, printed with the figures (S: the run's length in seconds):
  - every line is accounted for exactly once: accepted by the stand-in, in a
    "batch failed: " dump, or written to stderr in readable form (queue
    full), and the episodes' "stream caught up: N" counts add up to the
    latter;
  - the agent never stops reading: no "copy err"; it exits with status 0;
  - threads: the count in /proc/PID/task at every sample (one a second)
    after the first upload was accepted equals the count at the first of
    them;
  - descriptors: no count of /proc/PID/fd after the first upload is above
    the count at the first sample after it. A count that differs is read
    again for up to half a second and the count it settles at is the one
    compared: a connection being replaced is not a leak. A count below (a
    connection closed while a retry waits for its turn) is shown, not
    failed;
  - memory: the peak RSS of the last window is at most 5 % above the peak of
    the reference window. For S >= 1800 the reference window is minutes
    10-20 (seconds 600-1200) and the last window the last 10 minutes
    (S-600 to S); for shorter runs they are the middle third (S/3 to 2S/3)
    and the last third (2S/3 to S), or, when a third is shorter than one
    round of the fault mix (--fault-every times its length, 75 s) and two
    rounds fit, the last round's length before S and the one before that
    (S-150 to S-75 and S-75 to S), so that each window meets every fault
    of the mix. The first minutes are left out: the allocator's working set
    grows while the first rounds of faults raise their backlogs, and that
    is not a leak. Peaks are exact: each sample
    reads VmHWM and resets it (/proc/PID/clear_refs), or, where that
    cannot be reset, VmRSS at the sample;
  - credentials were fetched 1 + S/renewal times (rounded down; one more or
    one less when S falls within 15 s of a renewal).
Exit status 0 when all hold.

At the end a table shows each minute (1 is the first): the peak RSS in MiB,
the range of threads and of (settled) descriptors, the lines per second the
stand-in accepted for the first time, and the agent's CPU use (utime + stime
from /proc/PID/stat over the minute's length); --csv PATH writes it as CSV
too.

Run: python3 tools/soak.py [--seconds N] [--rate N] [--csv PATH] BINARY
"""

import argparse
import csv
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(TOOLS)
IMDS_MOCK = os.path.join(REPO, "tests", "aws", "imds_mock.py")
CONTAINER_MOCK = os.path.join(REPO, "tests", "aws", "container_creds_mock.py")
REGION = "us-east-1"
HOST = "logs.%s.amazonaws.com" % REGION
NUMBER = re.compile(rb"soak (\d{10}) ")
CAUGHT_UP = re.compile(rb"stream caught up: (\d+) lines went to stderr")
# The agent renews credentials this long before their stated expiration.
RENEWAL_MARGIN = 300
# Added in turn to --idle-close for the length of each pause of the input.
PAUSE_OFFSETS = (2.0, -1.0, 0.5, 0.0, 1.0, -0.5)
CONTAINER_TOKEN = "soak-pod-identity-token"

# The integration soak test's fault mix, one entry per upload request: one
# list, so that the long run and the test meet the same faults.
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
from test_soak import FAULTS  # noqa: E402
from standin import Sampler  # noqa: E402


# --- the counting stand-in (a child process) ---

class CountingEvents:
    """Stands in for a stream's event list: counts each numbered line, and
    per second of wall-clock time the lines seen for the first time."""

    def __init__(self, counts, firsts):
        self.counts = counts
        self.firsts = firsts
        self.n = 0
        self.first = self.last = None

    def append(self, e):
        second = int(time.time())
        for m in NUMBER.finditer(e["message"].encode("utf-8", "replace")):
            i = int(m.group(1))
            if i >= len(self.counts):
                self.counts.extend(bytes(i + 1 - len(self.counts) + (1 << 20)))
            if self.counts[i] == 0:
                self.firsts[second] = self.firsts.get(second, 0) + 1
            self.counts[i] = min(255, self.counts[i] + 1)
        self.n += 1
        self.first = self.first or e
        self.last = e

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if isinstance(i, slice):
            return []  # events are not kept
        return self.first if i == 0 else self.last


def run_counting_standin(counts_file, argv):
    sys.path.insert(0, TOOLS)
    import cwlogs_standin  # noqa: E402

    counts = bytearray()
    firsts = {}  # wall-clock second -> lines accepted for the first time
    init = cwlogs_standin.Stream.__init__

    def counting_init(self, name):
        init(self, name)
        self.events = CountingEvents(counts, firsts)

    cwlogs_standin.Stream.__init__ = counting_init
    status = cwlogs_standin.main(argv)
    with open(counts_file, "wb") as f:
        f.write(counts)
    with open(counts_file + ".firsts", "w") as f:
        json.dump(firsts, f)
    return status


# --- the CONNECT proxy that answers TLS for the regional host (a child) ---

def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_proxy_connection(conn, ctx, upstream_port):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        request = head.split(b"\r\n", 1)[0].split()
        if len(request) != 3 or request[0] != b"CONNECT" or request[1] != b"%s:443" % HOST.encode():
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = ctx.wrap_socket(conn, server_side=True)
        up = socket.create_connection(("127.0.0.1", upstream_port))
        t = threading.Thread(target=pump, args=(up, tls), daemon=True)
        t.start()
        pump(tls, up)
        t.join()
        up.close()
        tls.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def run_proxy(cert, key, upstream_port, port_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve_proxy_connection, args=(conn, ctx, upstream_port),
                         daemon=True).start()


# --- the soak itself ---

def wait_for_file(path, proc, what):
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(what + " did not start")
        time.sleep(0.05)
    with open(path) as f:
        return f.read().strip()


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=" + HOST, "-addext", "subjectAltName=DNS:" + HOST,
         "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def agent_env(home, proxy_port, cert, credentials):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("AWS_", "QUARLEN_")) and k.lower() not in
           ("https_proxy", "http_proxy", "no_proxy", "all_proxy")}
    env.update({
        "HOME": home,
        "AWS_REGION": REGION,
        "HTTPS_PROXY": "http://127.0.0.1:%d" % proxy_port,
        "NO_PROXY": "127.0.0.1,localhost",
        "AWS_CA_BUNDLE": cert,
        "QUARLEN_ENV": "soak",
        "QUARLEN_IMAGE_COORDINATES": "soak:1",
    })
    env.update(credentials)
    return env


def start_credentials(args, work):
    """Starts the credentials mock the agent is pointed at; returns (process,
    the agent's credential variables, log path, predicate for a fetch's
    log line)."""
    log = os.path.join(work, "credentials.log")
    stated = str(args.renew_every + RENEWAL_MARGIN)
    if args.credentials == "imds":
        proc = subprocess.Popen([sys.executable, IMDS_MOCK, "--log", log, "--roles", "soak-role\n",
                                 "--expires-in", stated],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        port = int(proc.stdout.readline())
        return (proc, {"AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:%d" % port}, log,
                lambda line: line.startswith("GET") and "soak-role" in line)
    cmd = [sys.executable, CONTAINER_MOCK, "--log", log, "--expires-in", stated,
           "--require-auth", CONTAINER_TOKEN]
    if args.idle_close > 0:
        cmd += ["--idle-timeout", str(args.idle_close)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    port = int(proc.stdout.readline())
    return (proc, {
        "AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://127.0.0.1:%d/v1/credentials" % port,
        "AWS_CONTAINER_AUTHORIZATION_TOKEN": CONTAINER_TOKEN,
        # The instance role is never asked for; were it, only loopback.
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
    }, log, lambda line: line.startswith("GET ") and "auth=" + CONTAINER_TOKEN in line)


def account(stderr_path, counts, written):
    """Per-number totals over stand-in, dumps and lines to stderr; the dump and
    stderr counts."""
    found = bytearray(written)
    for i in range(min(written, len(counts))):
        found[i] = counts[i]
    dumped = to_stderr = batches = 0
    with open(stderr_path, "rb") as f:
        for line in f:
            if b"batch failed: " in line or line.startswith(b'[{"Message":'):
                batches += b"batch failed: " in line
                kind = "dump"
            elif line.startswith(b'  Message: "'):
                kind = "stderr"
            else:
                continue
            for m in NUMBER.finditer(line):
                i = int(m.group(1))
                if i < written:
                    found[i] = min(255, found[i] + 1)
                if kind == "dump":
                    dumped += 1
                else:
                    to_stderr += 1
    return found, dumped, to_stderr, batches


def rss_windows(seconds, round_seconds):
    """(reference window, last window), each (from, to) in seconds."""
    if seconds >= 1800:
        return (600.0, 1200.0), (seconds - 600.0, float(seconds))
    # A third, or one round of faults if that is longer and two fit: each
    # window then meets every fault of the mix.
    length = seconds / 3.0
    if length < round_seconds <= seconds / 2.0:
        length = round_seconds
    return (seconds - 2.0 * length, seconds - length), (seconds - length, float(seconds))


def window_peak(samples, window):
    lo, hi = window
    return max((s.rss for s in samples if lo < s.t <= hi), default=0)


def span(values):
    lo, hi = min(values), max(values)
    return str(lo) if lo == hi else "%d-%d" % (lo, hi)


def minute_rows(samples, firsts, start_wall, seconds):
    """One row per minute of the run (the last may be shorter): minute
    (1 is the first), peak RSS MiB, threads, descriptors, lines/s accepted
    for the first time, CPU %."""
    tick = os.sysconf("SC_CLK_TCK")
    rows = []
    for m in range((seconds + 59) // 60):
        lo, hi = 60 * m, min(60 * (m + 1), seconds)
        inside = [s for s in samples if lo < s.t <= hi or (m == 0 and s.t == 0)]
        if not inside:
            continue
        before = [s for s in samples if s.t <= lo] or inside[:1]
        a, b = before[-1], inside[-1]
        cpu = 100.0 * (b.cpu - a.cpu) / tick / (b.t - a.t) if b.t > a.t else 0.0
        lines = sum(n for sec, n in firsts.items() if lo <= sec - start_wall < hi)
        rows.append({"minute": m + 1,
                     "rss_mib": round(max(s.rss for s in inside) / 1024.0, 1),
                     "threads": span([s.threads for s in inside]),
                     "fds": span([s.fds for s in inside]),
                     "lines_per_s": round(lines / float(hi - lo)),
                     "cpu_percent": round(cpu, 1)})
    return rows


def print_table(rows):
    print("%6s %8s %8s %6s %8s %6s" % ("minute", "RSS MiB", "threads", "fds", "lines/s", "CPU %"))
    for r in rows:
        print("%6d %8.1f %8s %6s %8d %6.1f" % (r["minute"], r["rss_mib"], r["threads"], r["fds"],
                                                r["lines_per_s"], r["cpu_percent"]))


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]) if rows else ["minute"])
        w.writeheader()
        w.writerows(rows)


def soak(args):
    work = tempfile.mkdtemp(prefix="qla-soak-")
    procs = []
    try:
        cert, key = make_certificate(work)
        counts_file = os.path.join(work, "counts")
        ready = os.path.join(work, "standin.json")
        # Tokens checked, as in the integration soak test whose faults it
        # replays: the resend after a lost reply must not be stored twice.
        cmd = [sys.executable, __file__, "--counting-standin", counts_file, "--port", "0",
               "--ready-file", ready, "--quiet", "--no-verify-signatures", "--check-tokens"]
        if args.idle_close > 0:
            cmd += ["--idle-timeout", str(args.idle_close)]
        standin = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        procs.append(standin)
        standin_port = json.loads(wait_for_file(ready, standin, "the stand-in"))["port"]
        control = "http://127.0.0.1:%d/__control/" % standin_port

        proxy_port_file = os.path.join(work, "proxy.port")
        proxy = subprocess.Popen([sys.executable, __file__, "--proxy", cert, key,
                                  str(standin_port), proxy_port_file], stdin=subprocess.DEVNULL)
        procs.append(proxy)
        proxy_port = int(wait_for_file(proxy_port_file, proxy, "the proxy"))

        creds, creds_env, creds_log, is_fetch = start_credentials(args, work)
        procs.append(creds)

        def add_faults(faults):
            """Queues `faults` at the stand-in; returns how many are queued."""
            req = urllib.request.Request(control + "faults", data=json.dumps(faults).encode(),
                                         method="POST")
            return json.loads(urllib.request.urlopen(req, timeout=10).read())["faults_left"]

        def stats():
            with urllib.request.urlopen(control + "stats", timeout=30) as r:
                return json.loads(r.read())

        def uploaded():
            return any(r["op"] == "PutLogEvents" and r.get("status") == 200
                       for r in stats()["records"])

        faults_given = 0

        home = os.path.join(work, "home")
        os.mkdir(home)
        stderr_path = os.path.join(work, "agent.stderr")
        with open(stderr_path, "wb") as err:
            agent = subprocess.Popen([args.binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=err,
                                     env=agent_env(home, proxy_port, cert, creds_env))
        procs.append(agent)

        written = 0
        start = time.monotonic()
        start_wall = time.time()
        sampler = Sampler(agent.pid, start, args.sample_period, uploaded)
        sampler.start()
        next_fault = args.warm_up
        pausing = args.idle_close > 0 and args.pause_every > 0
        next_pause = args.pause_every if pausing else float("inf")
        pauses = []  # (from, seconds)
        paused = 0.0
        tick = 0.02
        pad = "x" * max(0, args.line_bytes - 17)
        broken = False
        while True:
            now = time.monotonic() - start
            if now >= args.seconds:
                break
            # One fault of the mix every few seconds, round after round, so
            # that the agent catches up in between (its queue holds 3.3 s of
            # input at 20,000 lines/s; a fault holds uploads up for at most
            # about 2 s).
            if now >= next_fault and args.fault_every > 0:
                next_fault = now + args.fault_every
                if add_faults([]) == 0:  # the last one was met
                    add_faults([FAULTS[faults_given % len(FAULTS)]])
                    faults_given += 1
            if now >= next_pause:
                length = args.idle_close + PAUSE_OFFSETS[len(pauses) % len(PAUSE_OFFSETS)]
                length = max(0.0, min(length, args.seconds - now))
                pauses.append((now, length))
                time.sleep(length)
                paused += length
                next_pause += args.pause_every
                continue
            n = max(0, int((now - paused + tick) * args.rate) - written)
            chunk = "".join("soak %010d %s\n" % (written + i, pad) for i in range(n))
            try:
                agent.stdin.write(chunk.encode())
                agent.stdin.flush()
            except (BrokenPipeError, OSError):
                broken = True
                break
            written += n
            time.sleep(max(0.0, start + paused + written / args.rate - time.monotonic()))
        sampler.finish()
        samples = sampler.samples
        if samples:  # the reading at the end of the run belongs to its last minute
            samples[-1].t = min(samples[-1].t, float(args.seconds))
        try:
            agent.stdin.close()
        except OSError:
            pass
        status = agent.wait(timeout=args.drain_timeout)
        standin_stats = stats()
        records = standin_stats["records"]
        stop(standin)
        with open(counts_file, "rb") as f:
            counts = f.read()
        with open(counts_file + ".firsts") as f:
            firsts = {int(k): v for k, v in json.load(f).items()}
        found, dumped, to_stderr, batches = account(stderr_path, counts, written)
        copy_err, episodes, counted = [], 0, 0
        with open(stderr_path, "rb") as f:
            for line in f:
                if b"copy err" in line:
                    copy_err.append(line)
                elif b"stream backed up: lines go to stderr" in line:
                    episodes += 1
                elif m := CAUGHT_UP.search(line):
                    counted += int(m.group(1))
        delivered = sum(1 for c in counts if c)
        missing = [i for i in range(written) if found[i] == 0]
        twice = [i for i in range(written) if found[i] > 1]
        with open(creds_log) as f:
            fetches = sum(1 for line in f if is_fetch(line))

        # Threads and descriptors after the first upload; memory over the
        # two windows; credential fetches against the renewals due.
        base = sampler.baseline
        later = [x for x in samples if x.after_upload]
        thread_off = [(x.t, x.threads) for x in later if x.threads != base.threads] if base else []
        fd_off = [(x.t, x.fds) for x in later if x.fds > base.fds] if base else []
        fd_below = sum(1 for x in later if x.fds < base.fds) if base else 0
        fd_moments = sum(1 for x in later if x.fds_seen != x.fds)
        ref_window, last_window = rss_windows(args.seconds, len(FAULTS) * args.fault_every)
        rss_ref = window_peak(samples, ref_window)
        rss_last = window_peak(samples, last_window)
        fetches_due = (1 + int(max(0, args.seconds - 15) // args.renew_every),
                       1 + int((args.seconds + 15) // args.renew_every))
        long_pauses = sum(1 for _, length in pauses if length > args.idle_close)
        checks = {
            "agent exit status 0": status == 0 and not broken,
            "no copy error": not copy_err,
            "every line once": not missing and not twice,
            "episodes count their lines": counted == to_stderr,
            "threads constant after upload": base is not None and not thread_off,
            "descriptors never above": base is not None and not fd_off,
            "RSS last window within 5 %": rss_ref > 0 and rss_last <= rss_ref * 1.05,
            "credentials renewed when due": fetches_due[0] <= fetches <= fetches_due[1],
        }

        rows = minute_rows(samples, firsts, start_wall, args.seconds)
        print_table(rows)
        if args.csv:
            write_csv(args.csv, rows)
        print("soak: %d s at %d lines/s: %d written, %d delivered, %d dumped (%d batches), "
              "%d to stderr (queue full, %d episodes); %d lost, %d more than once; "
              "%.1f rounds of faults; %d pauses of the input, %d idle connections closed by "
              "the stand-in; credentials (%s) fetched %d times (%d..%d due)"
              % (args.seconds, args.rate, written, delivered, dumped, batches, to_stderr, episodes,
                 len(missing), len(twice), faults_given / len(FAULTS), len(pauses),
                 standin_stats.get("idle_closed", 0), args.credentials, fetches, *fetches_due))
        print("RSS KiB (%s): peak %d in %g..%g s, %d in %g..%g s (%+.1f %%)"
              % ("VmHWM, reset at each sample" if sampler.hwm_reset else "VmRSS at each sample",
                 rss_ref, *ref_window, rss_last, *last_window,
                 100.0 * (rss_last - rss_ref) / max(1, rss_ref)))
        if long_pauses and not standin_stats.get("idle_closed", 0):
            print("note: no idle connection was closed: the agent never idled %g s" %
                  args.idle_close)
        round_seconds = len(FAULTS) * args.fault_every
        if last_window[1] - last_window[0] < round_seconds:
            print("note: the windows (%g s) are shorter than a round of faults (%g s): their "
                  "peaks can differ by the faults each holds" % (last_window[1] - last_window[0],
                                                                 round_seconds))
        if base is None:
            print("no sample after the first upload")
        else:
            print("after the first upload (from %g s): threads %d, other counts at %d of %d "
                  "samples%s; descriptors %d, settled above at %d samples%s, below at %d, "
                  "other for moments at %d" % (
                      base.t, base.threads, len(thread_off), len(later),
                      " (first: %s)" % thread_off[:5] if thread_off else "", base.fds,
                      len(fd_off), " (first: %s)" % fd_off[:5] if fd_off else "", fd_below,
                      fd_moments))
        if args.samples:
            with open(args.samples, "w") as f:
                json.dump({"samples": [x.as_dict() for x in samples], "written": written,
                           "delivered": delivered, "dumped": dumped, "to_stderr": to_stderr,
                           "episodes": episodes, "pauses": pauses}, f)
        if copy_err:
            print("the agent stopped reading: %s" % copy_err[0].decode("utf-8", "replace").rstrip())
        with open(stderr_path, "rb") as f:
            first_backed_up = next((line for line in f if b"stream backed up: " in line), None)
        if first_backed_up:
            print("the queue filled; first at %s" % first_backed_up[:19].decode())
            # The uploads of the seconds before, to show what held them up.
            when = time.mktime(time.strptime(first_backed_up[:19].decode(), "%Y/%m/%d %H:%M:%S"))
            for r in records:
                if when - 10 <= r["t"] <= when + 1:
                    print("  %8.3f %s %7d bytes %s" % (r["t"] - when, r["op"], r["bytes"],
                                                       r.get("fault", "")))
        if missing[:5] or twice[:5]:
            print("first lost: %s; first twice: %s" % (missing[:5], twice[:5]))
        if status != 0:
            with open(stderr_path, "rb") as f:
                print(f.read()[-3000:].decode("utf-8", "replace"))
        for name, ok in checks.items():
            print("%-32s %s" % (name, "ok" if ok else "FAILED"))
        return 0 if all(checks.values()) else 1
    finally:
        for p in reversed(procs):
            stop(p)
        if args.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--counting-standin":
        return run_counting_standin(argv[1], argv[2:])
    if argv and argv[0] == "--proxy":
        return run_proxy(argv[1], argv[2], int(argv[3]), argv[4])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("binary")
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--rate", type=int, default=20000, help="lines per second")
    p.add_argument("--line-bytes", type=int, default=24, help="bytes per line, line feed included")
    p.add_argument("--credentials", choices=("container", "imds"), default="container",
                   help="the container credentials endpoint (AWS_CONTAINER_CREDENTIALS_FULL_URI) "
                        "or the instance metadata service")
    p.add_argument("--renew-every", type=int, default=900,
                   help="seconds between credential renewals: each document states an "
                        "expiration this plus 300 seconds ahead")
    p.add_argument("--fault-every", type=float, default=5.0,
                   help="seconds between two faults of the mix (0: no faults)")
    p.add_argument("--warm-up", type=float, default=10.0, help="seconds before the first fault")
    p.add_argument("--idle-close", type=float, default=4.0,
                   help="the stand-in and the container credentials mock close a connection "
                        "idle this many seconds (0: never, and no pauses)")
    p.add_argument("--pause-every", type=float, default=120.0,
                   help="seconds between two pauses of the input (0: none)")
    p.add_argument("--sample-period", type=float, default=1.0)
    p.add_argument("--drain-timeout", type=float, default=900.0)
    p.add_argument("--samples", help="write every sample here as JSON")
    p.add_argument("--csv", help="write the table of minutes here as CSV")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    return soak(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
