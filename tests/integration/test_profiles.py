"""Profiles as the SDKs read them, through the agent: for each profile of one
pair of shared files in a temporary HOME's .aws/ (a role from a source
profile, a chain of two, each credential_source, a web identity,
credential_process), the credentials the agent ends with are the ones
botocore resolves from the same files; what botocore refuses, the agent
refuses too, at start where it can tell.

STS is tests/aws/sts_mock.py on loopback: it checks every AssumeRole's
signature with botocore and derives its answer from the call, so the agent
and botocore get the same credentials exactly when they make the same
calls. The agent uploads over TLS through a loopback proxy to the stand-in,
which accepts only requests signed with botocore's credentials. One case
takes STS over TLS through the proxy too, at its FIPS dual-stack host.

Run: python3 test_profiles.py <path to quarlen-logs-agent>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402
from standin import AgentEnv, RoutingProxy, StandIn, run_agent, stop_process  # noqa: E402

BINARY = None
AWS_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "aws")
HELPER = os.path.join(AWS_TESTS, "credential_process_helper.py")
LOGS_HOST = "logs.us-east-1.amazonaws.com"
LOGS_FIPS_DUAL = "logs-fips.us-east-1.api.aws"
STS_FIPS_DUAL = "sts-fips.us-east-1.api.aws"
ROLE = "arn:aws:iam::111122223333:role/"

try:
    import botocore.session  # noqa: F401
    HAVE_BOTOCORE = True
except ImportError:
    HAVE_BOTOCORE = False

CONFIG = f"""
[profile src]
role_arn = {ROLE}A
source_profile = base
external_id = ext-7
role_session_name = shop-session
duration_seconds = 1800

[profile two]
role_arn = {ROLE}Two
source_profile = src

[profile self]
role_arn = {ROLE}Self
source_profile = self

[profile envrole]
role_arn = {ROLE}Env
credential_source = Environment

[profile ecsrole]
role_arn = {ROLE}Ecs
credential_source = EcsContainer

[profile imdsrole]
role_arn = {ROLE}Imds
credential_source = Ec2InstanceMetadata

[profile web]
role_arn = {ROLE}Web
web_identity_token_file = {{token}}
role_session_name = web-session

[profile proc]
credential_process = python3 {HELPER} ok "two words" 'it''s' back\\ slash

[profile procexp]
credential_process = python3 {HELPER} expiring

[profile viaproc]
role_arn = {ROLE}ViaProc
source_profile = proc1

[profile proc1]
credential_process = python3 {HELPER} ok

[profile conflict]
role_arn = {ROLE}FromConfig
source_profile = nowhere

[profile loop1]
role_arn = {ROLE}L1
source_profile = loop2

[profile loop2]
role_arn = {ROLE}L2
source_profile = loop1

[profile missing]
role_arn = {ROLE}M
source_profile = nowhere

[profile mfa]
role_arn = {ROLE}Mfa
source_profile = base
mfa_serial = arn:aws:iam::111122223333:mfa/shop

[profile denied]
role_arn = {ROLE}denied-role
source_profile = base

[profile procfail]
credential_process = python3 {HELPER} fail

[profile procbad]
credential_process = python3 {HELPER} badjson

[profile procold]
credential_process = python3 {HELPER} expired
"""

# The credentials file wins over the config file (profile conflict), and
# holds the keys of base and self.
CREDENTIALS = f"""
[base]
aws_access_key_id = AKIDBASE
aws_secret_access_key = base-secret-value

[self]
aws_access_key_id = AKIDSELF
aws_secret_access_key = self-secret-value

[conflict]
role_arn = {ROLE}FromCredentials
source_profile = base
"""

# Keys the STS mock trusts, besides those it hands out.
KNOWN_KEYS = {"AKIDBASE": "base-secret-value", "AKIDSELF": "self-secret-value",
              "AKIDENV": "env-secret-value", "ASIACONT1": "cont-secret-1",
              "ASIAMOCK1": "mock-secret-1", "AKIDPROC1": "proc-secret-1"}
SECRETS = [v for v in KNOWN_KEYS.values()] + ["web-token-value", "proc-token-1"]


def start_peer(cmd):
    """Starts a python peer that prints its port first; returns (process, port)."""
    p = subprocess.Popen([sys.executable, *cmd], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    port = int(p.stdout.readline())
    p.stdout.close()
    return p, port


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


@unittest.skipUnless(HAVE_BOTOCORE, "botocore is needed to resolve the same files")
class ProfilesAgainstBotocore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qla-profiles-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        token = cls.path("token")
        with open(token, "w") as f:
            f.write("web-token-value")  # botocore sends the file as it is
        # Where both look when no variable names the files: the temporary
        # HOME's .aws/.
        os.mkdir(cls.path(".aws"))
        cls.config = cls.path(".aws/config")
        with open(cls.config, "w") as f:
            f.write(CONFIG.replace("{token}", token))
        cls.credentials = cls.path(".aws/credentials")
        with open(cls.credentials, "w") as f:
            f.write(CREDENTIALS)
        keys = [a for k, v in KNOWN_KEYS.items() for a in ("--key", f"{k}={v}")]
        cls.sts_log = cls.path("sts.jsonl")
        sts, sts_port = start_peer([os.path.join(AWS_TESTS, "sts_mock.py"), "--log", cls.sts_log,
                                    *keys])
        cls.addClassCleanup(stop_process, sts)
        cls.sts_url = "http://127.0.0.1:%d" % sts_port
        os.mkdir(cls.path("tls"))
        sts_cert_file = cls.path("tls/cert-path")
        cls.tls_sts_log = cls.path("sts-tls.jsonl")
        tls_sts, tls_sts_port = start_peer([os.path.join(AWS_TESTS, "sts_mock.py"), "--log",
                                            cls.tls_sts_log, "--tls-host", STS_FIPS_DUAL,
                                            "--cert-file", sts_cert_file, *keys])
        cls.addClassCleanup(stop_process, tls_sts)
        container, container_port = start_peer([os.path.join(AWS_TESTS, "container_creds_mock.py"),
                                                "--log", cls.path("container.log"), "--fixed"])
        cls.addClassCleanup(stop_process, container)
        cls.container_url = "http://127.0.0.1:%d/creds" % container_port
        imds, imds_port = start_peer([os.path.join(AWS_TESTS, "imds_mock.py"),
                                      "--log", cls.path("imds.log"), "--fixed",
                                      "--roles", "quarlen-role"])
        cls.addClassCleanup(stop_process, imds)
        cls.imds_url = "http://127.0.0.1:%d" % imds_port
        cls.logs = StandIn(tls=True, extra_args=["--cert-host", LOGS_HOST,
                                                 "--cert-host", LOGS_FIPS_DUAL])
        cls.addClassCleanup(cls.logs.stop)
        cls.proxy = RoutingProxy({LOGS_HOST + ":443": cls.logs.port,
                                  LOGS_FIPS_DUAL + ":443": cls.logs.port,
                                  STS_FIPS_DUAL + ":443": tls_sts_port})
        cls.addClassCleanup(cls.proxy.stop)
        # One bundle for both TLS peers.
        cls.ca_bundle = cls.path("ca.pem")
        with open(sts_cert_file) as f:
            sts_cert = f.read().strip()
        with open(cls.ca_bundle, "w") as out:
            for cert in (cls.logs.cert, sts_cert):
                with open(cert) as f:
                    out.write(f.read())

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def settings(self, profile, extra):
        """The AWS settings both botocore and the agent get."""
        env = {"HOME": self.dir, "AWS_PROFILE": profile, "AWS_EC2_METADATA_DISABLED": "true",
               "AWS_EC2_METADATA_SERVICE_ENDPOINT": self.imds_url,
               "AWS_ENDPOINT_URL_STS": self.sts_url, "AWS_CA_BUNDLE": self.ca_bundle,
               "HTTPS_PROXY": self.proxy.url, "NO_PROXY": "127.0.0.1"}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def botocore(self, settings):
        env = {"PATH": os.environ["PATH"], "AWS_DEFAULT_REGION": "us-east-1"}
        env.update(settings)
        out = subprocess.run([sys.executable, os.path.join(AWS_TESTS, "botocore_credentials.py")],
                             env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             timeout=120, check=True)
        return json.loads(out.stdout)

    def agent(self, settings, lines, stop_timeout=None):
        env = AgentEnv("", env_name="profiles", image="shop:1.0", AWS_REGION="us-east-1",
                       **settings)
        del env.env["QUARLEN_CLOUDWATCHLOGS_ENDPOINT"]
        if stop_timeout:
            env.env["QUARLEN_STOP_TIMEOUT_SECONDS"] = str(stop_timeout)
        self.addCleanup(env.close)
        status, err = run_agent(BINARY, env, b"".join(l + b"\n" for l in lines), args=["-X"],
                                timeout=120)
        for secret in SECRETS:
            self.assertNotIn(secret, err)
        return env, status, err

    def delivered(self, env):
        return [json.loads(e["message"])["message"]
                for e in self.logs.events(env.group, env.stream)]

    def test_the_agent_ends_with_botocores_credentials(self):
        cases = [
            # (name, profile, extra settings, STS calls made, their hosts)
            ("a role from a source profile", "src", {}, 1),
            ("a chain of two", "two", {}, 2),
            ("a profile its own source", "self", {}, 1),
            # The environment's keys come first, as in botocore: its role is
            # never assumed while AWS_PROFILE names it.
            ("credential_source Environment", "envrole",
             {"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env-secret-value"}, 0),
            ("credential_source EcsContainer", "ecsrole",
             {"AWS_CONTAINER_CREDENTIALS_FULL_URI": self.container_url}, 1),
            ("credential_source Ec2InstanceMetadata", "imdsrole",
             {"AWS_EC2_METADATA_DISABLED": "false"}, 1),
            ("web identity from the profile", "web", {}, 1),
            ("credential_process, split as botocore splits it", "proc", {}, 0),
            ("credential_process with a token and an expiration", "procexp", {}, 0),
            ("a role from a credential_process", "viaproc", {}, 1),
            ("the credentials file wins", "conflict", {}, 1),
            ("FIPS dual-stack STS through the proxy", "src",
             {"AWS_ENDPOINT_URL_STS": None, "AWS_USE_FIPS_ENDPOINT": "true",
              "AWS_USE_DUALSTACK_ENDPOINT": "true"}, 1),
        ]
        for name, profile, extra, calls in cases:
            with self.subTest(name):
                settings = self.settings(profile, extra)
                tls = "AWS_ENDPOINT_URL_STS" not in settings
                sts_log = self.tls_sts_log if tls else self.sts_log
                before = len(read_log(sts_log))
                want = self.botocore(settings)
                self.assertNotIn("error", want)
                by_botocore = read_log(sts_log)[before:]
                self.logs.reset(credentials={"access_key": want["access_key"],
                                             "secret_key": want["secret_key"],
                                             "session_token": want["token"]})
                lines = [b"%s line %d" % (profile.encode(), i) for i in range(5)]
                env, status, err = self.agent(settings, lines)
                self.assertEqual(status, 0, err[-3000:])
                # Every upload was signed with botocore's credentials: the
                # stand-in took them.
                self.assertEqual(self.delivered(env), [l.decode() for l in lines], err[-3000:])
                by_agent = read_log(sts_log)[before + len(by_botocore):]
                self.assertEqual(len(by_botocore), calls)
                self.assertEqual(len(by_agent), calls)
                for ours, theirs in zip(by_agent, by_botocore):
                    self.assertIsNone(ours["error"])
                    self.assertEqual(ours["caller"], theirs["caller"])
                    self.assertEqual(ours["host"], theirs["host"])
                    mine, boto = dict(ours["params"]), dict(theirs["params"])
                    # A session name of the agent's own when the profile
                    # gives none; botocore makes up another.
                    if not mine["RoleSessionName"].startswith("quarlen-logs-agent-"):
                        self.assertEqual(mine["RoleSessionName"], boto["RoleSessionName"])
                    else:
                        self.assertTrue(boto["RoleSessionName"].startswith("botocore-session-"))
                    del mine["RoleSessionName"], boto["RoleSessionName"]
                    self.assertEqual(mine, boto)
                c_lines = [l for l in err.splitlines() if l.startswith("C: credentials from ")]
                self.assertEqual(len(c_lines), 1, err[-3000:])
                if tls:
                    hosts = {c["target"] for c in self.proxy.connects()}
                    self.assertIn(STS_FIPS_DUAL + ":443", hosts)
                    self.assertIn(LOGS_FIPS_DUAL + ":443", hosts)
                    self.assertEqual(by_agent[0]["host"], STS_FIPS_DUAL)

    def test_what_botocore_refuses_the_agent_refuses(self):
        cfg = self.config
        cases = [
            # (profile, extra, botocore's error, the agent's start-up line or
            # None when the lookup fails instead, what -X or stderr says)
            ("loop1", {}, "InfiniteLoopConfigError",
             "Invalid source_profile in profile loop2 of %s: the profiles loop1 -> loop2 -> "
             "loop1 form a loop" % cfg, None),
            ("missing", {}, "InvalidConfigError",
             "Invalid source_profile in profile missing of %s: profile nowhere is in neither %s "
             "nor %s" % (cfg, cfg, self.credentials), None),
            ("denied", {}, "ClientError", None,
             "C: profile denied: AssumeRoleError: failed to assume role %sdenied-role (profile "
             "denied) at %s/; caused by: AccessDenied: not authorized to assume %sdenied-role"
             % (ROLE, self.sts_url, ROLE)),
            ("procfail", {}, "CredentialRetrievalError", None,
             "credential_process of profile procfail: helper says no"),
            ("procfail", {}, "CredentialRetrievalError", None,
             "C: credential_process of profile procfail: CredentialProcessError: "
             "credential_process of profile procfail (python3) exited with status 3"),
            ("procbad", {}, "JSONDecodeError", None,
             "C: credential_process of profile procbad: CredentialProcessError: "
             "credential_process of profile procbad (python3): its output is no JSON object"),
            ("procold", {}, "RuntimeError", None,
             "C: credential_process of profile procold: CredentialProcessError: "
             "credential_process of profile procold (python3): its credentials expired at "),
            # botocore would ask for the code on a terminal.
            ("mfa", {}, None,
             "Invalid mfa_serial in profile mfa of %s: the role %sMfa needs a code from an MFA "
             "device each time it is assumed" % (cfg, ROLE), None),
        ]
        for profile, extra, boto_error, at_start, says in cases:
            with self.subTest(profile=profile, says=says):
                settings = self.settings(profile, extra)
                if boto_error:
                    self.assertEqual(self.botocore(settings).get("error"), boto_error)
                env, status, err = self.agent(settings, [b"kept"], stop_timeout=2)
                if at_start:
                    self.assertEqual(status, 1, err)
                    self.assertEqual(standin.logged_lines(err)[0][:len(at_start)], at_start)
                    continue
                self.assertEqual(status, 0, err[-3000:])
                self.assertIn(says, err)
                # Nothing fell through to another source: the line is dumped.
                self.assertEqual([e["message"] for e, _ in standin.failed_batches(err)], ["kept"])

    def test_a_profile_in_neither_file_lets_the_chain_go_on(self):
        # botocore stops at ProfileNotFound; the agent takes the next source.
        settings = self.settings("nowhere", {"AWS_CONTAINER_CREDENTIALS_FULL_URI":
                                             self.container_url})
        self.assertEqual(self.botocore(settings), {"error": "ProfileNotFound"})
        self.logs.reset(credentials={"access_key": "ASIACONT1", "secret_key": "cont-secret-1",
                                     "session_token": "cont-token-1"})
        env, status, err = self.agent(settings, [b"from the container"])
        self.assertEqual(status, 0, err[-3000:])
        self.assertEqual(self.delivered(env), ["from the container"])
        self.assertIn("C: credentials from the container credentials endpoint", err)


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
