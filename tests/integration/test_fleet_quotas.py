"""A small fleet in one account's quotas (bench/fleet.py): 30 agents, each
with its own stream in one group that exists, fed Zipf-spread lines (3,000
a second in all, the loudest 751) for 20 s, against a stand-in whose whole
account may send 10 PutLogEvents, 5 CreateLogStream and 1 CreateLogGroup a
second (token buckets, burst = rate). 30 agents that each sent once a second
would ask for 3 times the put quota: the fleet is throttled throughout.

Whatever the throttling, the fleet must deliver every line once, write none
to stderr and dump none (each agent drains within its stop timeout of 20 s:
the quota carries some 200 full batches in that time, against the fleet's
30 streams), keep the batch limits, call CreateLogGroup never (the group
exists) and create every stream. Each check is its own subtest, named, with
what it found.

The figures do not depend on the machine's speed: the load is a small
fraction of what one core carries, what each agent holds stays far below
its memory bound, and the quotas, not the cores, set the pace. About 25 to
45 s.

Run: python3 test_fleet_quotas.py <path to quarlen-logs-agent>
"""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
sys.path.insert(0, HERE)
import fleet  # noqa: E402
import standin  # noqa: E402

BINARY = None


class FleetInQuotas(unittest.TestCase):
    def test_throttled_fleet_loses_nothing_and_creates_only_streams(self):
        work = tempfile.mkdtemp(prefix="qla-fleet-test-")
        self.addCleanup(shutil.rmtree, work, True)
        args = argparse.Namespace(
            agents=30, seconds=20, total_rate=3000, line_bytes=100, put_rate=10, stream_rate=5,
            group_rate=1, no_group=False, stop_timeout=20, agent_env=[], agent_cpus="",
            standin_cpus="", writer=os.path.join(work, "fleet_writer"), keep_dir=False,
            rss_interval=0.5)
        s = fleet.run(BINARY, args, log=lambda text: print(text, file=sys.stderr))
        fleet.print_table([s], [os.path.basename(BINARY)], out=sys.stderr)
        for name, ok, detail in fleet.checks(s):
            with self.subTest(check=name):
                self.assertTrue(ok, "%s: %s" % (name, detail))


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
