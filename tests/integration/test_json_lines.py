"""QUARLEN_JSON_LINES through the binary, against the local stand-in: which
lines stay structured with `embed`, EMF lines sent as the event itself, the
event as sent in the J: line and a failed batch's dump, and nothing changed
with `string` or unset.

Run: python3 test_json_lines.py <path to quarlen-logs-agent>
"""

import json
import os
import sys
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from emf_schema import EMF_SCHEMA  # noqa: E402
from standin import AgentEnv, StandIn, run_agent  # noqa: E402

BINARY = None

IMAGE = "shop:1.0.4"

# The embedded metric format's own documented example line (a Lambda
# function's timing), on one line.
EMF_EXAMPLE = {
    "_aws": {
        "Timestamp": 1574109732004,
        "CloudWatchMetrics": [{
            "Namespace": "lambda-function-metrics",
            "Dimensions": [["functionVersion"]],
            "Metrics": [{"Name": "time", "Unit": "Milliseconds", "StorageResolution": 60}],
        }],
    },
    "functionVersion": "$LATEST",
    "time": 100,
    "requestId": "989ffbf8-9ace-4817-a57c-e4dd734019ee",
}


def nested(levels):
    return '{"a":' + "[" * (levels - 1) + "]" * (levels - 1) + "}"


# (line as written, the object it is when embedded, or None: a string)
OBJECTS = [
    (b'{"order":{"id":7,"items":[{"sku":"a","qty":2}],"paid":true,"note":null}}', None),
    (b'{"user":"\\u00e9l\\u00e8ve \\ud83d\\ude00","path":"<a&b>","raw":"\xc3\xbc\xe2\x82\xac"}', None),
    (b'{"big":123456789012345678901234567890,"small":-0.000001e-30,"f":1.50}', None),
    (b"{}", None),
    (b' \t {"ms": 612, "route": "/orders"}  \t', None),
    (b'{"crlf":true}\r', None),
    (nested(64).encode(), None),
]
NOT_OBJECTS = [
    b"[1,2,3]",
    b"42",
    b'"just a string"',
    b"true",
    b'{"a":1}{"b":2}',
    b'{"a":1} trailing text',
    b'{"a":1,"b":',
    b'{"bad":"\xff\xfe"}',
    b'{"lone":"\\ud800"}',
    nested(65).encode(),
    b"plain text line",
]


class JsonLines(unittest.TestCase):

    def setUp(self):
        self.s = StandIn()
        self.addCleanup(self.s.stop)

    def env(self, **kw):
        e = AgentEnv(self.s.url, image=IMAGE, **kw)
        self.addCleanup(e.close)
        return e

    def run_lines(self, env, lines, args=()):
        status, err = run_agent(BINARY, env, b"".join(line + b"\n" for line in lines), args=args)
        self.assertEqual(status, 0, err[-3000:])
        events = self.s.events(env.group, env.stream)
        return [e["message"] for e in events], err

    def envelope(self, message):
        return {"instance": standin.hostname(), "image": IMAGE, "level": "INFO", "message": message}

    def test_json_lines_embedded_others_strings(self):
        env = self.env(QUARLEN_JSON_LINES="embed")
        lines = [line for line, _ in OBJECTS] + NOT_OBJECTS
        raw, _ = self.run_lines(env, lines)
        self.assertEqual(len(raw), len(lines))
        for line, got in zip(lines, raw):
            with self.subTest(line=line[:80]):
                event = json.loads(got)
                text = line.rstrip(b"\r").decode("utf-8", "replace")
                if line in NOT_OBJECTS:
                    self.assertEqual(event, self.envelope(text))
                    self.assertEqual(list(event), ["instance", "image", "level", "message"])
                else:
                    self.assertEqual(event, self.envelope(json.loads(text)))
                    # The object's bytes as written, blanks around it trimmed.
                    self.assertTrue(got.endswith(',"message":' + text.strip(" \t\r") + "}"), got)
        self.assertIn('"big":123456789012345678901234567890,"small":-0.000001e-30,"f":1.50', raw[2])

    def test_string_or_unset_changes_nothing(self):
        lines = [line for line, _ in OBJECTS] + NOT_OBJECTS + [json.dumps(EMF_EXAMPLE).encode()]
        for value in ("string", None):
            with self.subTest(value=value):
                self.s.reset()
                env = self.env(**({"QUARLEN_JSON_LINES": value} if value else {}))
                raw, _ = self.run_lines(env, lines)
                want = [self.envelope(line.rstrip(b"\r").decode("utf-8", "replace")) for line in lines]
                self.assertEqual([json.loads(m) for m in raw], want)

    def test_emf_lines_are_the_event(self):
        env = self.env(QUARLEN_JSON_LINES="embed")
        own_level = dict(EMF_EXAMPLE, level="WARN")
        # Not valid EMF (no Timestamp, no Metrics), still sent as the event.
        loose = {"_aws": {"CloudWatchMetrics": [{"Namespace": "n"}]}, "v": 1}
        lines = [json.dumps(EMF_EXAMPLE).encode(), json.dumps(own_level, indent=None).encode(),
                 json.dumps(loose).encode()]
        raw, _ = self.run_lines(env, lines)
        events = [json.loads(m) for m in raw]
        host = standin.hostname()
        self.assertEqual(list(events[0])[:3], ["instance", "image", "level"])
        self.assertEqual(events[0], dict({"instance": host, "image": IMAGE, "level": "INFO"}, **EMF_EXAMPLE))
        self.assertEqual(events[0]["time"], 100)
        self.assertEqual(events[1]["level"], "WARN")
        self.assertEqual(list(events[1])[:2], ["instance", "image"])
        self.assertEqual(events[1], dict({"instance": host, "image": IMAGE}, **own_level))
        self.assertEqual(events[2], dict({"instance": host, "image": IMAGE, "level": "INFO"}, **loose))
        for e in events[:2]:
            jsonschema.validate(e, EMF_SCHEMA)
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.validate(events[2], EMF_SCHEMA)

    def test_cut_line_and_joined_event(self):
        # A JSON line too long for the splitter goes in pieces, each a string,
        # even where a piece alone would be an object.
        env = self.env(QUARLEN_JSON_LINES="embed")
        long_line = b'{"a":1}' + b" " * 70000 + b'{"b":2}'
        raw, _ = self.run_lines(env, [b"before", long_line, b'{"after":1}'])
        messages = [json.loads(m)["message"] for m in raw]
        self.assertEqual(messages[0], "before")
        self.assertEqual(messages[-1], {"after": 1})
        pieces = messages[1:-1]
        self.assertGreater(len(pieces), 1)
        self.assertTrue(all(isinstance(p, str) for p in pieces), [p[:20] for p in pieces])
        self.assertEqual("".join(pieces).encode(), long_line)

        # A multi-line event is judged on its joined text.
        self.s.reset()
        env = self.env(QUARLEN_JSON_LINES="embed", QUARLEN_MULTILINE_START="^[{]")
        raw, _ = self.run_lines(env, [b"{", b'  "ms": 612,', b'  "tags": ["a"]', b"}", b"{ not json", b"}"])
        messages = [json.loads(m)["message"] for m in raw]
        self.assertEqual(messages, [{"ms": 612, "tags": ["a"]}, "{ not json\n}"])

    def test_debug_line_and_dump_show_the_event_as_sent(self):
        env = self.env(QUARLEN_JSON_LINES="embed")
        self.s.add_faults([{"op": "PutLogEvents", "type": "InvalidParameterException", "message": "bad"}])
        status, err = run_agent(BINARY, env, b'{"ms":612}\nplain\n', args=("-X",))
        self.assertEqual(status, 0, err[-3000:])
        j_lines = [json.loads(line[3:]) for line in err.splitlines() if line.startswith("J: ")]
        want = [self.envelope({"ms": 612}), self.envelope("plain")]
        self.assertEqual(j_lines, want)
        self.assertEqual([m for m, _ in standin.failed_batches(err)], want)

    def test_other_values_refused_at_start(self):
        for value in ("EMBED", "json", "embed "):
            with self.subTest(value=value):
                env = self.env(QUARLEN_JSON_LINES=value)
                status, err = run_agent(BINARY, env, b"x\n")
                self.assertEqual(status, 1, err)
                self.assertEqual(standin.logged_lines(err),
                                 ['Invalid QUARLEN_JSON_LINES: "%s" is not string or embed' % value])
                self.assertEqual(self.s.stats()["requests"], {})


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
