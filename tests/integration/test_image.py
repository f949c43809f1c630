"""The image archives of `make image`: what they hold (the notices and
SBOMs too: a scanner finds the OpenSSL linked in), that podman loads
them, and that the image works: the amd64 image's own root file system,
entered with chroot, runs the entrypoint as PID 1 of a new PID namespace
against the stand-in over TLS (its CA file with the stand-in's certificate
added); the arm64 image's agent delivers under qemu-user.

The archives are looked for in $QLA_IMAGE_DIR (make test sets it), else
build/image; the test is skipped when there are none, and fails when
QLA_IMAGE_DIR names a folder without both.

  python3 tests/integration/test_image.py build/release/quarlen-logs-agent
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import unittest

import empty_root
import standin
from empty_root import Pid1, Root, root_env
from standin import StandIn

BINARY = None  # unused: the programs under test are the image's
PROGRAMS = ("usr/bin/quarlen-logs-agent", "usr/bin/quarlen-logs-entrypoint")
CA_FILE = "etc/ssl/certs/ca-certificates.crt"
DOC = "usr/share/doc/quarlen-logs-agent"
DOCS = tuple(DOC + "/" + n for n in ("copyright", "THIRD_PARTY_NOTICES", "quarlen-logs-agent.cdx.json",
                                     "quarlen-logs-entrypoint.cdx.json"))
ELF_MACHINE = {"amd64": 62, "arm64": 183}
LABELS = ("org.opencontainers.image.version", "org.opencontainers.image.source",
          "org.opencontainers.image.licenses")


def project_version():
    with open(os.path.join(standin.REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(quarlen-logs-agent VERSION ([0-9.]+)", f.read()).group(1)


class Archive:
    """An OCI image archive, unpacked: its config and its layers' files."""

    def __init__(self, path):
        self.dir = tempfile.mkdtemp(prefix="qla-oci-")
        with tarfile.open(path) as t:
            t.extractall(self.dir)
        index = self.blob_json(None, "index.json")
        (self.descriptor,) = index["manifests"]
        manifest = self.blob_json(self.descriptor["digest"])
        self.config = self.blob_json(manifest["config"]["digest"])
        self.layers = [self.blob(layer["digest"]) for layer in manifest["layers"]]

    def blob(self, digest):
        return os.path.join(self.dir, "blobs", *digest.split(":", 1))

    def blob_json(self, digest, name=None):
        with open(os.path.join(self.dir, name) if name else self.blob(digest)) as f:
            return json.load(f)

    def members(self):
        """{path: tarinfo} over all layers (no whiteouts in these images)."""
        out = {}
        for layer in self.layers:
            with tarfile.open(layer) as t:
                for m in t.getmembers():
                    out[m.name.rstrip("/")] = m
        return out

    def unpack(self, dest):
        for layer in self.layers:
            with tarfile.open(layer) as t:
                t.extractall(dest)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ImageArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        named = os.environ.get("QLA_IMAGE_DIR")
        folder = named or os.path.join(standin.REPO, "build", "image")
        version = project_version()
        cls.paths = {arch: os.path.join(folder, "quarlen-logs-agent_%s_%s.oci.tar" % (version, arch))
                     for arch in ELF_MACHINE}
        missing = [p for p in cls.paths.values() if not os.path.isfile(p)]
        if missing and not named:
            raise unittest.SkipTest("no image archives (run `make image`)")
        assert not missing, "missing: %s" % missing
        cls.version = version
        cls.archives = {arch: Archive(p) for arch, p in cls.paths.items()}
        cls.standin = StandIn(tls=True)

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()
        for a in cls.archives.values():
            a.close()

    def test_contents_and_labels(self):
        for arch, archive in self.archives.items():
            with self.subTest(arch=arch):
                self.assertEqual(archive.descriptor["annotations"]["org.opencontainers.image.ref.name"],
                                 "localhost/quarlen-logs-agent:%s-%s" % (self.version, arch))
                self.assertEqual((archive.config["architecture"], archive.config["os"]),
                                 (arch, "linux"))
                labels = archive.config["config"]["Labels"]
                self.assertEqual(labels["org.opencontainers.image.version"], self.version)
                for name in LABELS:
                    self.assertTrue(labels.get(name), name)
                self.assertEqual(archive.config["config"]["Entrypoint"],
                                 ["/usr/bin/quarlen-logs-entrypoint"])
                members = archive.members()
                files = sorted(n for n, m in members.items() if not m.isdir())
                self.assertEqual(files, sorted(PROGRAMS + (CA_FILE,) + DOCS))
                for name in ("Apache-2.0", "LGPL-2.1-or-later", "MPL-2.0"):
                    self.assertIn(name, labels["org.opencontainers.image.licenses"])
                with tempfile.TemporaryDirectory() as tmp:
                    archive.unpack(tmp)
                    for program in PROGRAMS:
                        path = os.path.join(tmp, program)
                        self.assertTrue(os.access(path, os.X_OK), program)
                        with open(path, "rb") as f:
                            header = f.read(64)
                        # ELF, 64-bit, the architecture's machine, and no
                        # program interpreter: nothing to load from the image.
                        self.assertEqual(header[:5], b"\x7fELF\x02")
                        self.assertEqual(int.from_bytes(header[18:20], "little"),
                                         ELF_MACHINE[arch])
                        segments = subprocess.run(["readelf", "-lW", path], capture_output=True,
                                                  text=True, check=True).stdout
                        self.assertNotIn("INTERP", segments, program)
                    with open(os.path.join(tmp, CA_FILE)) as f:
                        self.assertGreater(f.read().count("BEGIN CERTIFICATE"), 100)
                    # What a scanner of the image reads: the SBOM's OpenSSL,
                    # the Debian package of this architecture that dpkg has.
                    p = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libssl-dev:" + arch],
                                       capture_output=True, text=True)
                    with open(os.path.join(tmp, DOC, "quarlen-logs-agent.cdx.json")) as f:
                        sbom = json.load(f)
                    ssl = [(c["version"], c["purl"]) for c in sbom["components"] if c["name"] == "libssl-dev"]
                    self.assertEqual(len(ssl), 1, sbom["components"])
                    self.assertIn("arch=%s&" % arch, ssl[0][1])
                    if p.returncode == 0:
                        self.assertEqual(ssl[0][0], p.stdout)

    @unittest.skipUnless(shutil.which("podman"), "no podman")
    def test_podman_loads_them(self):
        for arch, path in self.paths.items():
            with self.subTest(arch=arch):
                name = "localhost/quarlen-logs-agent:%s-%s" % (self.version, arch)
                p = subprocess.run(["podman", "load", "-q", "-i", path], capture_output=True,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.addCleanup(subprocess.run, ["podman", "rmi", name], capture_output=True)
                got = subprocess.run(["podman", "image", "inspect", "--format",
                                      "{{.Architecture}}", name], capture_output=True, text=True)
                self.assertEqual(got.stdout.strip(), arch, got.stderr)

    def test_amd64_image_runs_as_pid1_in_its_own_root(self):
        why = empty_root.can_run()
        if why:
            self.skipTest(why)
        archive = self.archives["amd64"]
        with tempfile.TemporaryDirectory() as tmp:
            app = empty_root.build_app(tmp)
            root = Root({"/app": app})
            self.addCleanup(root.close)
            archive.unpack(root.path)
            # The image's bundle, where the agent looks first, plus the
            # stand-in's authority.
            with open(self.standin.cert) as f, open(root.inside(CA_FILE), "a") as bundle:
                bundle.write(f.read())
        env = root_env(self.standin.url, env_name="image", image="imaged:1")
        self.addCleanup(env.close)
        command = archive.config["config"]["Entrypoint"] + ["/app", "handle", "/state"]
        p = Pid1(root, command, env.env)
        self.addCleanup(p.kill)
        p.wait_for(root, "writing")
        os.kill(p.pid(), signal.SIGTERM)
        status, err = p.finish()
        self.assertEqual(status, 42, err[-3000:])
        with open(root.inside("/state/count")) as f:
            count = int(f.read())
        got = {"INFO": [], "ERROR": []}
        for e in standin.envelopes(self.standin.events(env.group, env.stream)):
            got[e["level"]].append(e["message"])
        for level, prefix in (("INFO", "out"), ("ERROR", "err")):
            self.assertEqual(got[level][-1:], ["%s saw signal 15" % prefix])
            self.assertGreaterEqual(len(got[level]) - 1, count)
            self.assertEqual(got[level][:count], ["%s %d" % (prefix, i) for i in range(count)])
        self.assertEqual(err.count("Exiting..."), 2, err[-3000:])

    @unittest.skipUnless(shutil.which("qemu-aarch64"), "no qemu-aarch64")
    def test_arm64_image_agent_delivers_under_qemu(self):
        with tempfile.TemporaryDirectory() as tmp:
            self.archives["arm64"].unpack(tmp)
            env = standin.AgentEnv(self.standin.url, env_name="image", image="arm64:1",
                                   ca_bundle=self.standin.cert)
            self.addCleanup(env.close)
            data = "".join("line %d\n" % i for i in range(50)).encode()
            status, err = standin.run_agent("qemu-aarch64", env, data,
                                            args=[os.path.join(tmp, PROGRAMS[0])])
        self.assertEqual(status, 0, err[-3000:])
        got = [e["message"] for e in standin.envelopes(self.standin.events(env.group, env.stream))]
        self.assertEqual(got, ["line %d" % i for i in range(50)])


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
