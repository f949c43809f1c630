#!/usr/bin/env python3
"""A scripted loopback stand-in for the CloudWatch Logs endpoint.

Modes:
  http   answers each request with the next scripted reply (any status,
         headers, body; or a delay, a dropped connection, a cut-off body).
  proxy  a forward proxy: CONNECT tunnels and absolute-form requests, to
         loopback only; --route maps a service's name to a loopback port.
  stall  accepts connections and never says anything (TLS handshake limit).

Every connection and request is logged as one JSON line, so a test can
count connections and look at exactly what arrived (the body as text, and
its bytes in base64 as "body_base64"). The bound port is
written to --port-file once the server listens.

Script (JSON): {"replies": [reply, ...], "default": reply, "rcvbuf": bytes}
("rcvbuf": the receive buffer of every connection, small for a peer whose
window fills at once; "digest": true logs each body's size and SHA-256 as
"body_size" and "body_sha256" instead of the body, for bodies of megabytes). Request number i
gets replies[i], or the default once the list is used up. A reply may hold:
  status, reason, headers ({name: value} or [[name, value], ...]), body,
  read_delay (seconds between the request's head and reading its body: a
  peer that falls behind, so that the sender finds the socket full),
  delay (seconds before answering), drop (close without answering),
  partial (announce more body than is sent, then close), close (close after
  answering), raw (a list of byte strings sent verbatim as the whole reply,
  "pace" seconds apart; then the connection is closed only with close).
"""
import argparse
import base64
import hashlib
import json
import socket
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
COUNTERS = {"conn": 0, "req": 0}


def log(args, record):
    with LOCK:
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()


def next_id(name):
    with LOCK:
        COUNTERS[name] += 1
        return COUNTERS[name] - 1


def read_head(f):
    """Reads a request head; returns (request line, [(name, value)]) or None."""
    line = f.readline()
    if not line:
        return None
    request_line = line.decode("latin-1").rstrip("\r\n")
    headers = []
    while True:
        h = f.readline()
        if not h:
            return None
        h = h.decode("latin-1").rstrip("\r\n")
        if not h:
            break
        name, _, value = h.partition(":")
        headers.append((name.strip(), value.strip()))
    return request_line, headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def serve_http(args, script, conn, conn_id):
    f = conn.makefile("rb")
    while True:
        head = read_head(f)
        if head is None:
            return
        request_line, headers = head
        length = int(header(headers, "Content-Length") or 0)
        with LOCK:
            upcoming = COUNTERS["req"]
        replies = script.get("replies", [])
        coming = replies[upcoming] if upcoming < len(replies) else script.get("default", {})
        if coming.get("read_delay"):
            time.sleep(coming["read_delay"])
        body = f.read(length) if length else b""
        req_id = next_id("req")
        method, target, _ = (request_line.split(" ") + ["", ""])[:3]
        record = {"event": "request", "conn": conn_id, "req": req_id, "method": method,
                  "target": target, "headers": headers}
        if script.get("digest"):
            record.update(body_size=len(body), body_sha256=hashlib.sha256(body).hexdigest())
        else:
            record.update(body=body.decode("utf-8", "replace"),
                          body_base64=base64.b64encode(body).decode())
        log(args, record)
        replies = script.get("replies", [])
        reply = replies[req_id] if req_id < len(replies) else script.get("default", {})
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("drop"):
            return
        if "raw" in reply:
            for i, piece in enumerate(reply["raw"]):
                if i and reply.get("pace"):
                    time.sleep(reply["pace"])
                conn.sendall(piece.encode("latin-1"))
            if reply.get("close"):
                return
            continue
        status = reply.get("status", 200)
        reason = reply.get("reason", "OK" if status < 300 else "Error")
        out_body = reply.get("body", "{}").encode("utf-8")
        hdrs = reply.get("headers", {})
        hdrs = list(hdrs.items()) if isinstance(hdrs, dict) else [tuple(h) for h in hdrs]
        announced = len(out_body) + (100 if reply.get("partial") else 0)
        closing = reply.get("close") or reply.get("partial") or \
            (header(headers, "Connection") or "").lower() == "close"
        status_line = f"HTTP/1.1 {status} {reason}".rstrip(" ") if reason is not None \
            else f"HTTP/1.1 {status}"
        lines = [status_line, f"Content-Length: {announced}"]
        lines += [f"{k}: {v}" for k, v in hdrs]
        if closing:
            lines.append("Connection: close")
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + out_body)
        if closing:
            return


def pipe(src, dst):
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


def serve_proxy(args, conn, conn_id):
    f = conn.makefile("rb")
    head = read_head(f)
    if head is None:
        return
    request_line, headers = head
    method, target, version = (request_line.split(" ") + ["", ""])[:3]
    if method == "CONNECT":
        log(args, {"event": "connect", "conn": conn_id, "target": target})
        routed = args.routes.get(target)
        host, _, port = (routed or target).rpartition(":")
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1"):
            # Tests reach loopback only: a real service name goes nowhere
            # unless --route sends it to a local peer.
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
            upstream.settimeout(None)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    else:
        log(args, {"event": "forward", "conn": conn_id, "method": method, "target": target,
                   "headers": headers})
        rest = target.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.rpartition(":")
        length = int(header(headers, "Content-Length") or 0)
        body = f.read(length) if length else b""
        upstream = socket.create_connection((host, int(port or 80)), timeout=5)
        upstream.settimeout(None)
        kept = [(k, v) for k, v in headers
                if k.lower() not in ("connection", "proxy-connection")]
        lines = [f"{method} /{path} {version}"] + [f"{k}: {v}" for k, v in kept]
        lines.append("Connection: close")
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    t = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
    t.start()
    pipe(conn, upstream)
    t.join()


def handle(args, script, ctx, conn):
    conn_id = next_id("conn")
    log(args, {"event": "connection", "conn": conn_id})
    try:
        if args.mode == "stall":
            time.sleep(3600)
            return
        if ctx is not None:
            conn = ctx.wrap_socket(conn, server_side=True)
        if args.mode == "proxy":
            serve_proxy(args, conn, conn_id)
        else:
            serve_http(args, script, conn, conn_id)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=["http", "proxy", "stall"], default="http")
    p.add_argument("--script")
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--route", action="append", default=[], metavar="HOST:PORT=127.0.0.1:PORT",
                   help="proxy mode: tunnel CONNECTs for HOST:PORT to a loopback port")
    args = p.parse_args()
    args.routes = dict(r.split("=", 1) for r in args.route)
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if script.get("rcvbuf"):
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, script["rcvbuf"])
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(args, script, ctx, conn), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
