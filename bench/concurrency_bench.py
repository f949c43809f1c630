#!/usr/bin/env python3
"""The rate one agent sustains against an endpoint that is slow rather than
failing: every PutLogEvents reply takes --delay seconds (2 by default). For
each QUARLEN_MAX_CONCURRENT_UPLOADS given, feeds 100-byte lines at --rate
lines/s for --seconds and reports the lines the endpoint received per second
from the start until the agent had delivered everything and exited, and
how many went to stderr because the agent could not keep up.

Run: python3 bench/concurrency_bench.py [--uploads 1,4,8] BINARY
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "integration"))
from standin import AgentEnv, PromptEndpoint  # noqa: E402


def run(binary, uploads, rate, seconds, delay, batches):
    ep = PromptEndpoint(delay=delay)
    env = AgentEnv(ep.url, ca_bundle=ep.cert, QUARLEN_MAX_CONCURRENT_UPLOADS=str(uploads),
                   QUARLEN_MAX_BATCHES_PER_SECOND=str(batches))
    try:
        proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env.env)
        err = []
        t = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
        t.start()
        line = b"x" * 99 + b"\n"
        step = rate // 100
        begin = time.monotonic()
        sent = 0
        while sent < rate * seconds:
            due = int((time.monotonic() - begin) * rate) + step
            if due > sent:
                proc.stdin.write(line * (due - sent))
                proc.stdin.flush()
                sent = due
            time.sleep(0.01)
        proc.stdin.close()
        proc.wait(timeout=600)
        fed = time.monotonic() - begin  # until everything was delivered
        t.join(60)
    finally:
        stats = ep.finish()
        env.close()
    text = b"".join(err).decode("utf-8", "replace")
    overflow = sum(int(m) for m in __import__("re").findall(r"stream caught up: (\d+) lines", text))
    return sent, stats["events"], overflow, fed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--uploads", default="1,4,8")
    ap.add_argument("--rate", type=int, default=40000)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--delay", type=float, default=2.0)
    ap.add_argument("--batches", type=int, default=5)
    args = ap.parse_args()
    print("delay %.1f s, fed %d lines/s for %d s, %d batches/s at most"
          % (args.delay, args.rate, args.seconds, args.batches))
    print("%8s %12s %12s %14s" % ("uploads", "received", "to stderr", "received/s"))
    for n in (int(x) for x in args.uploads.split(",")):
        sent, received, overflow, fed = run(args.binary, n, args.rate, args.seconds, args.delay,
                                            args.batches)
        print("%8d %12d %12d %14.0f" % (n, received, overflow, received / fed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
