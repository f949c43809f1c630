"""Loss accounting and resources under a mix of faults, bounded well under a
minute.

A generator writes numbered lines at a steady rate through the agent while
the stand-in answers uploads with 500s, throttling, dropped connections,
slow replies, token errors, a lost reply and one invalid batch, and closes
the kept-alive connection while the input pauses for longer than its idle
limit. Afterwards every number must be found exactly once: at the stand-in,
in a "batch failed: " dump, or in the readable form of a line that found the
queue full and went to stderr.

Meanwhile the agent is read four times a second (the sampler of
tools/soak.py): from the first accepted upload on, its threads must stay at
their count then and its (settled) descriptors never exceed theirs, and the
peak RSS of the last
third of the run may exceed that of the middle third by 25 % at most (a
scaled-down form of the long run's memory check, loose enough for a busy
machine).

Run: python3 test_soak.py <path to quarlen-logs-agent>
"""

import collections
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, AgentProcess, Sampler, StandIn  # noqa: E402

BINARY = None
RATE = 1500  # lines per second
SECONDS = 18
# The stand-in closes a connection idle this long; the input pauses longer,
# once, from PAUSE_AT seconds on.
IDLE_LIMIT = 1.5
PAUSE_AT, PAUSE = 8.0, 5.0
P = "PutLogEvents"

# Taken one per upload request, in this order; {"op": P} lets one through.
# The throttling replies come last: after them the agent sends fewer,
# fuller batches, and the faults before them would not all be met.
FAULTS = [
    {"op": P},
    {"op": P, "status": 500, "type": "InternalFailure", "message": "soak 500", "count": 4},
    {"op": P, "drop": True},
    {"op": P, "delay": 1.5},
    {"op": P, "type": "InvalidSequenceTokenException"},
    {"op": P},
    {"op": P, "drop_after": True},
    {"op": P},  # the client's resend of that batch: "already accepted"
    {"op": P, "type": "InvalidParameterException", "message": "soak invalid batch"},
    {"op": P, "drop": True, "count": 4},
    {"op": P, "type": "DataAlreadyAcceptedException"},
    {"op": P, "delay": 0.7},
    {"op": P, "type": "ThrottlingException", "message": "soak slow down"},
    {"op": P, "status": 503, "body": ""},
    {"op": P, "status": 502, "body": "<html>bad gateway</html>"},
]

NUMBER = re.compile(r"^soak (\d{7}) ")


class Soak(unittest.TestCase):
    def test_every_line_accounted_for_once_and_resources_held(self):
        # Tokens checked: the lost reply's resend must be recognised, not stored twice.
        s = StandIn(tls=True, faults=FAULTS, check_tokens=True,
                    extra_args=["--idle-timeout", str(IDLE_LIMIT)])
        self.addCleanup(s.stop)
        env = AgentEnv(s.url, ca_bundle=s.cert, env_name="soak", image="soak:1")
        self.addCleanup(env.close)
        agent = AgentProcess(BINARY, env)
        self.addCleanup(agent.kill)

        written = 0
        start = time.monotonic()
        sampler = Sampler(agent.proc.pid, start, 0.25,
                          lambda: any(r.get("status") == 200 for r in s.put_records()))
        sampler.start()
        self.addCleanup(sampler.halt.set)
        tick = 0.02
        per_tick = int(RATE * tick)
        paused = 0.0
        while time.monotonic() - start < SECONDS:
            if not paused and time.monotonic() - start >= PAUSE_AT:
                time.sleep(PAUSE)
                paused = PAUSE
            chunk = "".join("soak %07d t=%.3f padding-%s\n" % (written + i, time.time(), "x" * (i % 40))
                            for i in range(per_tick))
            if not agent.write(chunk.encode()):
                break
            written += per_tick
            time.sleep(max(0.0, start + paused + (written / RATE) - time.monotonic()))
        sampler.finish()
        status, err = agent.finish(timeout=240)
        self.assertEqual(status, 0, err[-3000:])
        self.assertTrue(err.rstrip().endswith("Exiting..."), err[-3000:])

        found = collections.Counter()
        where = {}
        sources = [
            ("stand-in", standin.envelopes(s.events(env.group, env.stream))),
            ("dump", [m for m, _ in standin.failed_batches(err)]),
            ("queue full", [m for m, _ in standin.readable_events(err)]),
        ]
        for name, envs in sources:
            for e in envs:
                m = NUMBER.match(e["message"])
                self.assertTrue(m, e)
                n = int(m.group(1))
                found[n] += 1
                where.setdefault(n, []).append(name)
        twice = {n: where[n] for n, c in found.items() if c > 1}
        self.assertEqual(twice, {}, "lines found more than once")
        # A full queue never stops the reading: every line written was taken.
        self.assertNotIn("copy err", err)
        missing = [n for n in range(written) if n not in found]
        self.assertEqual(missing[:20], [], "%d lines lost" % len(missing))
        self.assertEqual(max(found), written - 1)
        # Each episode's count is the lines it wrote out.
        counted = [int(n) for n in re.findall(r"stream caught up: (\d+) lines went to stderr", err)]
        self.assertEqual(sum(counted), len(sources[2][1]))
        self.assertEqual(len(counted), err.count("stream backed up: lines go to stderr"))

        # The faults were really met: one invalid batch was dumped, the rest delivered.
        self.assertEqual(s.stats()["faults_left"], 0)
        self.assertEqual(err.count("batch failed: "), 1, err[-3000:])
        self.assertIn("aws error InvalidParameterException soak invalid batch <nil>", err)
        self.assertIn("retrying...", err)
        self.assertIn("batch already added..", err)
        delivered = len(sources[0][1])
        self.assertGreater(delivered, written // 2)
        stats = s.stats()
        self.assertGreater(stats["idle_closed"], 0, "no idle connection was closed")
        print("\nsoak: %d lines written, %d delivered, %d dumped, %d to stderr; %d upload requests; "
              "%d idle connections closed"
              % (written, delivered, len(sources[1][1]), len(sources[2][1]), len(s.put_records()),
                 stats["idle_closed"]), file=sys.stderr)

        # Resources, from the first accepted upload on.
        base = sampler.baseline
        self.assertIsNotNone(base, "no sample after the first upload")
        later = [x for x in sampler.samples if x.after_upload]
        self.assertGreater(len(later), SECONDS * 2)
        # Each check on its own, so that one failing does not hide another.
        with self.subTest("descriptors"):
            # Fewer for a while is no fault: a connection closed while a
            # retry waits is opened again by the retry.
            self.assertEqual([(x.t, x.fds) for x in later if x.fds > base.fds], [],
                             "descriptors above the %d at %g s" % (base.fds, base.t))
        with self.subTest("threads"):
            self.assertEqual([(x.t, x.threads) for x in later if x.threads != base.threads], [],
                             "threads other than the %d at %g s" % (base.threads, base.t))
        with self.subTest("memory"):
            middle = max(x.rss for x in sampler.samples if SECONDS / 3 < x.t <= 2 * SECONDS / 3)
            last = max(x.rss for x in sampler.samples if x.t > 2 * SECONDS / 3)
            print("peak RSS KiB: middle third %d, last third %d" % (middle, last), file=sys.stderr)
            self.assertLessEqual(last, middle * 1.25, "peak RSS KiB: middle third %d, last %d"
                                 % (middle, last))


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
