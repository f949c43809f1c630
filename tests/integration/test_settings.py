"""The operator's optional settings, through the built agent against the
local CloudWatch Logs stand-in: multi-line events (QUARLEN_MULTILINE_START),
the settings of a log group the agent creates, and the refusal of every
value the agent can tell is wrong.

Run: python3 test_settings.py <path to quarlen-logs-agent>
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, AgentProcess, StandIn, run_agent  # noqa: E402

BINARY = None

# The longest message, envelope included and as sent, that joining makes.
MAX_JOINED = 262118
KMS_ARN = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"


def escaped_len(text):
    """The size of `text` escaped as the agent escapes it (for the texts used here)."""
    return len(json.dumps(text, ensure_ascii=False)[1:-1].encode())


class Case(unittest.TestCase):
    def setUp(self):
        self.s = StandIn()
        self.addCleanup(self.s.stop)

    def env(self, **kw):
        e = AgentEnv(self.s.url, **kw)
        self.addCleanup(e.close)
        return e

    def precreate(self, env):
        self.s.api("create_log_group", {"logGroupName": env.group})
        self.s.api("create_log_stream", {"logGroupName": env.group, "logStreamName": env.stream})

    def feed(self, env, chunks, args=(), pause=0.0):
        """Writes the chunks, `pause` seconds apart (a float: that pause; a
        chunk may also be a number: a pause of its own), then ends the input."""
        a = AgentProcess(BINARY, env, args)
        self.addCleanup(a.kill)
        for i, c in enumerate(chunks):
            if isinstance(c, (int, float)):
                time.sleep(c)
                continue
            if i and pause:
                time.sleep(pause)
            a.write(c)
        status, err = a.finish()
        self.assertEqual(status, 0, err[-3000:])
        self.assertTrue(err.endswith("Exiting...\n"), err[-3000:])
        return err

    def envelopes(self, env):
        return standin.envelopes(self.s.events(env.group, env.stream))


JAVA_TRACE = (
    'Exception in thread "main" java.lang.IllegalStateException: boom\n'
    "\tat com.example.Shop.checkout(Shop.java:42)\n"
    "\tat com.example.Shop.main(Shop.java:12)\n"
    "Caused by: java.io.IOException: disk full\n"
    "\tat com.example.Store.save(Store.java:7)\n"
    "\t... 1 more\n")
JAVA_LOG = (
    "2025-12-15 10:04:05,123 ERROR [main] Shop - checkout failed\n"
    "java.lang.IllegalStateException: boom\n"
    "\tat com.example.Shop.checkout(Shop.java:42)\n"
    "Caused by: java.io.IOException: disk full\n"
    "\tat com.example.Store.save(Store.java:7)\n"
    "\t... 1 more\n"
    "2025-12-15 10:04:06,001 INFO [main] Shop - next order\n")
PY_TRACEBACK = (
    "Traceback (most recent call last):\n"
    '  File "/app/shop.py", line 9, in <module>\n'
    "    main()\n"
    '  File "/app/shop.py", line 6, in main\n'
    '    raise ValueError("bad order")\n'
    "ValueError: bad order\n")
PY_LOGGING = "ERROR:shop:checkout failed\n" + PY_TRACEBACK + "INFO:shop:next order\n"


class MultiLine(Case):
    """Each of the examples of docs/lines.md, and every way an event ends."""

    def test_events(self):
        cases = [
            # name, pattern, chunks (bytes, or a pause in seconds), args, messages
            ("Java trace: indented lines continue", r"^\S", [JAVA_TRACE.encode() + b"after\n"], [],
             [JAVA_TRACE.split("Caused")[0].rstrip("\n"),
              "Caused" + JAVA_TRACE.split("Caused")[1].rstrip("\n"), "after"]),
            ("Java log records start with a timestamp", r"^\d{4}-\d{2}-\d{2}", [JAVA_LOG.encode()], [],
             [JAVA_LOG.split("2025-12-15 10:04:06")[0].rstrip("\n"),
              "2025-12-15 10:04:06,001 INFO [main] Shop - next order"]),
            ("Python traceback: its last line starts at the margin", r"^\S", [PY_TRACEBACK.encode()], [],
             [PY_TRACEBACK.split("ValueError:")[0].rstrip("\n"), "ValueError: bad order"]),
            ("Python logging records keep their traceback", r"^(DEBUG|INFO|WARNING|ERROR|CRITICAL):",
             [PY_LOGGING.encode()], [],
             [("ERROR:shop:checkout failed\n" + PY_TRACEBACK).rstrip("\n"), "INFO:shop:next order"]),
            ("a pause of 2 s mid-trace gives two events", r"^\S",
             [b"boom\n\tat a\n", 2.0, b"\tat b\nnext\n"], [], ["boom\n\tat a", "\tat b", "next"]),
            ("a leading continuation line starts an event", r"^\S",
             [b"  orphan\n  more\nstart\n\n  cont\n"], [], ["  orphan\n  more", "start\n\n  cont"]),
            ("end of input mid-event, without a line feed", r"^\S",
             [b"first\nboom\n\tat a\n\tat b"], [], ["first", "boom\n\tat a\n\tat b"]),
            ("-stderr", r"^\S", [b"oops\n  at x\n"], ["-stderr"], ["oops\n  at x"]),
        ]
        for name, pattern, chunks, args, want in cases:
            with self.subTest(name):
                self.s.reset()
                env = self.env(QUARLEN_MULTILINE_START=pattern)
                self.precreate(env)
                err = self.feed(env, chunks, args)
                envs = self.envelopes(env)
                self.assertEqual([e["message"] for e in envs], want, err[-2000:])
                level = "ERROR" if "-stderr" in args else "INFO"
                self.assertEqual({e["level"] for e in envs}, {level})

    def test_timestamp_is_the_first_lines_and_the_debug_line_shows_the_event_once(self):
        env = self.env(QUARLEN_MULTILINE_START=r"^\S")
        self.precreate(env)
        a = AgentProcess(BINARY, env, ["-X"])
        self.addCleanup(a.kill)
        before = int(time.time() * 1000)
        a.write(b"boom\n")
        time.sleep(0.5)
        second = int(time.time() * 1000)
        a.write(b"\tat a\n")
        time.sleep(0.5)
        a.write(b"\tat b\n")
        status, err = a.finish()
        self.assertEqual(status, 0, err)
        events = self.s.events(env.group, env.stream)
        self.assertEqual([json.loads(e["message"])["message"] for e in events], ["boom\n\tat a\n\tat b"])
        self.assertTrue(before <= events[0]["timestamp"] < second, (before, events[0]["timestamp"], second))
        debug = [line for line in err.splitlines() if line.startswith("J: ")]
        self.assertEqual(debug, ["J: " + events[0]["message"]])
        self.assertIn(r'"message":"boom\n\tat a\n\tat b"}', debug[0])

    def test_size_cap(self):
        # Each continuation line escapes to 30,002 bytes ("\t" and 15,000
        # quotes): an event takes as many as fit within 262,118 bytes.
        lines = ["start"] + ["\t" + '"' * 15000 + str(i) for i in range(12)]
        env = self.env(QUARLEN_MULTILINE_START="^s")
        self.precreate(env)
        self.feed(env, ["".join(x + "\n" for x in lines).encode()])
        raw = [e["message"] for e in self.s.events(env.group, env.stream)]
        self.assertGreater(len(raw), 1)
        got = [json.loads(m)["message"].split("\n") for m in raw]
        self.assertEqual([x for event in got for x in event], lines)
        for i, m in enumerate(raw):
            size = len(m.encode())
            self.assertLessEqual(size, MAX_JOINED)
            if i + 1 < len(raw):  # the next event's first line did not fit
                self.assertGreater(size + 2 + escaped_len(got[i + 1][0]), MAX_JOINED)


def startup_error(test, env_vars, want):
    """Runs the agent with `env_vars`; it must stop at start-up with `want`."""
    env = AgentEnv(test.s.url, **env_vars)
    test.addCleanup(env.close)
    status, err = run_agent(BINARY, env, b"a line\n")
    test.assertEqual(status, 1, err)
    test.assertRegex(err, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n$")
    test.assertEqual(standin.logged_lines(err), [want])
    test.assertEqual(test.s.stats()["requests"], {})


class StartUpRefusals(Case):
    def test_each_variable(self):
        days = ("1, 3, 5, 7, 14, 30, 60, 90, 120, 150, 180, 365, 400, 545, 731, 1096, 1827, 2192, 2557, "
                "2922, 3288, 3653")
        chars = "characters other than letters, digits, spaces and _ . : / = + - @"
        not_arn = "is not a KMS key ARN (arn:<partition>:kms:<region>:<account>:key/<id>)"
        cases = [
            ("QUARLEN_MULTILINE_START", "(?=x)", "invalid perl operator: (?="),
            ("QUARLEN_MULTILINE_START", r"(a)\1", r"invalid escape sequence: \1"),
            ("QUARLEN_MULTILINE_START", "[z-a]", "invalid character class range: z-a"),
            ("QUARLEN_MAX_BATCHES_PER_SECOND", "51", '"51" is not a whole number from 1 to 50'),
            ("QUARLEN_MAX_BATCHES_PER_SECOND", "0", '"0" is not a whole number from 1 to 50'),
            ("QUARLEN_MAX_BATCHES_PER_SECOND", "ten", '"ten" is not a whole number from 1 to 50'),
            ("QUARLEN_TIMESTAMP_FROM_LINE", "on", '"on" is not auto or off'),
            ("QUARLEN_TIMESTAMP_ZONE", "Europe/Paris", '"Europe/Paris" is not utc or local'),
            ("QUARLEN_LEVEL_FROM_LINE", "AUTO", '"AUTO" is not auto or off'),
            ("QUARLEN_LOG_RETENTION_DAYS", "10", '"10" is not one of ' + days),
            ("QUARLEN_LOG_RETENTION_DAYS", "-7", '"-7" is not one of ' + days),
            ("QUARLEN_LOG_GROUP_CLASS", "GLACIER", '"GLACIER" is not STANDARD or INFREQUENT_ACCESS'),
            ("QUARLEN_LOG_GROUP_TAGS", "team", 'tag "team" has no "="'),
            ("QUARLEN_LOG_GROUP_TAGS", "team=a,", 'empty tag in "team=a,"'),
            ("QUARLEN_LOG_GROUP_TAGS", "aws:team=a", 'key "aws:team" starts with "aws:", which AWS keeps for itself'),
            ("QUARLEN_LOG_GROUP_TAGS", "team=a|b", 'value "a|b" has ' + chars),
            ("QUARLEN_LOG_GROUP_TAGS", "k" * 129 + "=v", 'key "%s" is longer than 128 characters' % ("k" * 129)),
            ("QUARLEN_LOG_GROUP_TAGS", ",".join("k%d=v" % i for i in range(51)), "more than 50 tags"),
            ("QUARLEN_LOG_GROUP_TAGS", "a=1,a=2", 'key "a" is given twice'),
            ("QUARLEN_LOG_GROUP_KMS_KEY_ID", "alias/logs", '"alias/logs" ' + not_arn),
            ("QUARLEN_LOG_GROUP_KMS_KEY_ID", KMS_ARN.replace(":key/", ":alias/"),
             '"%s" %s' % (KMS_ARN.replace(":key/", ":alias/"), not_arn)),
        ]
        for name, value, reason in cases:
            with self.subTest(name=name, value=value):
                self.s.reset()
                startup_error(self, {name: value}, "Invalid %s: %s" % (name, reason))

    def test_missing_variables_come_first(self):
        env = AgentEnv(self.s.url, QUARLEN_LOG_GROUP_CLASS="GLACIER")
        self.addCleanup(env.close)
        del env.env["QUARLEN_ENV"]
        status, err = run_agent(BINARY, env, b"")
        self.assertEqual((status, standin.logged_lines(err)), (1, ["Missing QUARLEN_ENV environment variable"]))

    def test_empty_values_are_unset(self):
        names = ["QUARLEN_MULTILINE_START", "QUARLEN_MAX_BATCHES_PER_SECOND", "QUARLEN_LOG_RETENTION_DAYS",
                 "QUARLEN_LOG_GROUP_CLASS", "QUARLEN_LOG_GROUP_TAGS", "QUARLEN_LOG_GROUP_KMS_KEY_ID"]
        env = self.env(**{n: "" for n in names})
        status, err = run_agent(BINARY, env, b"one\n  two\n")
        self.assertEqual(status, 0, err)
        self.assertEqual([e["message"] for e in self.envelopes(env)], ["one", "  two"])
        self.assertNotIn("PutRetentionPolicy", self.s.stats()["requests"])


class CreatedGroup(Case):
    """The settings apply to a group the agent creates, and to no other."""

    SETTINGS = {"QUARLEN_LOG_RETENTION_DAYS": "14", "QUARLEN_LOG_GROUP_CLASS": "INFREQUENT_ACCESS",
                "QUARLEN_LOG_GROUP_TAGS": "team=shop, cost-center=42", "QUARLEN_LOG_GROUP_KMS_KEY_ID": KMS_ARN}

    def group(self, env):
        groups = self.s.api("describe_log_groups", {"logGroupNamePrefix": env.group})["logGroups"]
        self.assertEqual([g["logGroupName"] for g in groups], [env.group])
        return groups[0], self.s.api("list_tags_log_group", {"logGroupName": env.group})["tags"]

    def test_created_group_has_every_setting(self):
        env = self.env(**self.SETTINGS)
        err = self.feed(env, [b"one\n", b"two\n"], pause=1.6)
        self.assertEqual([e["message"] for e in self.envelopes(env)], ["one", "two"])
        group, tags = self.group(env)
        self.assertEqual((group.get("retentionInDays"), group["logGroupClass"], group.get("kmsKeyId")),
                         (14, "INFREQUENT_ACCESS", KMS_ARN))
        self.assertEqual(tags, {"team": "shop", "cost-center": "42"})
        ops = [r["op"] for r in self.s.stats()["records"]]
        # The batch's resend does not wait for the retention policy.
        self.assertEqual(ops[:5], ["PutLogEvents", "CreateLogGroup", "CreateLogStream", "PutLogEvents",
                                   "PutRetentionPolicy"])
        self.assertEqual(ops.count("PutRetentionPolicy"), 1)
        self.assertNotIn("aws error", err)

    def test_existing_group_is_left_as_it_is(self):
        # The group is there (the other stream's agent was first): the
        # reply names the stream alone as missing, and only it is created.
        env = self.env(**self.SETTINGS)
        self.s.api("create_log_group", {"logGroupName": env.group})
        err = self.feed(env, [b"one\n"])
        self.assertEqual(self.s.stats()["requests"]["CreateLogGroup"], 1)  # the test's own
        self.assertNotIn("create group err", err)
        self.assertEqual([e["message"] for e in self.envelopes(env)], ["one"])
        group, tags = self.group(env)
        self.assertEqual((group.get("retentionInDays"), group["logGroupClass"], group.get("kmsKeyId"), tags),
                         (None, "STANDARD", None, {}))
        self.assertNotIn("PutRetentionPolicy", self.s.stats()["requests"])

    def test_refused_retention_policy_loses_no_line(self):
        denied = ("User: arn:aws:sts::123456789012:assumed-role/shop/x is not authorized to perform: "
                  "logs:PutRetentionPolicy")
        cases = [
            # name, fault, calls expected, text on stderr
            ("access denied: once", {"type": "AccessDeniedException", "message": denied, "count": 9}, 1,
             "aws error AccessDeniedException %s <nil>\n" % denied),
            ("unavailable every time: three calls, one per flush",
             {"status": 503, "type": "ServiceUnavailableException", "message": "down", "count": 9}, 3,
             "aws error ServiceUnavailableException down <nil>\n"),
        ]
        chunks = [b"".join(b"c%d %04d\n" % (c, i) for i in range(200)) for c in range(5)]
        for name, fault, calls, text in cases:
            with self.subTest(name):
                self.s.reset()
                env = self.env(QUARLEN_LOG_RETENTION_DAYS="7")
                self.s.add_faults([dict(fault, op="PutRetentionPolicy")])
                err = self.feed(env, chunks, pause=1.6)
                self.assertEqual([e["message"] for e in self.envelopes(env)],
                                 ["c%d %04d" % (c, i) for c in range(5) for i in range(200)])
                self.assertEqual(self.s.stats()["requests"].get("PutRetentionPolicy"), calls)
                self.assertEqual(err.count(text), calls, err[-2000:])
                self.assertNotIn("retrying...", err)
                self.assertNotIn("batch failed", err)
                self.assertNotIn("retentionInDays", self.group(env)[0])


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
