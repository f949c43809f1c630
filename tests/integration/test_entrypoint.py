"""packaging/entrypoint.sh as PID 1 of a fresh PID namespace (as in a
container): SIGTERM to PID 1 reaches the application only, every line the
application wrote arrives, and the exit status is the application's.

Run as root: python3 test_entrypoint.py <path to quarlen-logs-agent>
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, StandIn  # noqa: E402

BINARY = None
ENTRYPOINT = os.path.join(standin.REPO, "packaging", "entrypoint.sh")

# Writes numbered lines to stdout and stderr until SIGTERM, says so on both,
# then exits with status 42 (or, with "die", lets the signal kill it).
APP = r"""
import os, signal, sys, time
state_dir, mode = sys.argv[1], sys.argv[2]
seen = []
# As a C program starts: SIGINT at its default action, unless it came ignored.
if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
if mode == "handle":
    signal.signal(signal.SIGTERM, lambda n, f: seen.append(n))
count = os.open(os.path.join(state_dir, "count"), os.O_WRONLY | os.O_CREAT)
n = 0
while not seen:
    print("out %d" % n, flush=True)
    print("err %d" % n, file=sys.stderr, flush=True)
    n += 1
    os.pwrite(count, b"%12d" % n, 0)  # pairs written in full
    if n == 200:
        open(os.path.join(state_dir, "writing"), "w").close()
    time.sleep(0.002)
print("out saw SIGTERM", flush=True)
print("err saw SIGTERM", file=sys.stderr, flush=True)
sys.exit(42)
"""


def can_unshare():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


@unittest.skipUnless(can_unshare(), "needs unshare --pid (root)")
class EntrypointAsPid1(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = StandIn()
        # The agent the script finds on PATH.
        cls.bin_dir = tempfile.mkdtemp(prefix="qla-bin-")
        os.symlink(BINARY, os.path.join(cls.bin_dir, "quarlen-logs-agent"))

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def run_app(self, mode, image, sig=signal.SIGTERM):
        state = tempfile.mkdtemp(prefix="qla-app-")
        app = os.path.join(state, "app.py")
        with open(app, "w") as f:
            f.write(APP)
        env = AgentEnv(self.standin.url, env_name="entry", image=image)
        self.addCleanup(env.close)
        env.env["PATH"] = self.bin_dir + os.pathsep + env.env["PATH"]
        p = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", ENTRYPOINT,
                              sys.executable, app, state, mode], env=env.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(state, "writing")):
            if p.poll() is not None:
                self.fail(p.stderr.read().decode(errors="replace"))
            self.assertLess(time.monotonic(), deadline, "the application did not start")
            time.sleep(0.02)
        # unshare's child is PID 1 of the new namespace: the script.
        with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
            pid1 = int(f.read().split()[0])
        os.kill(pid1, sig)
        status = p.wait(120)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        with open(os.path.join(state, "count")) as f:
            count = int(f.read())
        events = self.standin.events(env.group, env.stream)
        by_level = {}
        for e in events:
            envelope = json.loads(e["message"])
            by_level.setdefault(envelope["level"], []).append(envelope["message"])
        return status, err, count, by_level

    def test_sigterm_reaches_the_application_and_every_line_arrives(self):
        status, err, count, got = self.run_app("handle", "handled:1")
        self.assertEqual(status, 42, err[-3000:])
        self.assertEqual(got["INFO"], ["out %d" % i for i in range(count)] + ["out saw SIGTERM"])
        self.assertEqual(got["ERROR"], ["err %d" % i for i in range(count)] + ["err saw SIGTERM"])
        # Both agents saw end of input and delivered before the script ended.
        self.assertEqual(err.count("Exiting..."), 2, err[-3000:])

    def test_application_killed_by_the_signal(self):
        status, err, count, got = self.run_app("die", "killed:1")
        self.assertEqual(status, 128 + signal.SIGTERM, err[-3000:])
        # The signal may have come between a pair's two lines.
        for level, prefix in (("INFO", "out"), ("ERROR", "err")):
            self.assertIn(len(got[level]), (count, count + 1))
            self.assertEqual(got[level], ["%s %d" % (prefix, i) for i in range(len(got[level]))])

    def test_sigint_reaches_an_application_that_leaves_it_at_its_default(self):
        # A shell starts background commands with SIGINT ignored; the
        # application must get it as it would in the foreground.
        status, err, count, got = self.run_app("die", "interrupted:1", signal.SIGINT)
        self.assertEqual(status, 128 + signal.SIGINT, err[-3000:])
        for level, prefix in (("INFO", "out"), ("ERROR", "err")):
            self.assertIn(len(got[level]), (count, count + 1))


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
