"""The agent's own metrics, through the binary against the stand-in: with
QUARLEN_METRICS_INTERVAL=10 every report's counts add up to what the
stand-in received and what standard error shows, every report is valid
embedded metric format, and the totals line equals the sums. Also the
alarm command of docs/metrics.md, run against moto's CloudWatch.

    python3 tests/integration/test_metrics.py <path to quarlen-logs-agent>
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from emf_schema import EMF_SCHEMA  # noqa: E402

AGENT = None
GROUP, STREAM = "quarlen/it", "app"
COUNTERS = {"LinesRead": "Count", "EventsDelivered": "Count", "BytesDelivered": "Bytes",
            "LinesToStderr": "Count", "EventsDumped": "Count", "LinesDropped": "Count",
            "LinesMasked": "Count", "UploadAttempts": "Count",
            "UploadRetries": "Count", "PossibleDuplicates": "Count", "Throttled": "Count",
            "ServerErrors": "Count", "CreateCalls": "Count", "TimestampsOutOfWindow": "Count",
            "LevelsFromLine": "Count",
            "UploadLatencyMax": "Milliseconds", "QueueDepthMax": "Count",
            "RateLimit": "Count/Second", "EventsPerRequest": "Count"}
TOTALS = re.compile(r"totals: (\d+) lines read, (\d+) lines dropped, (\d+) events delivered, "
                    r"(\d+) lines to stderr, (\d+) events dumped, (\d+) possible duplicates$")


def error_of(record):
    """The error code a request was answered with, or None."""
    if record.get("status") == 200:
        return None
    return record.get("error") or (record.get("fault") or {}).get("type")


def status_of(record):
    status = record.get("status")
    return status if isinstance(status, int) else 0


def is_report(envelope):
    return "_aws" in envelope and "LinesRead" in envelope


class Run:
    """One agent run with metrics every 10 s; what it sent and wrote."""

    def __init__(self, faults, feed, level_flag=(), **settings):
        with standin.StandIn() as s:
            s.add_faults(faults)
            env = standin.AgentEnv(s.url, QUARLEN_METRICS_INTERVAL="10", **settings)
            try:
                self.started = time.time() * 1000
                agent = standin.AgentProcess(AGENT, env, args=level_flag)
                self.lines = feed(agent)
                self.status, self.stderr = agent.finish(timeout=120)
            finally:
                env.close()
            self.events = s.events(GROUP, STREAM)
            records = s.stats()["records"]
            self.records = [r for r in records if r["op"] == "PutLogEvents"]
            self.creates = [r for r in records if r["op"] in ("CreateLogGroup", "CreateLogStream")]
        self.reports = []
        self.app = []  # (envelope, arrival time, size) of the application's events
        carried = {}  # arrival time (one per accepted request): whether it held lines
        for e in self.events:
            envelope = json.loads(e["message"])
            report = is_report(envelope)
            carried[e["arrival"]] = carried.get(e["arrival"], False) or not report
            if report:
                self.reports.append(envelope)
            else:
                self.app.append((envelope, e["arrival"], len(e["message"].encode())))
        # A request that carried a report alone counts for nothing. Uploads
        # go one at a time, so the accepted requests, in order, are the
        # arrivals, in order.
        accepted = [r for r in self.records if r.get("status") == 200]
        assert len(accepted) == len(carried), (len(accepted), len(carried))
        alone = {id(r) for r, arrival in zip(accepted, sorted(carried)) if not carried[arrival]}
        self.records = [r for r in self.records if id(r) not in alone]
        self.reports.sort(key=lambda r: r["_aws"]["Timestamp"])
        self.dumped = [env for env, _ in standin.failed_batches(self.stderr)]
        self.spilled = standin.readable_events(self.stderr)
        totals = [TOTALS.search(line) for line in standin.logged_lines(self.stderr)]
        totals = [m for m in totals if m]
        self.totals = tuple(int(x) for x in totals[0].groups()) if len(totals) == 1 else None

    def sums(self, name, upto=None):
        reports = self.reports if upto is None else self.reports[:upto + 1]
        return sum(r[name] for r in reports)


def trickle(agent, seconds, rate=40, start=0):
    """Writes numbered lines at `rate` a second for `seconds`; returns the count."""
    n = 0
    begin = time.monotonic()
    while time.monotonic() - begin < seconds:
        agent.write(("line %d\n" % (start + n)).encode())
        n += 1
        time.sleep(1.0 / rate)
    return n


class Reports(unittest.TestCase):
    def check_shape(self, run, level):
        self.assertGreaterEqual(len(run.reports), 3, "two whole intervals and the last, partial one")
        for r in run.reports:
            jsonschema.validate(r, EMF_SCHEMA)
            directive = r["_aws"]["CloudWatchMetrics"]
            self.assertEqual(len(directive), 1)
            self.assertEqual(directive[0]["Namespace"], "QuarlenLogsAgent")
            self.assertEqual(directive[0]["Dimensions"], [["LogGroup", "LogStream", "Level"]])
            listed = {m["Name"]: m["Unit"] for m in directive[0]["Metrics"]}
            self.assertEqual(listed, COUNTERS)
            self.assertEqual(len(directive[0]["Metrics"]), len(COUNTERS))
            # The listed members are exactly the numeric ones present.
            self.assertEqual({k for k, v in r.items() if isinstance(v, (int, float))}, set(COUNTERS))
            self.assertEqual((r["LogGroup"], r["LogStream"], r["Level"], r["level"]),
                             (GROUP, STREAM, level, level))
            self.assertEqual(r["instance"], standin.hostname())
            # The gauges: the rate below the ceiling of 5 a second, at the
            # floor of one request in 10 s at least; an average of the
            # interval's requests, none without a delivered event.
            self.assertTrue(0.1 <= r["RateLimit"] <= 5, r["RateLimit"])
            if r["EventsDelivered"] == 0:
                self.assertEqual(r["EventsPerRequest"], 0)
            else:
                self.assertTrue(1 <= r["EventsPerRequest"] <= r["EventsDelivered"], r)
        # Stamped at each interval's end: the k-th at 10 k s from the start
        # or later (at the first tick after it).
        stamps = [r["_aws"]["Timestamp"] for r in run.reports]
        for k, stamp in enumerate(stamps[:-1]):
            self.assertGreaterEqual(stamp, run.started + 10000 * (k + 1) - 100, "report %d" % k)

    def check_counts(self, run):
        # What the agent did before each report was taken is in it and the
        # reports before it. Uploads go one at a time, but beside the
        # batching thread that takes the reports, so the call in flight when
        # a report is taken, if any, is counted in a later one: every call
        # before the last accepted request that arrived before the stamp
        # was answered and counted, that one's call may not have been. The
        # stamp is in whole milliseconds, cut down: a request of the same
        # millisecond may have come before it or after it.
        def between(name, k, low, high):
            got = run.sums(name, k)
            self.assertTrue(low <= got <= high, "%s in report %d: %d, not in [%d, %d]"
                            % (name, k, got, low, high))

        for k, r in enumerate(run.reports[:-1]):
            stamp = r["_aws"]["Timestamp"]
            low_cut, cut = stamp / 1000.0, (stamp + 1) / 1000.0
            before = [x for x in run.app if x[1] < cut]
            last = max((x[1] for x in run.app if x[1] < low_cut), default=None)
            settled = [x for x in before if x[1] < low_cut and x[1] != last]
            between("EventsDelivered", k, len(settled), len(before))
            between("BytesDelivered", k, sum(x[2] for x in settled), sum(x[2] for x in before))
            sent = [x for x in run.records if x["t"] < cut]
            early = [x for x in sent if x["t"] < low_cut]
            accepted = [i for i, x in enumerate(early) if x.get("status") == 200]
            done = early[:accepted[-2] + 1] if len(accepted) > 1 else []
            between("UploadAttempts", k, len(done), len(sent))
            for name, met in (("Throttled", lambda x: error_of(x) == "ThrottlingException"),
                              ("ServerErrors", lambda x: status_of(x) >= 500)):
                between(name, k, sum(1 for x in done if met(x)), sum(1 for x in sent if met(x)))
        # Every failed reply was followed by a send of the same batch; the
        # send after the agent created the stream is no retry.
        self.assertEqual(run.sums("UploadRetries"), run.sums("Throttled") + run.sums("ServerErrors"))
        # Each create request the stand-in received, and no other.
        self.assertEqual(run.sums("CreateCalls"), len(run.creates))
        # Every reply came: no send may have been stored twice.
        self.assertEqual(run.sums("PossibleDuplicates"), 0)
        # Lines read and spilled are all counted before the last report.
        self.assertEqual(run.sums("LinesRead"), run.lines)
        self.assertEqual(run.sums("LinesToStderr"), len(run.spilled))
        # Every line was delivered, dumped or spilled, and the totals say so.
        app_dumped = [d for d in run.dumped if not is_report(d)]
        self.assertEqual(len(run.app) + len(app_dumped) + len(run.spilled), run.lines)
        self.assertEqual(run.totals, (run.lines, 0, len(run.app), len(run.spilled), len(app_dumped), 0))
        self.assertLessEqual(run.sums("EventsDumped"), len(app_dumped))
        self.assertEqual(run.status, 0)

    def test_held_upload_and_burst(self):
        # The first upload is held for 8 s while 100,000 lines arrive: the
        # 4 MiB bound fills and lines go to stderr. Then a throttled reply
        # and a 503, each resent.
        faults = [{"op": "PutLogEvents", "delay": 8},
                  {"op": "PutLogEvents", "type": "ThrottlingException", "status": 400},
                  {"op": "PutLogEvents", "type": "ServiceUnavailableException", "status": 503}]

        def feed(agent):
            n = trickle(agent, 1.5)
            agent.write(b"".join(b"burst %d\n" % i for i in range(100000)))
            return n + 100000 + trickle(agent, 22, start=n)

        run = Run(faults, feed, QUARLEN_MAX_BUFFER_MB="4")
        self.check_shape(run, "INFO")
        self.check_counts(run)
        self.assertGreater(len(run.spilled), 10000)
        self.assertGreaterEqual(run.sums("Throttled"), 1)
        self.assertGreaterEqual(run.sums("ServerErrors"), 1)
        self.assertGreaterEqual(max(r["UploadLatencyMax"] for r in run.reports), 8000)
        self.assertGreaterEqual(max(r["QueueDepthMax"] for r in run.reports), 50000)
        # The throttle and the 503 lowered the agent's own rate.
        self.assertLess(min(r["RateLimit"] for r in run.reports), 5)

    def test_refused_events_and_an_undeliverable_batch(self):
        # One batch the service refuses outright (dumped whole), one of
        # which it refuses all but the first three events.
        faults = [{"op": "PutLogEvents"},
                  {"op": "PutLogEvents", "type": "InvalidParameterException", "status": 400},
                  {"op": "PutLogEvents", "rejected": {"tooNewLogEventStartIndex": 3}}]
        run = Run(faults, lambda agent: trickle(agent, 24), level_flag=("-stderr",))
        self.check_shape(run, "ERROR")
        self.check_counts(run)
        app_dumped = [d for d in run.dumped if not is_report(d)]
        self.assertGreater(len(app_dumped), 3)
        self.assertEqual(run.sums("EventsDumped"), len(app_dumped))
        self.assertEqual(run.spilled, [])
        # Nothing throttled: the rate stayed at its ceiling.
        self.assertEqual({r["RateLimit"] for r in run.reports}, {5})

    def test_off_by_default(self):
        with standin.StandIn() as s:
            env = standin.AgentEnv(s.url)
            try:
                status, stderr = standin.run_agent(AGENT, env, b"a\nb\n")
            finally:
                env.close()
            events = s.events(GROUP, STREAM)
        self.assertEqual(status, 0)
        self.assertEqual([json.loads(e["message"])["message"] for e in events], ["a", "b"])
        self.assertNotIn("totals:", stderr)


class DocumentedAlarm(unittest.TestCase):
    def test_the_alarm_command_is_taken_by_cloudwatch(self):
        with open(os.path.join(standin.REPO, "docs", "metrics.md"), encoding="utf-8") as f:
            readme = f.read()
        blocks = re.findall(r"```sh\n(aws cloudwatch put-metric-alarm.*?)```", readme, re.S)
        self.assertEqual(len(blocks), 1, "one alarm command in docs/metrics.md")
        args = shlex.split(blocks[0].replace("\\\n", " "))
        moto = standin.Moto()
        home = tempfile.mkdtemp(prefix="qla-home-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
            env.update({"HOME": home, "AWS_ACCESS_KEY_ID": "testing",
                        "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1",
                        "AWS_EC2_METADATA_DISABLED": "true"})
            subprocess.run(args + ["--endpoint-url", moto.url], env=env, check=True,
                           timeout=120)
            alarms = moto.client("cloudwatch").describe_alarms()["MetricAlarms"]
        finally:
            moto.stop()
        self.assertEqual(len(alarms), 1)
        alarm = alarms[0]
        self.assertEqual(alarm["ComparisonOperator"], "GreaterThanThreshold")
        self.assertEqual(alarm["Threshold"], 0)
        stats = [m["MetricStat"]["Metric"] for m in alarm["Metrics"] if "MetricStat" in m]
        self.assertEqual({m["MetricName"] for m in stats}, {"EventsDumped", "LinesToStderr"})
        for m in stats:
            self.assertEqual(m["Namespace"], "QuarlenLogsAgent")
            self.assertEqual({d["Name"] for d in m["Dimensions"]}, {"LogGroup", "LogStream", "Level"})
        expression = [m for m in alarm["Metrics"] if m.get("ReturnData", True) and "Expression" in m]
        self.assertEqual(len(expression), 1)


if __name__ == "__main__":
    AGENT = standin.agent_binary()
    unittest.main()
