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

The account stand-in itself is checked first, with botocore as its
client: its replies to missing and existing resources, the batch limits
(each breach counted), and that a request over the quota is refused before
anything else and stores nothing.

Run: python3 test_fleet_quotas.py <path to quarlen-logs-agent>
"""

import argparse
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import botocore.config
import botocore.exceptions
import botocore.session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench"))
sys.path.insert(0, HERE)
import fleet  # noqa: E402
import standin  # noqa: E402

BINARY = None


class AccountStandIn(unittest.TestCase):
    """bench/fleet_account.py, spoken to by botocore."""

    def start(self, *flags):
        work = tempfile.mkdtemp(prefix="qla-account-")
        self.addCleanup(shutil.rmtree, work, True)
        ready = os.path.join(work, "port")
        proc = subprocess.Popen([sys.executable, fleet.ACCOUNT, "--ready-file", ready, *flags])
        self.addCleanup(standin.stop_process, proc)
        standin.await_start(proc, ready, "the account stand-in", 30, lambda: None)
        with open(ready) as f:
            port = int(f.read())
        session = botocore.session.get_session()
        client = session.create_client(
            "logs", region_name="us-east-1", endpoint_url="http://127.0.0.1:%d" % port,
            aws_access_key_id="fleet00007", aws_secret_access_key="x",
            config=botocore.config.Config(parameter_validation=False,
                                          retries={"total_max_attempts": 1}))
        dump = os.path.join(work, "dump")

        def counted():
            fleet.control(port, "dump", {"path": dump})
            with open(dump, "rb") as f:
                return pickle.load(f)
        return client, counted

    def error(self, call, **kw):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kw)
        return cm.exception.response["Error"]["Code"], cm.exception.response["Error"]["Message"]

    def test_replies_and_batch_limits(self):
        client, counted = self.start("--put-rate", "0", "--stream-rate", "0", "--group-rate", "0",
                                     "--group", "g")
        now = int(time.time() * 1000)
        line = "F00007 %010d %016d pad"
        ev = lambda i, ts=now, msg=None: {"timestamp": ts, "message": msg or line % (i, now * 1000)}
        put = lambda events, stream="s", group="g": client.put_log_events(
            logGroupName=group, logStreamName=stream, logEvents=events)
        self.assertEqual(self.error(put, events=[ev(0)]),
                         ("ResourceNotFoundException", "The specified log stream does not exist."))
        self.assertEqual(self.error(put, events=[ev(0)], group="h"),
                         ("ResourceNotFoundException", "The specified log group does not exist."))
        self.assertEqual(self.error(client.create_log_group, logGroupName="g"),
                         ("ResourceAlreadyExistsException", "The specified log group already exists"))
        client.create_log_stream(logGroupName="g", logStreamName="s")
        self.assertEqual(self.error(client.create_log_stream, logGroupName="g", logStreamName="s"),
                         ("ResourceAlreadyExistsException", "The specified log stream already exists"))
        put([ev(0), ev(1)])
        # Four events of 262,144 bytes each, overhead included: 1,048,576.
        full = [ev(0, msg="m" * (262_144 - 26)) for _ in range(4)]
        breaches = [
            ("empty batch", []),
            ("10,001 events", [ev(i, msg="m") for i in range(10_001)]),
            ("1,048,577 bytes or more", full + [ev(0, msg="m")]),
            ("out of time order", [ev(2, now), ev(3, now - 1)]),
            ("24 hours apart", [ev(2, now - 24 * 3600 * 1000), ev(3, now)]),
            ("an event of 262,145 bytes", [ev(2, msg="m" * (262_144 - 25))]),
            ("an empty message", [{"timestamp": now, "message": ""}]),
        ]
        for name, events in breaches:
            with self.subTest(breach=name):
                self.assertEqual(self.error(put, events=events)[0], "InvalidParameterException")
        # The largest batch the service takes is taken.
        put(full)
        c = counted()
        self.assertEqual(c["violation_count"], len(breaches))
        self.assertEqual(c["accepted"][7][:3], bytes([1, 1, 0]))
        self.assertEqual(c["stats"]["PutLogEvents"]["per_agent"], {7: 3 + len(breaches) + 1})

    def test_a_throttled_request_is_refused_first_and_stores_nothing(self):
        client, counted = self.start("--put-rate", "2", "--stream-rate", "1", "--group-rate", "1")
        # The bucket holds one second's worth: CreateLogGroup succeeds once,
        # the next at once is throttled, not told that the group exists.
        client.create_log_group(logGroupName="g")
        self.assertEqual(self.error(client.create_log_group, logGroupName="g"),
                         ("ThrottlingException", "Rate exceeded"))
        client.create_log_stream(logGroupName="g", logStreamName="s")
        now = int(time.time() * 1000)
        events = lambda i: [{"timestamp": now, "message": "F00007 %010d %016d x" % (i, now * 1000)}]
        client.put_log_events(logGroupName="g", logStreamName="s", logEvents=events(0))
        client.put_log_events(logGroupName="g", logStreamName="s", logEvents=events(1))
        self.assertEqual(self.error(client.put_log_events, logGroupName="g", logStreamName="s",
                                    logEvents=events(2))[0], "ThrottlingException")
        # Over the quota, a batch that breaks a limit is throttled, not judged.
        self.assertEqual(self.error(client.put_log_events, logGroupName="g", logStreamName="s",
                                    logEvents=[])[0], "ThrottlingException")
        c = counted()
        self.assertEqual(c["accepted"][7][:3], bytes([1, 1, 0]))
        self.assertEqual(c["violation_count"], 0)
        self.assertEqual({k: (v["accepted"], v["throttled"]) for k, v in c["stats"].items()},
                         {"CreateLogGroup": (1, 1), "CreateLogStream": (1, 0), "PutLogEvents": (2, 2)})


class FleetInQuotas(unittest.TestCase):
    def test_throttled_fleet_loses_nothing_and_creates_only_streams(self):
        work = tempfile.mkdtemp(prefix="qla-fleet-test-")
        self.addCleanup(shutil.rmtree, work, True)
        args = argparse.Namespace(
            agents=30, seconds=20, total_rate=3000, line_bytes=100, put_rate=10, stream_rate=5,
            group_rate=1, no_group=False, reply_delay=0, stop_timeout=20, agent_env=[], agent_cpus="",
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
