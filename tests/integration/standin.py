"""Helpers for the tests that run the built agent against loopback peers:
the local CloudWatch Logs stand-in (tools/cwlogs_standin.py), moto, the
agent's environment, and the parsing of what the agent writes to stderr.

Every run of the agent made through here points at a loopback endpoint,
has the instance metadata service disabled and a throw-away HOME, so
nothing ever reaches AWS.
"""

import datetime
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STANDIN = os.path.join(REPO, "tools", "cwlogs_standin.py")

# Variables of the parent environment the agent must never see: credentials,
# regions, profiles and proxies could send it somewhere other than loopback.
_SCRUB_PREFIXES = ("AWS_", "QUARLEN_")
_SCRUB_NAMES = {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY", "https_proxy",
                "http_proxy", "no_proxy", "all_proxy", "USERPROFILE"}


def agent_binary():
    if len(sys.argv) < 2:
        sys.exit("usage: %s <path to quarlen-logs-agent> [unittest args]" % sys.argv[0])
    path = os.path.abspath(sys.argv.pop(1))
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hostname():
    try:
        with open("/proc/sys/kernel/hostname") as f:
            return f.read().rstrip("\n")
    except OSError:
        return socket.gethostname()


def stop_process(proc):
    """Ends a peer this test started: SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class AgentEnv:
    """A scrubbed environment for the agent, with its own HOME."""

    def __init__(self, endpoint, env_name="it", image="app:1.2:x", ca_bundle=None, **extra):
        self.home = tempfile.mkdtemp(prefix="qla-home-")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(_SCRUB_PREFIXES) and k not in _SCRUB_NAMES}
        env.update({
            "HOME": self.home,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
            "QUARLEN_CLOUDWATCHLOGS_ENDPOINT": endpoint,
            "QUARLEN_ENV": env_name,
            "QUARLEN_IMAGE_COORDINATES": image,
            "NO_PROXY": "127.0.0.1,localhost",
        })
        if ca_bundle:
            env["AWS_CA_BUNDLE"] = ca_bundle
        # ASan's leak check would turn the agent's deliberate exit without
        # clean-up into a failure status.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.update(extra)
        self.env = env
        self.group = "quarlen/" + env_name
        self.stream = image.split(":", 1)[0]

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)


def run_agent(binary, env, data, args=(), timeout=300):
    """Runs the agent with `data` (bytes) on stdin; returns (status, stderr text)."""
    p = subprocess.run([binary, *args], input=data, env=env.env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=timeout)
    assert p.stdout == b"", "the agent wrote to stdout: %r" % p.stdout[:200]
    return p.returncode, p.stderr.decode("utf-8", "replace")


class AgentProcess:
    """The agent as a child whose stdin is fed piece by piece."""

    def __init__(self, binary, env, args=()):
        self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env.env)
        self._err = []
        self._out = []
        self._threads = [threading.Thread(target=self._drain, args=(self.proc.stderr, self._err)),
                         threading.Thread(target=self._drain, args=(self.proc.stdout, self._out))]
        for t in self._threads:
            t.daemon = True
            t.start()
        self.broken = False

    @staticmethod
    def _drain(stream, sink):
        while True:
            b = stream.read1(65536)  # whatever is there: callers watch it grow
            if not b:
                return
            sink.append(b)

    def stderr_so_far(self):
        return b"".join(self._err).decode("utf-8", "replace")

    def write(self, data):
        """Writes to the agent's stdin; False once the agent stopped reading."""
        if self.broken:
            return False
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            self.broken = True
            return False

    def finish(self, timeout=300):
        """Closes stdin, waits; returns (status, stderr text)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        status = self.proc.wait(timeout=timeout)
        for t in self._threads:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert not self._out, "the agent wrote to stdout"
        return status, b"".join(self._err).decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:  # unflushed input to a child that is gone
                pass


def await_start(proc, path, what, timeout, cleanup):
    """Waits until the child `proc` has written `path`, its sign of life;
    calls `cleanup` and fails when it exits or `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            cleanup()
            raise RuntimeError("%s did not start" % what)
        time.sleep(0.05)


# --- the agent's resources, read from /proc ---

class Sample:
    """One reading of the agent: `t` seconds into the run; `rss` the peak RSS
    in KiB since the reading before (or the RSS now, see Sampler); `threads`
    the entries of /proc/PID/task; `fds` the entries of /proc/PID/fd (as
    settled, see Sampler) and `fds_seen` the count first read; `cpu` utime +
    stime in clock ticks; `after_upload` whether the first upload had been
    accepted before it was taken."""

    __slots__ = ("t", "rss", "threads", "fds", "fds_seen", "cpu", "after_upload")

    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)

    def as_dict(self):
        return {k: getattr(self, k) for k in self.__slots__}


def proc_status(pid):
    """VmHWM and VmRSS of a live process, in KiB."""
    hwm = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return hwm, rss


def cpu_ticks(pid):
    """utime + stime of a live process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)


def count_entries(pid, what):
    return len(os.listdir("/proc/%d/%s" % (pid, what)))


class Sampler(threading.Thread):
    """Reads the agent every `period` seconds until stopped or it exits.

    RSS: VmHWM, which is then reset by writing 5 to /proc/PID/clear_refs, so
    each sample holds the exact peak since the one before; where the reset
    is refused, the RSS at the sample. Descriptors: once the baseline is
    known (the first sample after the first upload was accepted), a count
    that differs from it is read again every 50 ms for up to half a second
    and the last count read is kept: a connection being replaced shows for
    moments only, a leaked descriptor stays."""

    def __init__(self, pid, start, period, uploaded):
        super().__init__(daemon=True)
        self.pid = pid
        self.start_time = start
        self.period = period
        self.uploaded = uploaded  # callable: has the first upload been accepted?
        self.samples = []
        self.baseline = None  # the first Sample after the first upload
        self.hwm_reset = True
        self.halt = threading.Event()

    def read(self):
        hwm, rss = proc_status(self.pid)
        if self.hwm_reset:
            try:
                with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                    f.write("5")
            except OSError:
                self.hwm_reset = False
        peak = hwm if self.hwm_reset else rss
        threads = count_entries(self.pid, "task")
        fds = seen = count_entries(self.pid, "fd")
        if self.baseline is not None:
            for _ in range(10):
                if fds == self.baseline.fds:
                    break
                time.sleep(0.05)
                fds = count_entries(self.pid, "fd")
        return Sample(t=round(time.monotonic() - self.start_time, 2), rss=peak, threads=threads,
                      fds=fds, fds_seen=seen, cpu=cpu_ticks(self.pid), after_upload=False)

    def run(self):
        next_at = time.monotonic()
        while not self.halt.is_set():
            try:
                after = self.baseline is not None or self.uploaded()
            except Exception:  # the peer asked was busy: ask again next time
                after = False
            try:
                s = self.read()
            except (OSError, ValueError, IndexError):
                return  # the agent is gone
            s.after_upload = after
            self.samples.append(s)
            if after and self.baseline is None:
                self.baseline = s
            next_at += self.period
            self.halt.wait(max(0.0, next_at - time.monotonic()))

    def finish(self):
        self.halt.set()
        self.join()
        try:  # a last reading at the end of the run, while the agent lives
            s = self.read()
            s.after_upload = self.baseline is not None
            self.samples.append(s)
        except (OSError, ValueError, IndexError):
            pass


class StandIn:
    """The local CloudWatch Logs stand-in as a child process."""

    def __init__(self, tls=False, faults=None, quiet=True, extra_args=(), check_tokens=False):
        self.dir = tempfile.mkdtemp(prefix="qla-standin-")
        ready = os.path.join(self.dir, "ready.json")
        cmd = [sys.executable, STANDIN, "--port", "0", "--ready-file", ready,
               "--log", os.path.join(self.dir, "arrivals.log")]
        if tls:
            cmd.append("--tls")
        if quiet:
            cmd.append("--quiet")
        if check_tokens:  # sequence tokens enforced, as by the service before 2023
            cmd.append("--check-tokens")
        cmd += list(extra_args)
        if faults is not None:
            path = os.path.join(self.dir, "faults.json")
            with open(path, "w") as f:
                json.dump(faults, f)
            cmd += ["--faults", path]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        await_start(self.proc, ready, "the stand-in", 30, self.stop)
        with open(ready) as f:
            info = json.load(f)
        self.port = info["port"]
        self.url = info["url"]
        self.cert = info["cert"]
        self._ctx = ssl.create_default_context(cafile=self.cert) if self.cert else None

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _call(self, method, path, data=None):
        body = None if data is None else json.dumps(data).encode()
        req = urllib.request.Request(self.url + path, data=body, method=method)
        with urllib.request.urlopen(req, timeout=30, context=self._ctx) as r:
            return json.loads(r.read())

    def add_faults(self, faults, replace=False):
        return self._call("POST", "/__control/faults", {"faults": faults, "replace": replace})

    def reset(self, check_tokens=None, credentials=None):
        """Forgets streams, faults and stats; `check_tokens` (when given)
        turns the enforcement of sequence tokens on or off; `credentials`
        ({"access_key", "secret_key", "session_token"}) are the ones every
        signature is then checked against."""
        body = {}
        if check_tokens is not None:
            body["check_tokens"] = check_tokens
        if credentials is not None:
            body["credentials"] = credentials
        return self._call("POST", "/__control/reset", body)

    def stats(self):
        return self._call("GET", "/__control/stats")

    def events(self, group, stream):
        """Events of one stream, in arrival order (empty when it does not exist)."""
        q = urllib.parse.urlencode({"group": group, "stream": stream})
        found = self._call("GET", "/__control/events?" + q)["streams"]
        return found[0]["events"] if found else []

    def api(self, op, request):
        """One API call, e.g. api("create_log_group", {...}), signed with the
        placeholder credentials by a signer of our own (no boto3 needed).
        Raises ServiceError for an error reply."""
        target = "Logs_20140328." + "".join(w.capitalize() for w in op.split("_"))
        body = json.dumps(request).encode()
        headers = sign_v4("127.0.0.1:%d" % self.port, target, body)
        req = urllib.request.Request(self.url + "/", data=body, method="POST", headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30, context=self._ctx) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            err = json.loads(e.read() or b"{}")
            raise ServiceError(err.get("__type", ""), err.get("message", ""), e.code) from None

    def put_records(self):
        return [r for r in self.stats()["records"] if r["op"] == "PutLogEvents"]



class PromptEndpoint:
    """bench/prompt_endpoint.py as a child process: it answers every request
    at once, after `stall` seconds for the first (and every PutLogEvents
    after `delay` seconds); `keep` records what arrives, for arrivals()."""

    def __init__(self, stall=0.0, keep=False, delay=0.0):
        self.dir = tempfile.mkdtemp(prefix="qla-prompt-")
        self.keep = os.path.join(self.dir, "bodies") if keep else None
        ready = os.path.join(self.dir, "ready.json")
        cmd = [sys.executable, os.path.join(REPO, "bench", "prompt_endpoint.py"),
               "--dir", self.dir, "--stall", str(stall), "--delay", str(delay)]
        if self.keep:
            cmd += ["--keep", self.keep]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE)
        await_start(self.proc, ready, "the prompt endpoint", 30, self.close)
        with open(ready) as f:
            info = json.load(f)
        self.url, self.cert = info["url"], info["cert"]

    def _end(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)

    def finish(self):
        """Stops the endpoint; returns its stats."""
        self._end()
        with open(os.path.join(self.dir, "stats.json")) as f:
            return json.load(f)

    def arrivals(self):
        """Stops the endpoint; returns (arrival time, body) per PutLogEvents."""
        self._end()
        out = []
        with open(self.keep, "rb") as f:
            for line in f:
                t, _, body = line.partition(b" ")
                out.append((float(t), body))
        return out

    def close(self):
        if self.proc.poll() is None:
            stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RoutingProxy:
    """tests/net/fault_server.py as a forward proxy that tunnels CONNECTs for
    each of `routes` ({"host:443": loopback port}) to that port and refuses
    every other host; `connects()` lists the tunnels asked for."""

    def __init__(self, routes):
        self.dir = tempfile.mkdtemp(prefix="qla-proxy-")
        self.log = os.path.join(self.dir, "proxy.jsonl")
        port_file = os.path.join(self.dir, "port")
        cmd = [sys.executable, os.path.join(REPO, "tests", "net", "fault_server.py"),
               "--mode", "proxy", "--log", self.log, "--port-file", port_file]
        for target, port in routes.items():
            cmd += ["--route", "%s=127.0.0.1:%d" % (target, port)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        await_start(self.proc, port_file, "the proxy", 20, self.stop)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "http://127.0.0.1:%d" % self.port

    def connects(self):
        """The CONNECT records, in order, each with its "target" ("host:port")."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [r for r in map(json.loads, f) if r.get("event") == "connect"]

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class ServiceError(Exception):
    def __init__(self, code, message, status):
        super().__init__("%s: %s" % (code, message))
        self.code, self.message, self.status = code, message, status


def sign_v4(host, target, body, access_key="fakes", secret_key="fakes", region="us-east-1"):
    """Headers of a JSON 1.1 request signed with Signature Version 4."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    headers = {"content-type": "application/x-amz-json-1.1", "host": host,
               "x-amz-date": amz_date, "x-amz-target": target}
    names = sorted(headers)
    canonical = "\n".join(["POST", "/", "", "".join("%s:%s\n" % (n, headers[n]) for n in names),
                           ";".join(names), hashlib.sha256(body).hexdigest()])
    scope = "%s/%s/logs/aws4_request" % (day, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret_key).encode()
    for part in (day, region, "logs", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access_key, scope, ";".join(names), signature)
    del headers["host"]  # urllib sends it, with the same value
    return headers


class Moto:
    """moto_server on a free loopback port. With `recording` (a file's path),
    moto writes every request it receives there, one JSON object a line
    (its recorder: headers, method, url, body), from the start."""

    def __init__(self, recording=None):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        exe = shutil.which("moto_server")
        cmd = [exe] if exe else [sys.executable, "-m", "moto.server"]
        self.log = tempfile.TemporaryFile()
        env = None
        if recording:
            env = dict(os.environ, MOTO_ENABLE_RECORDING="true", MOTO_RECORDER_FILEPATH=recording)
        self.proc = subprocess.Popen(cmd + ["-H", "127.0.0.1", "-p", str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(self.url + "/moto-api/", timeout=2).read()
                break
            except Exception:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("moto_server did not start")
                time.sleep(0.2)

    def client(self, service="logs"):
        import boto3
        return boto3.client(service, endpoint_url=self.url, region_name="us-east-1",
                            aws_access_key_id="fakes", aws_secret_access_key="fakes")

    def stop(self):
        stop_process(self.proc)
        self.log.close()


# --- what the agent writes to stderr ---

# A timestamped line, found anywhere in a line of stderr.
TIMESTAMPED = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def logged_lines(stderr):
    """The messages of the agent's timestamped lines, in order."""
    out = []
    for line in stderr.splitlines():
        m = TIMESTAMPED.search(line)
        if m:
            out.append(m.group(1))
    return out


def failed_batches(stderr):
    """Every event of every "batch failed: " dump, as (envelope dict, timestamp)."""
    out = []
    for line in stderr.splitlines():
        if "batch failed: " in line:
            line = line.split("batch failed: ", 1)[1]
        if line.startswith('[{"Message":'):
            for e in json.loads(line):
                out.append((json.loads(e["Message"]), e["Timestamp"]))
    return out


_READABLE = re.compile(r'^\{\n  Message: "((?:[^"\\]|\\.)*)",\n  Timestamp: (-?\d+)\n\}$', re.M)


def _unquote(text):
    try:
        return json.loads('"' + text + '"')
    except ValueError:
        return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


def readable_events(stderr):
    """Events written in readable form (queue full), as (envelope dict, timestamp)."""
    return [(json.loads(_unquote(m.group(1))), int(m.group(2))) for m in _READABLE.finditer(stderr)]


def envelopes(events):
    """Decoded envelopes of stand-in or service events."""
    return [json.loads(e["message"]) for e in events]
