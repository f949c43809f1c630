"""The agent against the local CloudWatch Logs stand-in: every outcome of an
upload, a full queue, two agents on one stream, pacing. The stand-in itself is
checked first, since every other verdict here rests on it.

Run: python3 test_standin.py <path to quarlen-logs-agent>
"""

import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, AgentProcess, StandIn, run_agent  # noqa: E402

BINARY = None

try:
    import boto3  # noqa: F401
    import botocore.exceptions
    HAVE_BOTO = True
except ImportError:
    HAVE_BOTO = False

INVALID_TOKEN = "The given sequenceToken is invalid. The next expected sequenceToken is: "
ALREADY = "The given batch of log events has already been accepted. The next batch can be sent with sequenceToken: "


def numbered(n, prefix="line"):
    return "".join("%s %06d\n" % (prefix, i) for i in range(n)).encode()


class StandInBehaviour(unittest.TestCase):
    """What the agent's tests rely on the stand-in to do."""

    def setUp(self):
        self.s = StandIn(tls=True)
        self.addCleanup(self.s.stop)

    def error_of(self, op, **req):
        with self.assertRaises(standin.ServiceError) as cm:
            self.s.api(op, req)
        return cm.exception.code, cm.exception.message

    def test_any_sequence_token_is_accepted_by_default(self):
        # As by the service since 2023: two writers of one stream never hold
        # each other up, and a batch sent twice is stored twice.
        g, st = "quarlen/x", "app"
        self.s.api("create_log_group", {"logGroupName": g})
        self.s.api("create_log_stream", {"logGroupName": g, "logStreamName": st})
        batch = [{"timestamp": 1, "message": "one"}]
        t1 = self.s.api("put_log_events", {"logGroupName": g, "logStreamName": st,
                                           "logEvents": batch})["nextSequenceToken"]
        for token in (None, "12345", t1):
            req = {"logGroupName": g, "logStreamName": st, "logEvents": batch}
            if token is not None:
                req["sequenceToken"] = token
            self.assertIn("nextSequenceToken", self.s.api("put_log_events", req))
        self.assertEqual([e["message"] for e in self.s.events(g, st)], ["one"] * 4)

    def test_resources_and_sequence_tokens(self):
        self.s.reset(check_tokens=True)
        g, st = "quarlen/x", "app"
        self.assertEqual(self.error_of("put_log_events", logGroupName=g, logStreamName=st,
                                       logEvents=[{"timestamp": 1, "message": "m"}])[0],
                         "ResourceNotFoundException")
        self.assertEqual(self.error_of("create_log_stream", logGroupName=g, logStreamName=st)[0],
                         "ResourceNotFoundException")
        self.s.api("create_log_group", {"logGroupName": g})
        self.assertEqual(self.error_of("create_log_group", logGroupName=g)[0], "ResourceAlreadyExistsException")
        self.s.api("create_log_stream", {"logGroupName": g, "logStreamName": st})
        self.assertEqual(self.error_of("create_log_stream", logGroupName=g, logStreamName=st)[0],
                         "ResourceAlreadyExistsException")
        ev1 = [{"timestamp": 1, "message": "one"}]
        t1 = self.s.api("put_log_events", {"logGroupName": g, "logStreamName": st, "logEvents": ev1})["nextSequenceToken"]
        # No token once the stream has one: corrected by the message.
        code, msg = self.error_of("put_log_events", logGroupName=g, logStreamName=st,
                                  logEvents=[{"timestamp": 2, "message": "two"}])
        self.assertEqual((code, msg), ("InvalidSequenceTokenException", INVALID_TOKEN + t1))
        t2 = self.s.api("put_log_events", {"logGroupName": g, "logStreamName": st, "sequenceToken": t1,
                                           "logEvents": [{"timestamp": 2, "message": "two"}]})["nextSequenceToken"]
        self.assertNotEqual(t1, t2)
        # The previous batch again with its token: already accepted, nothing stored twice.
        code, msg = self.error_of("put_log_events", logGroupName=g, logStreamName=st, sequenceToken=t1,
                                  logEvents=[{"timestamp": 2, "message": "two"}])
        self.assertEqual((code, msg), ("DataAlreadyAcceptedException", ALREADY + t2))
        # The old token with other events is just a wrong token.
        self.assertEqual(self.error_of("put_log_events", logGroupName=g, logStreamName=st, sequenceToken=t1,
                                       logEvents=[{"timestamp": 3, "message": "other"}])[0],
                         "InvalidSequenceTokenException")
        got = self.s.api("get_log_events", {"logGroupName": g, "logStreamName": st, "startFromHead": True})
        self.assertEqual([e["message"] for e in got["events"]], ["one", "two"])
        self.assertEqual([e["message"] for e in self.s.events(g, st)], ["one", "two"])
        streams = self.s.api("describe_log_streams", {"logGroupName": g})["logStreams"]
        self.assertEqual([(x["logStreamName"], x["uploadSequenceToken"]) for x in streams], [(st, t2)])

    def test_batch_rules(self):
        g, st = "quarlen/x", "app"
        self.s.api("create_log_group", {"logGroupName": g})
        self.s.api("create_log_stream", {"logGroupName": g, "logStreamName": st})
        cases = [
            ("out of order", [{"timestamp": 2, "message": "a"}, {"timestamp": 1, "message": "b"}]),
            ("too many", [{"timestamp": 1, "message": "a"}] * 10001),
            ("too large", [{"timestamp": 1, "message": "x" * 40000}] * 40),
            ("event too large", [{"timestamp": 1, "message": "x" * (262144 - 26 + 1)}]),
        ]
        for name, events in cases:
            with self.subTest(name):
                self.assertEqual(self.error_of("put_log_events", logGroupName=g, logStreamName=st,
                                               logEvents=events)[0], "InvalidParameterException")
        # Exactly at the size limits is fine.
        self.s.api("put_log_events", {"logGroupName": g, "logStreamName": st,
                                      "logEvents": [{"timestamp": 1, "message": "x" * (262144 - 26)}] * 4})

    def test_group_settings_as_the_service_checks_them(self):
        g = "quarlen/settings"
        arn = "arn:aws:kms:us-east-1:123456789012:key/k1"
        refused = [
            ("create_log_group", {"logGroupName": g, "logGroupClass": "COLD"}),
            ("create_log_group", {"logGroupName": g, "tags": {"aws:x": "1"}}),
            ("create_log_group", {"logGroupName": g, "tags": {"a|b": "1"}}),
            ("create_log_group", {"logGroupName": g, "tags": {"k%d" % i: "v" for i in range(51)}}),
            ("create_log_group", {"logGroupName": g, "kmsKeyId": "alias/x"}),
            ("put_retention_policy", {"logGroupName": g, "retentionInDays": 7}),  # no such group yet
        ]
        for op, req in refused:
            with self.subTest(op=op, req=str(req)[:60]):
                self.assertIn(self.error_of(op, **req)[0], ("InvalidParameterException", "ResourceNotFoundException"))
        self.assertEqual(self.s.api("describe_log_groups", {})["logGroups"], [])
        self.s.api("create_log_group", {"logGroupName": g, "logGroupClass": "INFREQUENT_ACCESS", "kmsKeyId": arn,
                                        "tags": {"team": "shop", "\u00e9 x": ""}})
        self.assertEqual(self.error_of("put_retention_policy", logGroupName=g, retentionInDays=10)[0],
                         "InvalidParameterException")
        self.s.api("put_retention_policy", {"logGroupName": g, "retentionInDays": 3653})
        group = self.s.api("describe_log_groups", {"logGroupNamePrefix": g})["logGroups"][0]
        self.assertEqual((group["logGroupClass"], group["kmsKeyId"], group["retentionInDays"]),
                         ("INFREQUENT_ACCESS", arn, 3653))
        want = {"team": "shop", "\u00e9 x": ""}
        self.assertEqual(self.s.api("list_tags_log_group", {"logGroupName": g})["tags"], want)
        self.assertEqual(self.s.api("list_tags_for_resource", {"resourceArn": group["logGroupArn"]})["tags"], want)

    @unittest.skipUnless(HAVE_BOTO, "needs boto3")
    def test_signature_is_checked(self):
        import boto3
        c = boto3.client("logs", endpoint_url=self.s.url, region_name="us-east-1",
                         aws_access_key_id="fakes", aws_secret_access_key="wrong", verify=self.s.cert)
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            c.describe_log_groups()
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidSignatureException")
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 403)

    @unittest.skipUnless(HAVE_BOTO, "needs boto3")
    def test_scripted_faults_keep_alive_and_stats(self):
        self.s.add_faults([{"op": "DescribeLogGroups", "status": 500, "type": "InternalFailure"},
                           {"op": "DescribeLogGroups", "type": "ThrottlingException"},
                           {"op": "DescribeLogGroups", "drop": True},
                           {"op": "DescribeLogGroups", "delay": 0.3}])
        import boto3
        import botocore.config
        c = boto3.client("logs", endpoint_url=self.s.url, region_name="us-east-1",
                         aws_access_key_id="fakes", aws_secret_access_key="fakes", verify=self.s.cert,
                         config=botocore.config.Config(retries={"mode": "legacy", "max_attempts": 10}))
        c.describe_log_groups()
        stats = self.s.stats()
        got = [r.get("status") for r in stats["records"]]
        self.assertEqual(got, [500, 400, "dropped", 200])
        self.assertEqual(stats["faults_left"], 0)
        # A delay holds the reply back after the request arrived: the reply
        # comes at least that long after its request's arrival. (The time
        # between two arrivals is the client's back-off, not the delay.)
        self.s.add_faults([{"op": "DescribeLogGroups", "delay": 0.3}])
        c.describe_log_groups()
        replied = time.time()
        record = self.s.stats()["records"][-1]
        self.assertEqual((record["status"], record["fault"]), (200, {"op": "DescribeLogGroups", "delay": 0.3}))
        self.assertGreaterEqual(replied - record["t"], 0.3)

    def test_error_reply_shape(self):
        plain = StandIn(tls=False)
        self.addCleanup(plain.stop)
        conn = http.client.HTTPConnection("127.0.0.1", plain.port, timeout=10)
        for _ in range(3):  # one kept-alive connection serves them all
            conn.request("POST", "/", body=b"{}", headers={"X-Amz-Target": "Logs_20140328.PutLogEvents",
                                                           "Content-Type": "application/x-amz-json-1.1"})
            r = conn.getresponse()
            body = json.loads(r.read())
            self.assertEqual(r.status, 403)
            self.assertEqual(body["__type"], "InvalidSignatureException")
            self.assertTrue(r.getheader("X-Amzn-Requestid"))
            self.assertEqual(r.getheader("Content-Type"), "application/x-amz-json-1.1")
        self.assertEqual(plain.stats()["connections"], 2)  # the requests' and the stats call's
        conn.close()

    def test_idle_connections_are_closed_busy_ones_kept(self):
        # As a load balancer does: only the wait for a request counts, so
        # requests closer together than the limit, or a slow reply, keep
        # the connection; an idle one (used or never used) is closed after
        # the limit, not before.
        limit = 1.0
        for tls in (False, True):
            with self.subTest(tls=tls):
                s = StandIn(tls=tls, extra_args=["--idle-timeout", str(limit),
                                                 "--no-verify-signatures"])
                self.addCleanup(s.stop)
                s.add_faults([{"op": "DescribeLogGroups", "delay": limit * 1.5}])
                if tls:
                    ctx = standin.ssl.create_default_context(cafile=s.cert)
                    conn = http.client.HTTPSConnection("127.0.0.1", s.port, timeout=10, context=ctx)
                    unused = http.client.HTTPSConnection("127.0.0.1", s.port, timeout=10, context=ctx)
                else:
                    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
                    unused = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
                self.addCleanup(conn.close)
                self.addCleanup(unused.close)
                unused.connect()
                connected = time.monotonic()
                unused.sock.settimeout(10)
                self.assertEqual(unused.sock.recv(1), b"")  # closed by the stand-in
                self.assertGreaterEqual(time.monotonic() - connected, limit * 0.9)
                for i in range(6):  # 1.2 s in all, longer than the limit
                    time.sleep(limit / 5)
                    conn.request("POST", "/", body=b"{}", headers={
                        "X-Amz-Target": "Logs_20140328.DescribeLogGroups",
                        "Content-Type": "application/x-amz-json-1.1"})
                    r = conn.getresponse()
                    self.assertEqual((i, r.status), (i, 200), r.read())
                    r.read()
                answered = time.monotonic()
                conn.sock.settimeout(10)
                self.assertEqual(conn.sock.recv(1), b"")
                self.assertGreaterEqual(time.monotonic() - answered, limit * 0.9)
                stats = s.stats()
                self.assertEqual(stats["idle_closed"], 2)
                self.assertEqual(stats["requests"], {"DescribeLogGroups": 6})


class AgentCase(unittest.TestCase):
    """A fresh stand-in for each test; helpers to run the agent against it."""

    tls = False

    def setUp(self):
        self.s = StandIn(tls=self.tls)
        self.addCleanup(self.s.stop)

    def env(self, **kw):
        e = AgentEnv(self.s.url, ca_bundle=self.s.cert, **kw)
        self.addCleanup(e.close)
        return e

    def messages(self, env):
        return [m["message"] for m in standin.envelopes(self.s.events(env.group, env.stream))]

    def assertCleanEnd(self, status, stderr):
        self.assertEqual(status, 0, stderr[-3000:])
        # Last, on a line of its own.
        self.assertRegex(stderr, r"(?:^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Exiting\.\.\.\n$", stderr[-3000:])

    def precreate(self, env):
        self.s.api("create_log_group", {"logGroupName": env.group})
        self.s.api("create_log_stream", {"logGroupName": env.group, "logStreamName": env.stream})

    def feed(self, env, chunks, pause=1.6, args=()):
        """Runs the agent, writing each chunk one tick apart so each becomes its own upload."""
        a = AgentProcess(BINARY, env, args)
        self.addCleanup(a.kill)
        for i, c in enumerate(chunks):
            if i:
                time.sleep(pause)
            a.write(c)
        return a.finish()


class Delivery(AgentCase):
    tls = True  # the ordinary road: HTTPS with a private CA bundle

    def test_lines_arrive_in_order_with_their_envelope(self):
        env = self.env(env_name="prod", image="shop:1.0.4")
        weird = "<a> & \"q\" \\ tab\there \x1b esc"
        data = numbered(2500) + weird.encode() + b" \xff bad\n" + b"\n" + b"crlf line\r\n" + b"tail without lf"
        status, err = run_agent(BINARY, env, data)
        self.assertCleanEnd(status, err)
        logged = standin.logged_lines(err)
        self.assertEqual(logged[0], "Quarlen CloudWatch Logs Agent 1.0.2 redirecting INFO logs for shop:1.0.4 "
                                    "to CloudWatch Logs at %s (group: quarlen/prod, stream: shop) ..." % self.s.url)
        events = self.s.events("quarlen/prod", "shop")
        envs = standin.envelopes(events)
        want = ["line %06d" % i for i in range(2500)] + [weird + " \ufffd bad", "", "crlf line", "tail without lf"]
        self.assertEqual([e["message"] for e in envs], want)
        for e in envs:
            self.assertEqual(list(e), ["instance", "image", "level", "message"])
            self.assertEqual((e["instance"], e["image"], e["level"]), (standin.hostname(), "shop:1.0.4", "INFO"))
        raw = events[2500]["message"]
        for esc in ("\\u003c", "\\u003e", "\\u0026", '\\"q\\"', "\\t", "\\u001b", "\\ufffd"):
            self.assertIn(esc, raw)
        self.assertNotIn(" ", raw.split('"message"')[0])  # no spaces outside the values
        ts = [e["timestamp"] for e in events]
        self.assertEqual(ts, sorted(ts))
        now = time.time() * 1000
        self.assertTrue(now - 120000 < ts[0] <= now, ts[0])
        # Created by the agent; then every upload carried the right token.
        self.assertIn("group or stream not found, creating...", err)
        errors = [r.get("error") for r in self.s.stats()["records"]]
        self.assertNotIn("InvalidSequenceTokenException", errors)
        self.assertNotIn("InvalidSignatureException", errors)

    def test_untrusted_certificate_is_refused(self):
        # Without AWS_CA_BUNDLE the stand-in's throw-away certificate must not
        # be accepted: nothing reaches it, and the upload is retried.
        env = AgentEnv(self.s.url)
        self.addCleanup(env.close)
        a = AgentProcess(BINARY, env)
        self.addCleanup(a.kill)
        a.write(b"secret line\n")
        deadline = time.monotonic() + 60
        while "retrying..." not in a.stderr_so_far() and time.monotonic() < deadline:
            time.sleep(0.1)
        a.kill()
        err = a.stderr_so_far()
        self.assertIn("aws error RequestError send request failed", err)
        self.assertIn("retrying...", err)
        self.assertEqual(self.s.stats()["requests"], {})

    def test_ca_bundle_that_appears_later_is_loaded_then(self):
        # AWS_CA_BUNDLE names a file that is not there yet, as when an
        # operator fixes it after the agent started: the uploads fail until
        # it appears, then the store is loaded and the line goes out.
        bundle_dir = tempfile.mkdtemp(prefix="qla-ca-")
        self.addCleanup(shutil.rmtree, bundle_dir, True)
        bundle = os.path.join(bundle_dir, "ca.pem")
        env = self.env(AWS_CA_BUNDLE=bundle)
        a = AgentProcess(BINARY, env)
        self.addCleanup(a.kill)
        a.write(b"waited for its CA\n")
        time.sleep(2)
        shutil.copyfile(self.s.cert, bundle + ".tmp")
        os.rename(bundle + ".tmp", bundle)
        status, err = a.finish(timeout=120)
        self.assertCleanEnd(status, err)
        self.assertIn("cannot load CA certificates from " + bundle, err)
        self.assertEqual(self.messages(env), ["waited for its CA"])

    def test_stderr_agent_and_debug_lines(self):
        env = self.env()
        self.precreate(env)
        status, err = run_agent(BINARY, env, b"boom\n", args=["-stderr", "-X"])
        self.assertCleanEnd(status, err)
        self.assertEqual([(m["level"], m["message"]) for m in standin.envelopes(self.s.events(env.group, env.stream))],
                         [("ERROR", "boom")])
        self.assertIn("redirecting ERROR logs", err)
        self.assertRegex(err, r'(?m)^J: \{"instance":.*"level":"ERROR","message":"boom"\}$')
        self.assertRegex(err, r"(?m)^P: 1$")
        self.assertRegex(err, r'(?m)^R: \{\n  NextSequenceToken: "\d+"\n\}\nE: <nil>$')

    def test_empty_input_makes_no_request(self):
        env = self.env()
        status, err = run_agent(BINARY, env, b"")
        self.assertCleanEnd(status, err)
        self.assertEqual(len(standin.logged_lines(err)), 2, err)
        self.assertEqual(self.s.stats()["requests"], {})

    def test_two_agents_share_one_stream(self):
        env = self.env()
        out = AgentProcess(BINARY, env)
        errp = AgentProcess(BINARY, env, ["-stderr"])
        self.addCleanup(out.kill)
        self.addCleanup(errp.kill)
        for i in range(6):
            out.write(numbered(2000, "out %d" % i))
            errp.write(numbered(700, "err %d" % i))
            time.sleep(0.4)
        for p in (out, errp):
            self.assertCleanEnd(*p.finish())
        envs = standin.envelopes(self.s.events(env.group, env.stream))
        by_level = {"INFO": [], "ERROR": []}
        for e in envs:
            by_level[e["level"]].append(e["message"])
        self.assertEqual(by_level["INFO"], ["out %d %06d" % (i, j) for i in range(6) for j in range(2000)])
        self.assertEqual(by_level["ERROR"], ["err %d %06d" % (i, j) for i in range(6) for j in range(700)])

    def test_gzip_bodies_carry_the_same_events_signed_as_sent(self):
        # Two batches (10,000 events at most each), text that is not ASCII.
        data = numbered(12000) + "caf\u00e9 \u2603 end\n".encode()
        messages = {}
        for mode in ("none", "gzip"):
            env = self.env(env_name=mode, image="%s:1" % mode, QUARLEN_COMPRESSION=mode)
            self.precreate(env)
            self.assertCleanEnd(*run_agent(BINARY, env, data))
            messages[mode] = self.messages(env)
        self.assertEqual(messages["gzip"], messages["none"])
        self.assertEqual(len(messages["gzip"]), 12001)
        stats = self.s.stats()
        self.assertEqual(stats["signatures_checked"], HAVE_BOTO)
        puts = self.s.put_records()
        plain = [r for r in puts if r.get("encoding") is None]
        packed = [r for r in puts if r.get("encoding") == "gzip"]
        self.assertEqual(len(plain) + len(packed), len(puts))
        self.assertGreaterEqual(len(plain), 2)
        self.assertTrue(all(r["status"] == 200 for r in puts))
        for r in packed:
            self.assertLess(r["bytes"] * 5, r["decoded_bytes"])
        # Where the batches are cut depends on when a tick comes while the
        # input is read (the first falls at a random point of the first
        # second); cut alike, the bodies are the same bytes.
        if len(plain) == len(packed):
            self.assertEqual(sum(r["decoded_bytes"] for r in packed), sum(r["bytes"] for r in plain))


class LongLines(AgentCase):
    """A line longer than the splitter holds goes out in pieces, however the
    pipe splits it, and the agent reads on."""

    LIMIT = 32768

    def run_line(self, line, chunk):
        env = self.env()
        self.precreate(env)
        data = b"before\n" + line + b"\nafter\n"
        if chunk is None:
            status, err = run_agent(BINARY, env, data)
        else:
            a = AgentProcess(BINARY, env)
            self.addCleanup(a.kill)
            fd = a.proc.stdin.fileno()
            for i in range(0, len(data), chunk):
                os.write(fd, data[i:i + chunk])
            status, err = a.finish()
        self.assertCleanEnd(status, err)
        self.assertNotIn("copy err", err)
        got = self.messages(env)
        self.assertEqual((got[0], got[-1]), ("before", "after"))
        pieces = got[1:-1]
        self.assertEqual("".join(pieces).encode(), line)
        # No piece is longer than the agent holds, not even the one that
        # its line feed ends.
        for p in pieces:
            self.assertNotIn("\ufffd", p)
            self.assertTrue(0 < len(p.encode()) <= self.LIMIT, len(p.encode()))
        return pieces

    def test_escape_heavy_line_fits_and_spares_its_batch(self):
        # A held tail and the read that brings its line feed once made one
        # line of up to 65,535 bytes; of control bytes, six times that as
        # sent, which the service refuses, and with it every line of the
        # batch. Now it goes in pieces that fit, and nothing is dumped.
        env = self.env()
        self.precreate(env)
        before = ["line %d" % i for i in range(500)]
        head = "".join(s + "\n" for s in before).encode()
        line = b"\x01" * (65535 - len(head) - 1)
        status, err = run_agent(BINARY, env, head + line + b"\nafter\n")
        self.assertCleanEnd(status, err)
        self.assertNotIn("batch failed", err)
        got = self.messages(env)
        self.assertEqual(got[:500], before)
        self.assertEqual(got[-1], "after")
        pieces = [p.encode() for p in got[500:-1]]
        self.assertEqual(b"".join(pieces), line)
        for p in pieces:
            self.assertLessEqual(len(p), self.LIMIT)

    def test_long_lines_in_pieces(self):
        cases = [("ascii", b"x"), ("two-byte", "\u00e9".encode())]
        for name, unit in cases:
            for size in (70000, 1 << 20):
                line = unit * (size // len(unit))
                # Written whole, and in writes too small to hold a character.
                for chunk in (None, 1 if size < 100000 else 3):
                    with self.subTest(name, size=size, chunk=chunk):
                        self.s.reset()
                        pieces = self.run_line(line, chunk)
                        self.assertGreaterEqual(len(pieces), size // self.LIMIT)

class RefusedSettings(AgentCase):
    """A region or endpoint override that could steer signed requests to
    another host fails each upload before anything is sent, and is retried
    like a missing region."""

    def run_refused(self, env, want):
        a = AgentProcess(BINARY, env)
        self.addCleanup(a.kill)
        a.write(b"secret line\n")
        deadline = time.monotonic() + 60
        while "retrying..." not in a.stderr_so_far() and time.monotonic() < deadline:
            time.sleep(0.1)
        a.kill()
        err = a.finish()[1]
        self.assertIn(want + " <nil>\nretrying...\n", err)
        stats = self.s.stats()
        self.assertEqual(stats["requests"], {})
        self.assertEqual(stats["connections"], 1)  # the stats call's own
        return err

    def test_region_that_is_no_host_label(self):
        # Standard mode, with every request routed through the stand-in as a
        # proxy: had anything been sent, it would have arrived there.
        for region in ("evil.example#", "us-east-1.evil.example"):
            with self.subTest(region=region):
                self.s.reset()
                env = self.env(AWS_REGION=region, AWS_ACCESS_KEY_ID="fakes",
                               AWS_SECRET_ACCESS_KEY="fakes", HTTPS_PROXY=self.s.url,
                               HTTP_PROXY=self.s.url)
                del env.env["QUARLEN_CLOUDWATCHLOGS_ENDPOINT"]
                self.run_refused(env, 'aws error InvalidRegion region "%s" is not a valid DNS '
                                      'host label' % region)

    def test_endpoint_override_with_user_info_fragment_or_other_scheme(self):
        hostport = self.s.url.split("://", 1)[1]
        cases = [
            ("http://user:s3cret@" + hostport, 'endpoint "http://***@%s" has user info' % hostport),
            (self.s.url + "/#frag", 'endpoint "%s/#frag" has a fragment' % self.s.url),
            ("ftp://" + hostport, 'endpoint "ftp://%s" has scheme "ftp", not http or https' % hostport),
        ]
        for endpoint, message in cases:
            with self.subTest(endpoint=endpoint):
                self.s.reset()
                env = self.env(QUARLEN_CLOUDWATCHLOGS_ENDPOINT=endpoint)
                err = self.run_refused(env, "aws error InvalidEndpoint " + message)
                self.assertNotIn("s3cret", err)  # not even in the banner

class Outcomes(AgentCase):
    """Each way an upload can end; every line must arrive exactly once unless
    the service refused it, and the agent must say what happened."""

    def run_case(self, faults, expect_err=(), precreate=True, chunks=2, lines=300):
        env = self.env()
        if precreate:
            self.precreate(env)
        self.s.add_faults(faults)
        data = [numbered(lines, "c%d" % c) for c in range(chunks)]
        status, err = self.feed(env, data)
        self.assertCleanEnd(status, err)
        for text in expect_err:
            self.assertIn(text, err)
        return env, err

    def assertAllOnce(self, env, chunks=2, lines=300, err=""):
        want = ["c%d %06d" % (c, i) for c in range(chunks) for i in range(lines)]
        self.assertEqual(self.messages(env), want, err[-2000:])

    def test_retried_and_corrected_outcomes(self):
        P = "PutLogEvents"
        cases = [
            # name, faults, texts on stderr, texts never on stderr
            ("success", [], [], ["aws error", "retrying..."]),
            ("dropped connection retried by the client", [{"op": P, "drop": True}], [], ["batch failed"]),
            ("500 retried by the client", [{"op": P, "status": 500, "type": "InternalFailure", "count": 2}], [],
             ["batch failed"]),
            ("throttling retried by the client", [{"op": P, "type": "ThrottlingException", "count": 2}], [],
             ["batch failed"]),
            ("500 on every send: retried after a wait",
             [{"op": P, "status": 500, "type": "ServiceUnavailableException", "message": "down", "count": 4}],
             ["aws error ServiceUnavailableException down <nil>\n", "retrying...\n"], ["batch failed"]),
            ("connection dropped on every send",
             [{"op": P, "drop": True, "count": 4}], ["aws error RequestError send request failed", "retrying...\n"],
             ["batch failed"]),
            ("slow reply", [{"op": P, "delay": 2.5}], [], ["aws error"]),
            ("reply lost after acceptance: replay is already accepted",
             [{"op": P, "drop_after": True}], ["batch already added..\n"], ["batch failed"]),
            ("DataAlreadyAcceptedException",
             [{"op": P, "type": "DataAlreadyAcceptedException"}], ["batch already added..\n"], ["batch failed"]),
            ("InvalidSequenceTokenException corrected",
             [{"op": P, "type": "InvalidSequenceTokenException", "message": INVALID_TOKEN + "12345"}],
             [], ["aws error", "batch failed"]),
            ("unknown error code retried",
             [{"op": P, "type": "SomethingNewException", "message": "new"}],
             ["aws error SomethingNewException new <nil>\n", "retrying...\n"], ["batch failed"]),
        ]
        # Only a service that checks tokens (as before 2023) recognises a
        # replay; today's would store the batch twice.
        token_checks = {"reply lost after acceptance: replay is already accepted"}
        for name, faults, present, absent in cases:
            with self.subTest(name):
                self.s.reset(check_tokens=name in token_checks)
                env, err = self.run_case(faults, present)
                for text in absent:
                    self.assertNotIn(text, err)
                self.assertAllOnce(env, err=err)
                self.assertEqual(self.s.stats()["faults_left"], 0)

    def test_sequence_token_taken_from_the_reply(self):
        # Someone else wrote to the stream first: the agent's first upload is
        # refused (by a service that checks tokens, as before 2023) and
        # corrected from the message; the next flush goes straight in.
        self.s.reset(check_tokens=True)
        env = self.env()
        self.precreate(env)
        foreign = json.dumps({"message": "foreign"})
        self.s.api("put_log_events", {"logGroupName": env.group, "logStreamName": env.stream,
                                      "logEvents": [{"timestamp": int(time.time() * 1000), "message": foreign}]})
        status, err = self.feed(env, [numbered(100, "c0"), numbered(100, "c1")])
        self.assertCleanEnd(status, err)
        self.assertNotIn("aws error", err)
        # One refusal, then only accepted uploads: two, or more when a loaded
        # machine splits a chunk over two ticks.
        errors = [r.get("error") for r in self.s.put_records()[1:]]
        self.assertEqual(errors[0], "InvalidSequenceTokenException", errors)
        self.assertGreaterEqual(len(errors), 3, errors)
        self.assertEqual(set(errors[1:]), {None}, errors)
        self.assertEqual(self.messages(env), ["foreign"] + ["c%d %06d" % (c, i) for c in range(2) for i in range(100)])

    def test_missing_group_and_stream_are_created(self):
        for name, pre in (("neither exists", None), ("group exists", "group")):
            with self.subTest(name):
                self.s.reset()
                env = self.env()
                if pre:
                    self.s.api("create_log_group", {"logGroupName": env.group})
                _, err = self.run_case([], ["group or stream not found, creating...\n"], precreate=False)
                # The reply says what is missing: a group that exists is
                # not asked for again; a missing one comes first.
                ops = [r["op"] for r in self.s.stats()["records"] if r["op"].startswith("Create")]
                if pre:
                    ops = ops[1:]  # the test's own CreateLogGroup
                self.assertEqual(ops, ["CreateLogStream"] if pre else ["CreateLogGroup", "CreateLogStream"])
                self.assertNotIn("create group err", err)
                self.assertNotIn("create stream err", err)
                self.assertAllOnce(env, err=err)

    def test_invalid_batch_is_dumped_and_the_next_goes_on(self):
        env, err = self.run_case([{"op": "PutLogEvents", "type": "InvalidParameterException",
                                   "message": "bad batch"}],
                                 ["aws error InvalidParameterException bad batch <nil>\n", "batch failed: ["])
        dumped = standin.failed_batches(err)
        self.assertEqual([m["message"] for m, _ in dumped], ["c0 %06d" % i for i in range(300)])
        self.assertEqual(self.messages(env), ["c1 %06d" % i for i in range(300)])
        self.assertNotIn("retrying...", err)
        # The dump holds the events as they were: envelope text and timestamp.
        line = next(x for x in err.splitlines() if x.startswith("batch failed: "))
        first = json.loads(line[len("batch failed: "):])[0]
        self.assertEqual(list(first), ["Message", "Timestamp"])
        self.assertIsInstance(first["Timestamp"], int)

    def test_refused_events_are_dumped_not_retried(self):
        # Too old through 1, expired through 0, too new from 298: four events
        # of the first batch are refused, once each, in batch order.
        rejected = {"tooOldLogEventEndIndex": 1, "expiredLogEventEndIndex": 0,
                    "tooNewLogEventStartIndex": 298}
        env, err = self.run_case([{"op": "PutLogEvents", "rejected": rejected}], ["batch failed: ["],
                                 chunks=2)
        dumped = [m["message"] for m, _ in standin.failed_batches(err)]
        self.assertEqual(dumped, ["c0 %06d" % i for i in (0, 1, 298, 299)])
        self.assertEqual(err.count("batch failed: "), 1)
        self.assertNotIn("retrying...", err)
        self.assertEqual(self.messages(env), ["c0 %06d" % i for i in range(2, 298)] +
                         ["c1 %06d" % i for i in range(300)])
        self.assertEqual([r["events"] for r in self.s.put_records()], [300, 300])

    def test_pacing_six_batches_span_a_second(self):
        env = self.env()
        self.precreate(env)
        status, err = run_agent(BINARY, env, b"".join(b"p%d\n" % i for i in range(60001)))
        self.assertCleanEnd(status, err)
        self.assertEqual(len(self.messages(env)), 60001)
        puts = [r for r in self.s.put_records() if r.get("status") == 200]
        sizes = [r["events"] for r in puts]
        # Find a flush that cut at least six batches: five full ones in a row,
        # right after a partial one (or at the start), then a sixth.
        for i in range(len(puts) - 5):
            if (i == 0 or sizes[i - 1] < 10000) and all(n == 10000 for n in sizes[i:i + 5]):
                gap = puts[i + 5]["t"] - puts[i]["t"]
                self.assertGreaterEqual(gap, 0.9, sizes)
                break
        else:
            self.fail("no flush with six batches: %s" % sizes)


BACKED_UP = ("stream backed up: lines go to stderr until the memory bound has room "
             "(QUARLEN_MAX_BUFFER_MB=4 reached)")
CAUGHT_UP = re.compile(r"^stream caught up: (\d+) lines went to stderr$")
BOUND = 4 << 20
LINE = 1000  # bytes in each line these tests write, but the early ones


def held_bytes(size):
    """What an event of a `size`-byte line counts for against the bound."""
    return 16 + ((size + 7) & ~7) + 16


def room(held_lines):
    """Lines of LINE bytes that fit beside `held_lines` (sizes) held."""
    return (BOUND - sum(held_bytes(n) for n in held_lines)) // held_bytes(LINE)


class CreationAndDuplicates(AgentCase):
    """The creation of a missing stream, once, in lines of its own; and the
    resends that may store a batch twice, counted."""

    def test_creation_errors_end_their_line_and_a_dump_starts_its_own(self):
        # The stream cannot be created: the batch is retried until the stop
        # deadline and then dumped, on a line of its own.
        env = self.env(QUARLEN_STOP_TIMEOUT_SECONDS="1")
        self.s.api("create_log_group", {"logGroupName": env.group})
        self.s.add_faults([{"op": "CreateLogStream", "type": "AccessDeniedException", "message": "no",
                            "count": 100}])
        status, err = run_agent(BINARY, env, numbered(3))
        self.assertEqual(status, 0, err[-2000:])
        lines = err.splitlines()
        self.assertEqual(self.s.stats()["requests"]["CreateLogGroup"], 1)  # the test's own
        self.assertTrue(any(x.startswith("create stream err: AccessDeniedException: no") for x in lines), err)
        dumps = [x for x in lines if "batch failed: " in x]
        self.assertEqual(len(dumps), 1, err[-2000:])
        self.assertTrue(dumps[0].startswith("batch failed: ["), dumps[0][:200])
        self.assertEqual([m["message"] for m, _ in standin.failed_batches(err)], ["line %06d" % i for i in range(3)])

    def test_concurrent_uploaders_create_the_stream_once(self):
        # Several batches go at once to a stream that does not exist; the
        # creation is slow, so every uploader hears of it before it ends.
        env = self.env(QUARLEN_MAX_CONCURRENT_UPLOADS="4")
        self.s.add_faults([{"op": "CreateLogGroup", "delay": 0.5}])
        status, err = run_agent(BINARY, env, numbered(40000))
        self.assertCleanEnd(status, err)
        self.assertGreater(len(self.s.put_records()), 4)
        requests = self.s.stats()["requests"]
        self.assertEqual((requests.get("CreateLogGroup"), requests.get("CreateLogStream")), (1, 1), err[-2000:])
        self.assertEqual(err.count("group or stream not found, creating...\n"), 1, err[-2000:])
        self.assertNotIn("ResourceAlreadyExistsException", err)
        got = sorted(self.messages(env))  # the uploaders' batches arrive in any order
        self.assertTrue(got == ["line %06d" % i for i in range(40000)], "each line once: %d" % len(got))

    def test_resends_that_may_store_a_batch_twice_are_counted(self):
        # A reply later than the idle limit, and one lost after the request
        # was carried out: the client sends the batch again, and today's
        # service stores it twice. Each such resend counts its events, the
        # totals line says how many, and -X names each resend.
        P = "PutLogEvents"
        for name, fault in (("late reply", {"op": P, "delay": 1.5}),
                            ("reply lost after the request was carried out", {"op": P, "drop_after": True})):
            with self.subTest(name):
                self.s.reset()
                env = self.env(QUARLEN_IDLE_TIMEOUT_SECONDS="1", QUARLEN_METRICS_INTERVAL="10")
                self.precreate(env)
                self.s.add_faults([fault])
                status, err = run_agent(BINARY, env, numbered(500), args=("-X",))
                self.assertCleanEnd(status, err)
                # The late request may still be carried out after the agent ended.
                deadline = time.monotonic() + 10
                while any("status" not in r for r in self.s.put_records()) and time.monotonic() < deadline:
                    time.sleep(0.05)
                envelopes = standin.envelopes(self.s.events(env.group, env.stream))
                lines = [e["message"] for e in envelopes if "_aws" not in e]  # not the report
                twice = len(lines) - len(set(lines))
                self.assertEqual(set(lines), {"line %06d" % i for i in range(500)})
                self.assertGreater(twice, 0)
                totals = [x for x in standin.logged_lines(err) if x.startswith("totals: ")]
                self.assertEqual(len(totals), 1, err[-2000:])
                self.assertTrue(totals[0].endswith(", %d possible duplicates" % twice), totals[0])
                # The D: lines count every event of the request, the report too.
                messages = [json.dumps(e, sort_keys=True) for e in envelopes]
                resent = re.findall(r"D: (\d+) events sent again after a send that may have stored them", err)
                self.assertEqual(sum(int(n) for n in resent), len(messages) - len(set(messages)),
                                 err[-3000:])


class Overflow(AgentCase):
    """The memory bound behind a held upload: the lines are gathered up to
    it, those past it go to stderr in readable form, reading goes on, each
    episode is announced, naming the bound, and counted."""

    def start_held(self, env, hold):
        """The agent with its first upload (10 early lines) held for `hold` s."""
        self.precreate(env)
        self.s.add_faults([{"op": "PutLogEvents", "delay": hold}])
        env.env["QUARLEN_MAX_BUFFER_MB"] = str(BOUND >> 20)
        a = AgentProcess(BINARY, env)
        self.addCleanup(a.kill)
        a.write(numbered(10, "early"))
        self.wait_for_puts(1)
        return a

    def wait_for_puts(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        while len(self.s.put_records()) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.s.put_records()), n, "upload %d never started" % n)

    def wait_for_stored(self, env, n, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.s.events(env.group, env.stream)) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(self.s.events(env.group, env.stream)), n)

    def write_lines(self, a, prefix, n, step=500):
        """Writes n lines of LINE bytes each; returns them."""
        lines = [("%s %06d " % (prefix, i)).ljust(LINE, "x") for i in range(n)]
        for at in range(0, n, step):
            self.assertTrue(a.write("".join(x + "\n" for x in lines[at:at + step]).encode()))
        return lines

    def episodes(self, err):
        """[(lines written out in readable form between the announcement and
        the count, N of the count)] in stderr order; checks the pairing."""
        out, inside, open_ = [], 0, False
        for chunk in re.split(r"(?m)^(?=\d{4}/\d{2}/\d{2} |\{$)", err):
            m = standin.TIMESTAMPED.match(chunk.rstrip("\n"))
            msg = m.group(1) if m else None
            if msg == BACKED_UP:
                self.assertFalse(open_, "announced twice")
                open_, inside = True, 0
            elif msg and CAUGHT_UP.match(msg):
                self.assertTrue(open_, "counted without an announcement")
                out.append((inside, int(CAUGHT_UP.match(msg).group(1))))
                open_ = False
            elif standin.readable_events(chunk):
                self.assertTrue(open_, "a line on stderr outside an episode: %r" % chunk[:200])
                inside += len(standin.readable_events(chunk))
        self.assertFalse(open_, "an episode never counted")
        return out

    def assertEachOnce(self, env, err, written, delivered_count):
        got = self.messages(env)
        dumped = standin.readable_events(err)
        refused = [m["message"] for m, _ in dumped]
        self.assertEqual(len(got), delivered_count)
        self.assertEqual(len(got) + len(refused), len(written))
        # Delivered in order, and every line is delivered or written out, once.
        it = iter(got)
        want = next(it, None)
        rest = []
        for line in written:
            if line == want:
                want = next(it, None)
            else:
                rest.append(line)
        self.assertIsNone(want, "delivered out of order")
        self.assertEqual(refused, rest)
        # The readable form is the event as it would have been sent.
        now = time.time() * 1000
        for m, ts in dumped:
            self.assertEqual((m["instance"], m["image"], m["level"]),
                             (standin.hostname(), "app:1.2:x", "INFO"))
            self.assertLess(abs(ts - now), 120000)

    def test_lines_past_the_bound_go_to_stderr_and_the_writer_never_waits(self):
        env = self.env()
        a = self.start_held(env, hold=6)
        held_since = time.monotonic()
        fit = room([12] * 10)  # beside the held early lines
        total = fit + 937
        written = ["early %06d" % i for i in range(10)]
        started = time.monotonic()
        written += self.write_lines(a, "n", total)
        took = time.monotonic() - started
        self.assertLess(took, 2.0, "the writer was held up")
        # End of input while the upload is still held: the episode is counted
        # before the drain, which waits for it.
        a.proc.stdin.close()
        deadline = time.monotonic() + 10
        while "stream caught up" not in a.stderr_so_far() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn("stream caught up: %d lines went to stderr" % (total - fit), a.stderr_so_far())
        self.assertLess(time.monotonic() - held_since, 5.5)
        self.assertNotIn("status", self.s.put_records()[0], "the held upload already ended")
        status, err = a.finish()
        self.assertCleanEnd(status, err)
        self.assertEqual(self.episodes(err), [(total - fit, total - fit)])
        logged = standin.logged_lines(err)
        self.assertLess(logged.index("stream caught up: %d lines went to stderr" % (total - fit)),
                        logged.index("Exiting..."))
        self.assertFalse([x for x in logged if x.startswith("copy err")], logged)
        # What the bound holds beside the held ones is delivered, the rest is on stderr.
        self.assertEachOnce(env, err, written, 10 + fit)
        self.assertEqual(self.messages(env)[10:], written[10:10 + fit])

    def test_two_episodes_are_counted_each_on_its_own(self):
        env = self.env()
        a = self.start_held(env, hold=4)
        written = ["early %06d" % i for i in range(10)]
        fit = room([12] * 10)
        written += self.write_lines(a, "a", fit + 464)
        # The held upload ends, the held lines go out: the next line is held
        # (at most the last batch, 1 MiB, is still held) and ends the first
        # episode.
        self.wait_for_stored(env, 10 + fit)
        written += self.write_lines(a, "b", 1)
        deadline = time.monotonic() + 10
        while "stream caught up" not in a.stderr_so_far() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIn("stream caught up: 464 lines went to stderr", a.stderr_so_far())
        # Another held upload, another overflow, ended the same way.
        self.wait_for_stored(env, 10 + fit + 1)
        self.s.add_faults([{"op": "PutLogEvents", "delay": 4}])
        puts = len(self.s.put_records())
        written += self.write_lines(a, "c", 10)
        self.wait_for_puts(puts + 1)
        fit_d = room([LINE] * 10)  # beside the held "c" lines
        written += self.write_lines(a, "d", fit_d + 1464)
        self.wait_for_stored(env, 10 + fit + 1 + 10 + fit_d)
        written += self.write_lines(a, "e", 1)
        status, err = a.finish()
        self.assertCleanEnd(status, err)
        self.assertEqual(self.episodes(err), [(464, 464), (1464, 1464)])
        self.assertEachOnce(env, err, written, 10 + fit + 1 + 10 + fit_d + 1)


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
