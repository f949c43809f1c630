"""The agent against moto's CloudWatch Logs: the agent creates the group and
stream itself, and every line is read back with boto3, in order; a group it
creates gets the operator's retention, tags and KMS key, a group that exists
is left as it is.

Run: python3 test_moto.py <path to quarlen-logs-agent>
"""

import os
import sys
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


def read_all(client, group, stream):
    events, token = [], None
    while True:
        kw = {"logGroupName": group, "logStreamName": stream, "startFromHead": True}
        if token:
            kw["nextToken"] = token
        r = client.get_log_events(**kw)
        events += r["events"]
        if not r["events"] or r["nextForwardToken"] == token:
            return events
        token = r["nextForwardToken"]


@unittest.skipUnless(HAVE_MOTO, "moto and boto3 are needed")
class AgainstMoto(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.moto = Moto()

    @classmethod
    def tearDownClass(cls):
        cls.moto.stop()

    def run_agent(self, data, args=(), **kw):
        env = AgentEnv(self.moto.url, **kw)
        self.addCleanup(env.close)
        status, err = run_agent(BINARY, env, data, args)
        self.assertEqual(status, 0, err[-3000:])
        self.assertTrue(err.rstrip().endswith("Exiting..."), err[-3000:])
        return env, err

    def test_many_lines_in_several_batches_read_back_in_order(self):
        n = 25003  # three batches at least
        data = b"".join(b"moto line %06d \xc3\xa9 <&>\n" % i for i in range(n))
        env, err = self.run_agent(data, env_name="moto", image="svc:7.1")
        c = self.moto.client()
        self.assertIn(env.group, [g["logGroupName"] for g in c.describe_log_groups()["logGroups"]])
        self.assertEqual([s["logStreamName"] for s in c.describe_log_streams(logGroupName=env.group)["logStreams"]],
                         ["svc"])
        self.assertIn("group or stream not found, creating...", err)
        events = read_all(c, env.group, "svc")
        envs = standin.envelopes(events)
        self.assertEqual([e["message"] for e in envs], ["moto line %06d \u00e9 <&>" % i for i in range(n)])
        self.assertEqual({(e["image"], e["level"], e["instance"]) for e in envs},
                         {("svc:7.1", "INFO", standin.hostname())})
        self.assertNotIn("batch failed", err)

    def test_stdout_and_stderr_agents_into_one_stream(self):
        env, _ = self.run_agent(b"out 1\nout 2\n", env_name="both", image="duo")
        status, err = run_agent(BINARY, env, b"err 1\n", ["-stderr"])
        self.assertEqual(status, 0, err)
        envs = standin.envelopes(read_all(self.moto.client(), "quarlen/both", "duo"))
        self.assertEqual([(e["level"], e["message"]) for e in envs],
                         [("INFO", "out 1"), ("INFO", "out 2"), ("ERROR", "err 1")])

    # Retention, tags and the KMS key of a group the agent creates, as moto
    # keeps them; the log group class moto does not know (the stand-in
    # tests cover it).
    KMS_ARN = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"
    SETTINGS = {"QUARLEN_LOG_RETENTION_DAYS": "14", "QUARLEN_LOG_GROUP_TAGS": "team=shop, cost-center=42",
                "QUARLEN_LOG_GROUP_KMS_KEY_ID": KMS_ARN}

    def group_of(self, name):
        c = self.moto.client()
        groups = c.describe_log_groups(logGroupNamePrefix=name)["logGroups"]
        self.assertEqual([g["logGroupName"] for g in groups], [name])
        tags = c.list_tags_for_resource(resourceArn=groups[0]["logGroupArn"])["tags"]
        return groups[0], tags

    def test_created_group_keeps_retention_tags_and_key(self):
        env, err = self.run_agent(b"one\n", env_name="settings", image="svc", **self.SETTINGS)
        group, tags = self.group_of(env.group)
        self.assertEqual((group.get("retentionInDays"), group.get("kmsKeyId")), (14, self.KMS_ARN))
        self.assertEqual(tags, {"team": "shop", "cost-center": "42"})
        self.assertNotIn("aws error", err)
        envs = standin.envelopes(read_all(self.moto.client(), env.group, "svc"))
        self.assertEqual([e["message"] for e in envs], ["one"])

    def test_group_that_exists_is_never_changed(self):
        self.moto.client().create_log_group(logGroupName="quarlen/existing")
        env, err = self.run_agent(b"one\n", env_name="existing", image="svc", **self.SETTINGS)
        self.assertNotIn("create group err", err)
        group, tags = self.group_of(env.group)
        self.assertEqual((group.get("retentionInDays"), group.get("kmsKeyId"), tags), (None, None, {}))
        envs = standin.envelopes(read_all(self.moto.client(), env.group, "svc"))
        self.assertEqual([e["message"] for e in envs], ["one"])


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
