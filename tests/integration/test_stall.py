"""An endpoint that accepts connections and then says nothing: the agent
gives each request up after the idle limit, retries, and delivers every line
once the endpoint answers again.

  python3 tests/integration/test_stall.py build/release/quarlen-logs-agent
"""

import socket
import threading
import time
import unittest

import standin
from standin import AgentEnv, AgentProcess, StandIn

BINARY = None


class Staller:
    """A loopback listener that holds every connection without a word while
    `stalling` is set, and forwards later connections to `upstream_port`."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.stalling = True
        self.stalled = 0
        self.srv = socket.create_server(("127.0.0.1", 0))
        self.port = self.srv.getsockname()[1]
        self._socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self._socks.append(conn)
            if self.stalling:
                self.stalled += 1
                threading.Thread(target=self._swallow, args=(conn,), daemon=True).start()
            else:
                up = socket.create_connection(("127.0.0.1", self.upstream_port))
                self._socks.append(up)
                for a, b in ((conn, up), (up, conn)):
                    threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _swallow(conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.srv.close()
        for s in self._socks:
            s.close()


class StalledEndpoint(unittest.TestCase):
    def test_stalled_requests_fail_and_every_line_arrives_later(self):
        s = StandIn()
        self.addCleanup(s.stop)
        staller = Staller(s.port)
        self.addCleanup(staller.close)
        env = AgentEnv("http://127.0.0.1:%d" % staller.port, QUARLEN_IDLE_TIMEOUT_SECONDS="1")
        self.addCleanup(env.close)
        agent = AgentProcess(BINARY, env)
        self.addCleanup(agent.kill)

        lines = ["line %04d" % i for i in range(200)]
        agent.write("".join(l + "\n" for l in lines[:100]).encode())
        deadline = time.monotonic() + 60
        while "retrying..." not in agent.stderr_so_far():
            self.assertLess(time.monotonic(), deadline, agent.stderr_so_far())
            time.sleep(0.1)
        self.assertIn("aws error RequestError send request failed "
                      "no data sent or received for 1000 ms\n", agent.stderr_so_far())
        self.assertGreaterEqual(staller.stalled, 1)

        staller.stalling = False
        agent.write("".join(l + "\n" for l in lines[100:]).encode())
        status, err = agent.finish(timeout=120)
        self.assertEqual(status, 0, err[-3000:])
        got = [e["message"] for e in standin.envelopes(s.events(env.group, env.stream))]
        self.assertEqual(got, lines)


if __name__ == "__main__":
    BINARY = standin.agent_binary()
    unittest.main()
