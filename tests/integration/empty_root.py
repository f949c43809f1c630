"""Empty roots for the tests that run the shipped programs as a container
would: a directory holding only what an image holds (the two static
binaries and a CA file, plus the application under test), entered with
chroot, with the entrypoint as PID 1 of a new PID namespace
(`unshare --pid --fork`). Needs root; the callers skip without it.

The application is tests/integration/entrypoint_app.c, built static with
the host's C compiler, since the root holds no interpreter.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import standin

APP_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "entrypoint_app.c")
AGENT = "quarlen-logs-agent"
ENTRYPOINT = "quarlen-logs-entrypoint"
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def is_static(path):
    p = subprocess.run(["ldd", path], capture_output=True, text=True)
    out = p.stdout + p.stderr
    return "statically linked" in out or "not a dynamic executable" in out


def static_programs(binary):
    """(agent, entrypoint) of the first build whose agent is static: the one
    of `binary`, else the one QLA_STATIC_AGENT names (make test's release
    build), whose entrypoint then must be there and static too. None when
    neither build has a static agent."""
    named = os.environ.get("QLA_STATIC_AGENT")
    for agent in (binary, named):
        if agent and os.path.isfile(agent) and is_static(agent):
            entrypoint = os.path.join(os.path.dirname(agent), ENTRYPOINT)
            if agent == named or os.path.isfile(entrypoint):
                assert os.path.isfile(entrypoint) and is_static(entrypoint), \
                    "%s is not a statically linked entrypoint" % entrypoint
                return agent, entrypoint
    assert not named, "%s is not a statically linked agent" % named
    return None


def can_run():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "chroot needs root"
    try:
        ok = subprocess.run(["unshare", "--pid", "--fork", "true"],
                            stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        ok = False
    return None if ok else "needs unshare --pid"


def build_app(folder):
    """The test application, built static into `folder`; returns its path."""
    exe = os.path.join(folder, "app")
    subprocess.run(["cc", "-static", "-O2", "-o", exe, APP_SOURCE], check=True)
    return exe


class Root:
    """A temporary directory with files copied in: {path inside: host path
    or bytes}. Removed by close()."""

    def __init__(self, files):
        self.path = tempfile.mkdtemp(prefix="qla-root-")
        os.makedirs(self.inside("/state"))
        for inside, source in files.items():
            self.add(inside, source)

    def inside(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def add(self, inside, source):
        dest = self.inside(inside)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if isinstance(source, bytes):
            with open(dest, "wb") as f:
                f.write(source)
        else:
            shutil.copy(source, dest)

    def exists(self, inside):
        return os.path.exists(self.inside(inside))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def root_env(endpoint, **extra):
    """The environment inside a root: the agent's scrubbed one, with what
    only the root holds counting."""
    env = standin.AgentEnv(endpoint, HOME="/", PATH="/usr/bin", **extra)
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        env.env.pop(name, None)
    return env


class Pid1:
    """`command` (a list, run inside `root`) as PID 1 of a new PID
    namespace, in a session and process group of its own; stderr is
    collected."""

    def __init__(self, root, command, env, preexec_fn=None):
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "setsid", CHROOT, root.path] + command,
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.pid1 = None
        # Read as it comes: an entrypoint whose stderr pipe is full would
        # stop at its next write, signals and all.
        self.err = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self.lock:
                self.err += chunk

    def stderr_so_far(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def wait_for(self, root, marker, timeout=30):
        """Waits until the application created `marker` in /state."""
        deadline = time.monotonic() + timeout
        while not root.exists("/state/" + marker):
            if self.proc.poll() is not None:
                self.reader.join()
                raise AssertionError("ended early:\n" + self.stderr_so_far()[-3000:])
            if time.monotonic() > deadline:
                raise AssertionError("no %s within %d s" % (marker, timeout))
            time.sleep(0.02)

    def pid(self):
        """PID 1's process ID as this namespace sees it."""
        if self.pid1 is None:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                self.pid1 = int(f.read().split()[0])
        return self.pid1

    def children(self):
        """{pid: state letter} of PID 1's children."""
        pid = self.pid()
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(k) for k in f.read().split()]
        out = {}
        for k in kids:
            try:
                with open("/proc/%d/stat" % k) as f:
                    out[k] = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                pass
        return out

    def finish(self, timeout=120):
        """Waits for the end; returns (status, stderr text)."""
        status = self.proc.wait(timeout)
        self.reader.join()
        self.proc.stderr.close()
        return status, self.stderr_so_far()

    def kill(self):
        """Ends the namespace (the kernel ends every process in it with its
        PID 1), then unshare."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid(), signal.SIGKILL)
            except (OSError, IndexError, ValueError):
                self.proc.kill()
            self.proc.wait()
