#!/usr/bin/env python3
"""A loopback stand-in for the container credentials endpoint (the ECS agent,
the EKS Pod Identity agent).

Prints the port it listens on (127.0.0.1, chosen by the system) as its first
line, then serves until killed. Every request is appended to --log as one
line: "<METHOD> <path> auth=<Authorization header or ->".

Every GET is answered with a credentials document, numbered: the n-th one
holds AccessKeyId "ASIACONT<n>", SecretAccessKey "cont-secret-<n>", Token
"cont-token-<n>" and an Expiration --expires-in seconds from now; with
--fixed every document is the first one. Other replies:
  --status N --body TEXT   that status and body instead
  --delay S                wait S seconds before answering (a stalled agent)
  --require-auth TOKEN     401 with an error document unless Authorization
                           is TOKEN
With --idle-timeout S a connection on which no request begins for S seconds
is closed (logged as "CLOSE idle"), as a server that drops idle kept-alive
connections does.
"""
import argparse
import datetime
import http.server
import json
import socketserver
import sys
import threading
import time

ARGS = None
LOCK = threading.Lock()
STATE = {"docs": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        # The limit runs only while a request line is awaited; a timeout
        # there leaves raw_requestline unset and ends the connection.
        if ARGS.idle_timeout:
            self.raw_requestline = None
            self.connection.settimeout(ARGS.idle_timeout)
        super().handle_one_request()
        if ARGS.idle_timeout and self.raw_requestline is None:
            self.close_connection = True
            with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
                f.write("CLOSE idle\n")

    def parse_request(self):
        if ARGS.idle_timeout:
            self.connection.settimeout(None)
        return super().parse_request()

    def reply(self, status, body):
        body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization")
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(f"GET {self.path} auth={auth if auth is not None else '-'}\n")
        if ARGS.delay:
            time.sleep(ARGS.delay)
        if ARGS.require_auth is not None and auth != ARGS.require_auth:
            return self.reply(401, json.dumps({"code": "AccessDeniedException",
                                               "message": "bad authorization token"}))
        if ARGS.status:
            return self.reply(ARGS.status, ARGS.body or "")
        with LOCK:
            STATE["docs"] += 1
            n = 1 if ARGS.fixed else STATE["docs"]
        expires = datetime.datetime.now(datetime.timezone.utc) + \
            datetime.timedelta(seconds=ARGS.expires_in)
        self.reply(200, json.dumps({
            "AccessKeyId": f"ASIACONT{n}",
            "SecretAccessKey": f"cont-secret-{n}",
            "Token": f"cont-token-{n}",
            "Expiration": expires.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "RoleArn": "arn:aws:iam::123456789012:role/task",
        }))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--expires-in", type=int, default=3600)
    p.add_argument("--fixed", action="store_true")
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--body")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--require-auth")
    p.add_argument("--idle-timeout", type=float, default=0)
    ARGS = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
