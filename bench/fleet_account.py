"""One AWS account and region of CloudWatch Logs, as a fleet of agents sees
it: the account stand-in of the fleet simulation (bench/fleet.py).

A single process, one asyncio event loop, HTTP/1.1 with keep-alive on
127.0.0.1, the JSON protocol (X-Amz-Target Logs_20140328.<Operation>),
gzip bodies accepted. Signatures are not checked; the access key ID in the
Authorization header names the agent (the fleet gives each its own).

Quotas: one token bucket per operation for the whole account, its burst
equal to its rate (the service's real throttling is not public: this is the
assumption). A request over its operation's quota is answered at once with
HTTP 400 ThrottlingException "Rate exceeded", before anything else is
looked at, and changes nothing. Then, in this order: the batch limits
(InvalidParameterException, each one a violation the report counts), the
group, the stream.

It stores no events: it counts, per agent and line number, how often each
line of the fleet's writers (bench/fleet_writer.c) was accepted, and the
delay from the line's write time to the first acceptance. On
POST /__fleet/dump {"path": FILE} it writes all it counted to FILE (pickle)
and replies; POST /__fleet/quit ends it.

Run: python3 fleet_account.py --port P --put-rate 100 --stream-rate 5
         --group-rate 1 [--group NAME] [--ready-file FILE]
"""

import argparse
import asyncio
import gzip
import json
import os
import pickle
import re
import resource
import sys
import time
import zlib
from array import array

TARGET_PREFIX = b"logs_20140328."
MAX_BATCH_EVENTS = 10_000
MAX_BATCH_BYTES = 1_048_576
EVENT_OVERHEAD = 26
MAX_EVENT_BYTES = 262_144
MAX_SPAN_MS = 24 * 3600 * 1000
# A writer's line: "F<agent> <sequence> <write time, microseconds> x...".
TOKEN = re.compile(rb"F(\d{5}) (\d{10}) (\d{16}) ")
KEY_ID = re.compile(rb"Credential=([^/,\s]+)/")
STREAM_AGENT = re.compile(r"(\d+)$")
DELAY_SLOTS = 3_600_001  # milliseconds, the last one "an hour or more"


class ApiError(Exception):
    def __init__(self, code, message, violation=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.violation = violation  # the batch limit broken, if any


class Bucket:
    """A token bucket, burst = rate, full at start; rate <= 0: no quota."""

    def __init__(self, rate):
        self.rate = float(rate)
        self.tokens = self.rate
        self.last = time.monotonic()

    def take(self, now):
        if self.rate <= 0:
            return True
        self.tokens = min(self.rate, self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens >= 1.0:
            self.tokens -= 1.0
            return True
        return False


class OpStats:
    __slots__ = ("calls", "accepted", "throttled", "errors", "per_agent", "per_agent_ok", "busy",
                 "events", "bytes")

    def __init__(self):
        self.calls = 0
        self.accepted = 0
        self.throttled = 0
        self.errors = {}     # error code -> count (throttling not included)
        self.per_agent = {}  # agent -> calls
        self.per_agent_ok = {}  # agent -> calls accepted
        self.busy = 0.0      # seconds spent handling these requests
        self.events = 0      # PutLogEvents: events accepted
        self.bytes = 0       # request bytes as received

    def as_dict(self):
        return {k: getattr(self, k) for k in self.__slots__}


class Account:
    def __init__(self, args):
        self.buckets = {"PutLogEvents": Bucket(args.put_rate),
                        "CreateLogStream": Bucket(args.stream_rate),
                        "CreateLogGroup": Bucket(args.group_rate)}
        self.groups = {}  # name -> {stream name: creation epoch}
        if args.group:
            self.groups[args.group] = {}
        self.stats = {}
        self.violations = []      # (epoch, agent, message), the first 100
        self.violation_count = 0
        self.protocol_errors = 0  # requests the stand-in could not read
        self.accepted = {}        # agent -> bytearray, acceptances per line number
        self.delay_ms = array("q", bytes(8 * DELAY_SLOTS))
        self.delay_max_us = 0
        self.delay_sum_us = 0
        self.first_accepts = 0
        self.unknown_lines = 0    # tokens in accepted events that no writer could have made
        self.timeline = {}        # second since start -> {"put_ok", "put_throttled", ...}
        self.events_per_put = {}  # events in an accepted put -> count
        self.start_epoch = time.time()
        self.connections = 0
        self.max_connections = 0
        self.loop_lag_max = 0.0
        self.reply_delay = args.reply_delay

    def op(self, name):
        s = self.stats.get(name)
        if s is None:
            s = self.stats[name] = OpStats()
        return s

    def tick(self, now_epoch, key):
        sec = int(now_epoch - self.start_epoch)
        t = self.timeline.get(sec)
        if t is None:
            t = self.timeline[sec] = {}
        t[key] = t.get(key, 0) + 1

    # --- operations ---

    def throttled(self, name):
        """Whether the account's quota refuses this request: asked first,
        before the body is read, so that a throttled request changes nothing."""
        bucket = self.buckets.get(name)
        return bucket is not None and not bucket.take(time.monotonic())

    def handle(self, name, agent, body, now_epoch):
        """Returns the reply (a dict) or raises ApiError; the quota passed."""
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            raise ApiError("SerializationException", "the body is not JSON")
        if not isinstance(req, dict):
            raise ApiError("SerializationException", "the body is not a JSON object")
        if name == "PutLogEvents":
            return self.put(agent, req, body, now_epoch)
        if name == "CreateLogStream":
            g = self.groups.get(req.get("logGroupName"))
            if g is None:
                raise ApiError("ResourceNotFoundException", "The specified log group does not exist.")
            stream = req.get("logStreamName") or ""
            if not stream:
                raise ApiError("InvalidParameterException", "1 validation error detected: logStreamName")
            if stream in g:
                raise ApiError("ResourceAlreadyExistsException", "The specified log stream already exists")
            g[stream] = now_epoch
            return {}
        if name == "CreateLogGroup":
            group = req.get("logGroupName") or ""
            if not group:
                raise ApiError("InvalidParameterException", "1 validation error detected: logGroupName")
            if group in self.groups:
                raise ApiError("ResourceAlreadyExistsException", "The specified log group already exists")
            self.groups[group] = {}
            return {}
        if name == "PutRetentionPolicy":
            if req.get("logGroupName") not in self.groups:
                raise ApiError("ResourceNotFoundException", "The specified log group does not exist.")
            return {}
        if name == "DescribeLogStreams":
            g = self.groups.get(req.get("logGroupName"))
            if g is None:
                raise ApiError("ResourceNotFoundException", "The specified log group does not exist.")
            prefix = req.get("logStreamNamePrefix") or ""
            return {"logStreams": [{"logStreamName": s, "creationTime": int(t * 1000)}
                                   for s, t in sorted(g.items()) if s.startswith(prefix)][:50]}
        if name == "DescribeLogGroups":
            prefix = req.get("logGroupNamePrefix") or ""
            return {"logGroups": [{"logGroupName": g} for g in sorted(self.groups)
                                  if g.startswith(prefix)][:50]}
        raise ApiError("UnknownOperationException", "unknown operation " + name)

    def put(self, agent, req, body, now_epoch):
        events = req.get("logEvents")
        if not isinstance(events, list) or not events:
            raise ApiError("InvalidParameterException", "logEvents must hold at least one event",
                           "empty batch")
        if len(events) > MAX_BATCH_EVENTS:
            raise ApiError("InvalidParameterException",
                           "1 validation error detected: Value at 'logEvents' failed to satisfy "
                           "constraint: Member must have length less than or equal to 10000",
                           "%d events" % len(events))
        size = 0
        first_ts = last_ts = None
        for e in events:
            m = e.get("message") if isinstance(e, dict) else None
            ts = e.get("timestamp") if isinstance(e, dict) else None
            if not isinstance(m, str) or not isinstance(ts, int) or not m:
                raise ApiError("InvalidParameterException",
                               "each log event needs a message and a timestamp", "empty message")
            n = (len(m) if m.isascii() else len(m.encode("utf-8"))) + EVENT_OVERHEAD
            if n > MAX_EVENT_BYTES:
                raise ApiError("InvalidParameterException",
                               "Log event too large: %d bytes exceeds limit of %d" % (n, MAX_EVENT_BYTES),
                               "event of %d bytes" % n)
            size += n
            if last_ts is not None and ts < last_ts:
                raise ApiError("InvalidParameterException",
                               "Log events in a single PutLogEvents request must be in chronological order.",
                               "events out of time order")
            if first_ts is None:
                first_ts = ts
            last_ts = ts
        if size > MAX_BATCH_BYTES:
            raise ApiError("InvalidParameterException",
                           "Upload too large: %d bytes exceeds limit of %d" % (size, MAX_BATCH_BYTES),
                           "batch of %d bytes" % size)
        if last_ts - first_ts >= MAX_SPAN_MS:
            raise ApiError("InvalidParameterException",
                           "The batch of log events in a single PutLogEvents request cannot span "
                           "more than 24 hours.", "batch spans %d ms" % (last_ts - first_ts))
        g = self.groups.get(req.get("logGroupName"))
        if g is None:
            raise ApiError("ResourceNotFoundException", "The specified log group does not exist.")
        if req.get("logStreamName") not in g:
            raise ApiError("ResourceNotFoundException", "The specified log stream does not exist.")
        self.events_per_put[len(events)] = self.events_per_put.get(len(events), 0) + 1
        self.op("PutLogEvents").events += len(events)
        self.count_lines(body, now_epoch)
        return {"nextSequenceToken": "0"}

    def count_lines(self, body, now_epoch):
        now_us = int(now_epoch * 1e6)
        accepted = self.accepted
        delay_ms = self.delay_ms
        for m in TOKEN.finditer(body):
            agent = int(m.group(1))
            seq = int(m.group(2))
            counts = accepted.get(agent)
            if counts is None:
                counts = accepted[agent] = bytearray(max(1024, seq + 1))
            elif seq >= len(counts):
                if seq > 1 << 31:
                    self.unknown_lines += 1
                    continue
                counts.extend(bytes(max(seq + 1 - len(counts), len(counts))))
            c = counts[seq]
            if c == 0:
                d = now_us - int(m.group(3))
                if d < 0:
                    d = 0
                self.first_accepts += 1
                self.delay_sum_us += d
                if d > self.delay_max_us:
                    self.delay_max_us = d
                slot = d // 1000
                delay_ms[slot if slot < DELAY_SLOTS else DELAY_SLOTS - 1] += 1
            if c < 255:
                counts[seq] = c + 1

    def dump(self, path):
        data = {
            "start_epoch": self.start_epoch,
            "stats": {k: v.as_dict() for k, v in self.stats.items()},
            "groups": {g: dict(s) for g, s in self.groups.items()},
            "violations": self.violations,
            "violation_count": self.violation_count,
            "protocol_errors": self.protocol_errors,
            "accepted": {a: bytes(c) for a, c in self.accepted.items()},
            "delay_ms": self.delay_ms.tobytes(),
            "delay_max_us": self.delay_max_us,
            "delay_sum_us": self.delay_sum_us,
            "first_accepts": self.first_accepts,
            "unknown_lines": self.unknown_lines,
            "timeline": self.timeline,
            "events_per_put": self.events_per_put,
            "max_connections": self.max_connections,
            "loop_lag_max": self.loop_lag_max,
            "cpu_seconds": time.process_time(),
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        }
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump(data, f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(tmp, path)


def reply_bytes(status, payload, extra=b""):
    body = json.dumps(payload, separators=(",", ":")).encode()
    reason = b"OK" if status == 200 else b"Bad Request"
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/x-amz-json-1.1\r\n"
            b"x-amzn-RequestId: 00000000-0000-0000-0000-000000000000\r\n%s"
            b"Content-Length: %d\r\n\r\n" % (status, reason, extra, len(body))) + body


THROTTLED = reply_bytes(400, {"__type": "ThrottlingException", "message": "Rate exceeded"},
                        b"x-amzn-ErrorType: ThrottlingException\r\n")


class Connection(asyncio.Protocol):
    def __init__(self, account, quit_event):
        self.account = account
        self.quit_event = quit_event
        self.buf = bytearray()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        a = self.account
        a.connections += 1
        a.max_connections = max(a.max_connections, a.connections)

    def connection_lost(self, exc):
        self.account.connections -= 1

    def data_received(self, data):
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buf[:end])
            lines = head.split(b"\r\n")
            headers = {}
            for h in lines[1:]:
                k, _, v = h.partition(b":")
                headers[k.strip().lower()] = v.strip()
            if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
                self.account.protocol_errors += 1
                self.transport.write(reply_bytes(400, {"__type": "SerializationException",
                                                       "message": "chunked bodies are not read here"}))
                self.transport.close()
                return
            try:
                length = int(headers.get(b"content-length", b"0"))
            except ValueError:
                length = -1
            if length < 0:
                self.account.protocol_errors += 1
                self.transport.close()
                return
            if len(self.buf) < end + 4 + length:
                if headers.get(b"expect", b"").lower() == b"100-continue" and not getattr(self, "_continued", False):
                    self._continued = True
                    self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                return
            self._continued = False
            body = bytes(self.buf[end + 4:end + 4 + length])
            del self.buf[:end + 4 + length]
            request_line = lines[0].split(b" ")
            out = self.request(request_line, headers, body)
            close = headers.get(b"connection", b"").lower() == b"close"
            if self.account.reply_delay > 0 and not (
                    len(request_line) > 1 and request_line[1].startswith(b"/__fleet/")):
                # The service's own latency: the reply waits, the loop does not.
                asyncio.get_running_loop().call_later(self.account.reply_delay, self.reply, out, close)
            else:
                self.reply(out, close)
            if close:
                return

    def reply(self, out, close):
        if self.transport.is_closing():
            return
        self.transport.write(out)
        if close:
            self.transport.close()

    def request(self, request_line, headers, body):
        a = self.account
        path = request_line[1] if len(request_line) > 1 else b"/"
        if path.startswith(b"/__fleet/"):
            return self.control(path, body)
        started = time.perf_counter()
        now_epoch = time.time()
        target = headers.get(b"x-amz-target", b"")
        name = target[len(TARGET_PREFIX):].decode("ascii", "replace") \
            if target.lower().startswith(TARGET_PREFIX) else "(no target)"
        m = KEY_ID.search(headers.get(b"authorization", b""))
        key = m.group(1).decode("ascii", "replace") if m else ""
        agent = int(key[5:]) if key.startswith("fleet") and key[5:].isdigit() else -1
        st = a.op(name)
        st.calls += 1
        st.bytes += len(body)
        st.per_agent[agent] = st.per_agent.get(agent, 0) + 1
        if a.throttled(name):
            st.throttled += 1
            a.tick(now_epoch, name + " throttled")
            st.busy += time.perf_counter() - started
            return THROTTLED
        if headers.get(b"content-encoding", b"").lower() == b"gzip":
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError, zlib.error):
                a.protocol_errors += 1
                st.errors["SerializationException"] = st.errors.get("SerializationException", 0) + 1
                return reply_bytes(400, {"__type": "SerializationException", "message": "bad gzip"})
        try:
            payload = a.handle(name, agent, body, now_epoch)
            st.accepted += 1
            st.per_agent_ok[agent] = st.per_agent_ok.get(agent, 0) + 1
            out = reply_bytes(200, payload)
            a.tick(now_epoch, name + " ok")
        except ApiError as e:
            st.errors[e.code] = st.errors.get(e.code, 0) + 1
            a.tick(now_epoch, name + " " + e.code)
            if e.violation or e.code in ("SerializationException", "UnknownOperationException"):
                a.violation_count += 1
                if len(a.violations) < 100:
                    a.violations.append((now_epoch, agent, name, e.violation or e.message))
            out = reply_bytes(400, {"__type": e.code, "message": e.message},
                              b"x-amzn-ErrorType: %s\r\n" % e.code.encode())
        st.busy += time.perf_counter() - started
        return out

    def control(self, path, body):
        if path.startswith(b"/__fleet/ping"):
            return reply_bytes(200, {"ok": True})
        if path.startswith(b"/__fleet/dump"):
            req = json.loads(body or b"{}")
            self.account.dump(req["path"])
            return reply_bytes(200, {"ok": True})
        if path.startswith(b"/__fleet/quit"):
            self.quit_event.set()
            return reply_bytes(200, {"ok": True})
        return reply_bytes(404, {"__type": "NotFound", "message": "no such control"})


async def watch_lag(account):
    """The event loop's lateness: how long a 20 ms timer waits past its time."""
    loop = asyncio.get_running_loop()
    while True:
        t = loop.time()
        await asyncio.sleep(0.02)
        late = loop.time() - t - 0.02
        if late > account.loop_lag_max:
            account.loop_lag_max = late


async def serve(args):
    account = Account(args)
    quit_event = asyncio.Event()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Connection(account, quit_event), "127.0.0.1",
                                      args.port, backlog=4096, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    lag = asyncio.ensure_future(watch_lag(account))
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.ready_file + ".tmp", args.ready_file)
    await quit_event.wait()
    lag.cancel()
    server.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--put-rate", type=float, default=100)
    ap.add_argument("--stream-rate", type=float, default=5)
    ap.add_argument("--group-rate", type=float, default=1)
    ap.add_argument("--group", default="", help="a log group that exists at start")
    ap.add_argument("--ready-file", default="", help="written with the port once listening")
    ap.add_argument("--reply-delay", type=float, default=0.0,
                    help="seconds every reply waits, as the service's latency (0: none)")
    args = ap.parse_args(argv)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
