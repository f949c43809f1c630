"""What the agent creates, and when, against moto's CloudWatch Logs, as
moto's own record of the requests it received shows them:

- a PutLogEvents that finds the stream missing in a group that exists
  leads to CreateLogStream alone; one that finds the group missing, to
  CreateLogGroup and then CreateLogStream;
- a stream per replica (a template with {env:NAME}, {hostname}, ...) is
  created as the agent starts, before its first PutLogEvents, which then
  finds it there; a template without such a placeholder creates nothing
  first;
Each case is one short agent run (a second or two); one moto for all.

Run: python3 test_creates.py <path to quarlen-logs-agent>
"""

import base64
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, Moto, run_agent  # noqa: E402

BINARY = None

try:
    import boto3  # noqa: F401
    import moto  # noqa: F401
    HAVE_MOTO = True
except ImportError:
    HAVE_MOTO = False

PUT, GROUP, STREAM = "PutLogEvents", "CreateLogGroup", "CreateLogStream"


@unittest.skipUnless(HAVE_MOTO, "moto and boto3 are needed")
class Creates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qla-creates-")
        cls.recording = os.path.join(cls.dir, "requests.jsonl")
        cls.moto = Moto(recording=cls.recording)

    @classmethod
    def tearDownClass(cls):
        cls.moto.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def requests(self):
        """(operation, body) of every request moto received so far."""
        out = []
        with open(self.recording) as f:
            for line in f:
                entry = json.loads(line)
                target = {k.lower(): v for k, v in entry["headers"].items()}.get("x-amz-target", "")
                body = entry.get("body") or ""
                if entry.get("body_encoded"):
                    body = base64.b64decode(body).decode("utf-8", "replace")
                out.append((target.rpartition(".")[2], body))
        return out

    def run_case(self, env_name, precreate_group=False, data=b"one\ntwo\n", **settings):
        """Runs the agent once; returns its stderr, the operations it sent
        (in order), and the messages its stream holds."""
        c = self.moto.client()
        group = "quarlen/" + env_name
        if precreate_group:
            c.create_log_group(logGroupName=group)
        env = AgentEnv(self.moto.url, env_name=env_name, image="svc:1", **settings)
        self.addCleanup(env.close)
        seen = len(self.requests())
        status, err = run_agent(BINARY, env, data, timeout=60)
        self.assertEqual(status, 0, err[-3000:])
        ops = [op for op, _ in self.requests()[seen:]]
        self.assertNotIn("batch failed", err)
        streams = c.describe_log_streams(logGroupName=group)["logStreams"]
        self.assertEqual(len(streams), 1, streams)
        events = c.get_log_events(logGroupName=group, logStreamName=streams[0]["logStreamName"],
                                  startFromHead=True)["events"]
        return err, ops, [json.loads(e["message"]) for e in events]

    def messages(self, envelopes):
        return [e["message"] for e in envelopes]

    def test_what_the_put_finds_missing_is_created(self):
        for name, pre, want in (
                ("stream alone", True, [PUT, STREAM, PUT]),
                ("group and stream", False, [PUT, GROUP, STREAM, PUT])):
            with self.subTest(name):
                err, ops, got = self.run_case("found-" + name.replace(" ", "-"), precreate_group=pre)
                self.assertEqual(ops, want, err)
                self.assertEqual(err.count("group or stream not found, creating...\n"), 1, err)
                self.assertNotIn(" err: ", err)
                self.assertEqual(self.messages(got), ["one", "two"])

    def test_a_stream_per_replica_is_created_before_the_first_put(self):
        for name, template, pre, want in (
                ("per replica, group there", "{app}/{env:REPLICA}", True, [STREAM, PUT]),
                ("per replica, group missing", "{app}/{hostname}", False, [STREAM, GROUP, STREAM, PUT]),
                ("shared name", "{app}-{env}", True, [PUT, STREAM, PUT])):
            with self.subTest(name):
                err, ops, got = self.run_case("start-" + name.replace(" ", "").replace(",", "-"),
                                              precreate_group=pre, QUARLEN_LOG_STREAM=template,
                                              REPLICA="r07")
                self.assertEqual(ops, want, err)
                self.assertNotIn(" err: ", err)
                # Created first, the stream is not found missing by any put.
                self.assertEqual("group or stream not found" in err, want[0] == PUT, err)
                self.assertEqual(self.messages(got), ["one", "two"])


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
