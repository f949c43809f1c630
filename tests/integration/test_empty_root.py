"""The shipped binary needs nothing from its host but a CA file: it runs in
an empty root (chroot into a directory holding the binary and a CA file,
and, for a name lookup, /etc/hosts) and delivers over TLS.

The binary given on the command line is used when it is statically linked;
otherwise the one named by QLA_STATIC_AGENT (set by `make test` to the
release build), which then must be static. Without either the test is
skipped.

  python3 tests/integration/test_empty_root.py build/release/quarlen-logs-agent
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import standin
from standin import AgentEnv, StandIn

BINARY = None


def is_static(path):
    p = subprocess.run(["ldd", path], capture_output=True, text=True)
    out = p.stdout + p.stderr
    return "statically linked" in out or "not a dynamic executable" in out


def static_agent():
    for path in (BINARY, os.environ.get("QLA_STATIC_AGENT")):
        if path and os.path.isfile(path) and is_static(path):
            return path
    return None


class EmptyRoot(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("chroot needs root")
        named = os.environ.get("QLA_STATIC_AGENT")
        if named:
            # Named as the shipped binary: it must be the self-contained one.
            self.assertTrue(os.path.isfile(named) and is_static(named),
                            f"{named} is not a statically linked agent")
        self.agent = static_agent()
        if self.agent is None:
            self.skipTest("no statically linked agent (run `make build`, set QLA_STATIC_AGENT)")
        self.s = StandIn(tls=True)
        self.addCleanup(self.s.stop)

    def run_in_root(self, files, endpoint, **extra):
        root = tempfile.mkdtemp(prefix="qla-root-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        shutil.copy(self.agent, os.path.join(root, "agent"))
        for inside, source in files.items():
            path = os.path.join(root, inside.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if source.startswith("/"):
                shutil.copy(source, path)
            else:
                with open(path, "w") as f:
                    f.write(source)
        env = AgentEnv(endpoint, HOME="/", **extra)
        self.addCleanup(env.close)
        # Only what the root holds may count.
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            env.env.pop(name, None)
        data = "".join("line %03d\n" % i for i in range(300)).encode()
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        p = subprocess.run([chroot, root, "/agent"], input=data, env=env.env,
                           capture_output=True, timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, err[-3000:])
        self.assertEqual(p.stdout, b"")
        got = [e["message"] for e in standin.envelopes(self.s.events(env.group, env.stream))]
        self.assertEqual(got, ["line %03d" % i for i in range(300)], err[-3000:])
        return env

    def test_no_dynamic_libraries(self):
        p = subprocess.run(["ldd", self.agent], capture_output=True, text=True)
        self.assertNotIn("=>", p.stdout)
        self.assertTrue(is_static(self.agent), p.stdout + p.stderr)

    def test_delivers_with_only_a_ca_file(self):
        self.run_in_root({"/ca.pem": self.s.cert}, self.s.url, AWS_CA_BUNDLE="/ca.pem")

    def test_resolves_names_and_finds_the_ca_file_where_a_distribution_keeps_it(self):
        # Alpine's place for the bundle, and a host name from /etc/hosts: the
        # certificate names "localhost", which is checked and sent as SNI.
        self.run_in_root({"/etc/ssl/cert.pem": self.s.cert,
                          "/etc/hosts": "127.0.0.1 localhost\n"},
                         "https://localhost:%d" % self.s.port)


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
