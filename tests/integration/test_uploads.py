"""A slow endpoint is not a failing one, and a burst has a memory bound,
through the binary.

- With QUARLEN_MAX_CONCURRENT_UPLOADS=8, an endpoint that takes 2 s per
  reply keeps up with 10,000 lines a second: nothing goes to standard
  error, and every line arrives once, with refusals mixed in too.
- With the endpoint down, a burst of 5,000,000 lines keeps the agent's
  memory under QUARLEN_MAX_BUFFER_MB plus 12 MiB, and every line is either
  dumped or written to standard error as a line the agent could not hold.

Run: python3 test_uploads.py <path to quarlen-logs-agent>
"""

import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import empty_root  # noqa: E402
from standin import AgentEnv, StandIn, agent_binary, failed_batches  # noqa: E402

BINARY = None
P = "PutLogEvents"
MiB = 1 << 20


def line(i):
    # 100 bytes with the line feed.
    return b"line %010d %s\n" % (i, b"y" * 83)


def delivered_numbers(standin, env):
    return [int(json.loads(e["message"])["message"].split()[1])
            for e in standin.events(env.group, env.stream)]


class Feeder:
    """Writes numbered lines into a pipe at a steady rate, in 10 ms steps."""

    def __init__(self, pipe, rate, seconds):
        self.pipe, self.rate, self.seconds = pipe, rate, seconds
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        begin = time.monotonic()
        total = int(self.rate * self.seconds)
        while self.sent < total:
            due = min(total, int((time.monotonic() - begin) * self.rate) + self.rate // 100)
            if due > self.sent:
                self.pipe.write(b"".join(line(i) for i in range(self.sent, due)))
                self.pipe.flush()
                self.sent = due
            time.sleep(0.01)
        self.pipe.close()


class Concurrent(unittest.TestCase):
    def run_slow_endpoint(self, faults, uploads, rate=10_000, seconds=8):
        with StandIn(faults=faults) as s:
            env = AgentEnv(s.url, QUARLEN_MAX_CONCURRENT_UPLOADS=str(uploads))
            try:
                proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env.env)
                err = []
                drain = threading.Thread(target=lambda: err.append(proc.stderr.read()),
                                         daemon=True)
                drain.start()
                feeder = Feeder(proc.stdin, rate, seconds)
                feeder.thread.join(seconds + 60)
                self.assertEqual(proc.wait(timeout=120), 0)
                drain.join(30)
                delivered = delivered_numbers(s, env)
            finally:
                env.close()
        return feeder.sent, b"".join(err).decode("utf-8", "replace"), delivered

    def test_eight_uploads_keep_up_with_a_two_second_endpoint(self):
        slow = [{"op": P, "delay": 2, "count": 10**9}]
        sent, err, delivered = self.run_slow_endpoint(slow, 8)
        self.assertNotIn("stream backed up", err)
        self.assertNotIn("batch failed", err)
        self.assertEqual(sorted(delivered), list(range(sent)))  # each line once

    def test_refusals_mixed_in_still_deliver_each_line_once_or_dump_it(self):
        mix = [{"op": P, "delay": 2},
               {"op": P, "status": 500, "type": "InternalFailure", "message": "oops",
                "count": 3},
               {"op": P, "type": "ThrottlingException", "message": "slow down", "count": 2},
               {"op": P, "type": "InvalidParameterException", "message": "bad batch"},
               {"op": P, "drop": True},
               {"op": P, "delay": 2, "count": 10**9}]
        sent, err, delivered = self.run_slow_endpoint(mix, 8)
        dumped = [int(e["message"].split()[1]) for e, _ in failed_batches(err)]
        self.assertGreater(len(dumped), 0)  # the invalid batch
        self.assertEqual(sorted(delivered + dumped), list(range(sent)))


class MemoryBound(unittest.TestCase):
    def test_a_burst_during_an_outage_stays_under_the_bound(self):
        # Memory is measured on the binary as shipped: a sanitizer's shadow
        # memory and quarantine would measure the sanitizer.
        programs = empty_root.static_programs(BINARY)
        if programs is None:
            self.skipTest("no statically linked build (run `make build`, set QLA_STATIC_AGENT)")
        binary = programs[0]
        n = 5_000_000
        bound_mb = 32
        down = [{"op": P, "status": 500, "type": "InternalFailure", "message": "down",
                 "count": 10**9}]
        readable = re.compile(rb'Message: "\{[^\n]*\\"message\\":\\"(\d+)\\"\}",\n')
        with StandIn(faults=down) as s:
            env = AgentEnv(s.url, QUARLEN_MAX_BUFFER_MB=str(bound_mb),
                           QUARLEN_STOP_TIMEOUT_SECONDS="3")
            try:
                seq = subprocess.Popen(["seq", str(n)], stdout=subprocess.PIPE)
                proc = subprocess.Popen([binary], stdin=seq.stdout, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env.env)
                seq.stdout.close()
                seen = bytearray(n + 1)
                dumps = []
                peak = [0]

                def watch():
                    while proc.poll() is None:
                        try:
                            with open("/proc/%d/status" % proc.pid) as f:
                                for row in f:
                                    if row.startswith("VmHWM:"):
                                        peak[0] = max(peak[0], int(row.split()[1]) * 1024)
                        except OSError:
                            return
                        time.sleep(0.05)

                watcher = threading.Thread(target=watch, daemon=True)
                watcher.start()
                tail = b""
                while True:
                    chunk = proc.stderr.read(1 << 20)
                    if not chunk:
                        break
                    data = tail + chunk
                    cut = data.rfind(b"\n}\n") + 3
                    if cut < 3:
                        tail = data
                        continue
                    head, tail = data[:cut], data[cut:]
                    for m in readable.finditer(head):
                        seen[int(m.group(1))] += 1
                    for row in head.split(b"\n"):
                        if row.startswith(b"batch failed: "):
                            dumps.append(row)
                data = tail
                for m in readable.finditer(data):
                    seen[int(m.group(1))] += 1
                dumps += [r for r in data.split(b"\n") if r.startswith(b"batch failed: ")]
                self.assertEqual(proc.wait(timeout=300), 0)
                watcher.join(5)
            finally:
                env.close()
        for row in dumps:
            for e in json.loads(row[len(b"batch failed: "):]):
                seen[int(json.loads(e["Message"])["message"])] += 1
        self.assertLess(peak[0], (bound_mb + 12) * MiB, "peak RSS %.1f MiB" % (peak[0] / MiB))
        self.assertEqual(seen[0], 0)
        missing = [i for i in range(1, n + 1) if seen[i] != 1][:10]
        self.assertEqual(missing, [], "lines not seen exactly once")


if __name__ == "__main__":
    BINARY = agent_binary()
    unittest.main()
