#!/usr/bin/env python3
"""A loopback stand-in for STS that checks every AssumeRole's SigV4
signature with botocore and hands out credentials derived from the request,
so that two clients that make the same call get the same credentials.

Prints the port it listens on (127.0.0.1, chosen by the system) as its first
line, then serves until killed. With --tls-host NAME (repeatable) it serves
HTTPS with a throw-away certificate for those names (and 127.0.0.1), whose
path it writes to --cert-file.

AssumeRole: signed (service "sts", the scope's region --region) with keys
it knows: a pair given with --key AKID=SECRET, or credentials it handed out
itself (their session token required and signed). The answer's AccessKeyId
is "ASIA" and 16 hex digits of a hash of the caller's key id, RoleArn,
ExternalId and DurationSeconds (not RoleSessionName, which clients make up
differently), its secret and token follow from the key id; Expiration is
DurationSeconds (3600 unless given) from now.
AssumeRoleWithWebIdentity: unsigned; the credentials follow from RoleArn
and WebIdentityToken alike.
A RoleArn whose role name starts with "denied" is refused (403
AccessDenied), as is a bad signature (403 SignatureDoesNotMatch).

Each request is appended to --log as one JSON line: "action", "host",
"caller" (the signing key id, or null), "token" (whether a session token
came), "params" (the form, WebIdentityToken included), "error" (the code
refused with, or null).
"""
import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import urllib.parse

import botocore.auth
import botocore.awsrequest
import botocore.credentials

ARGS = None
LOCK = threading.Lock()
MASTER = b"sts-mock-master"


def issued(seed):
    """(key id, secret, token) handed out for `seed`."""
    akid = "ASIA" + hashlib.sha256(seed.encode()).hexdigest()[:16].upper()
    return akid, secret_of_issued(akid), "tok-" + akid


def secret_of_issued(akid):
    return hmac.new(MASTER, akid.encode(), hashlib.sha256).hexdigest()[:40]


def signature_problem(method, path, headers, body):
    """(caller key id, None) when the signature is good, else (key id, reason)."""
    auth = headers.get("Authorization", "")
    amz_date = headers.get("X-Amz-Date", "")
    if not auth.startswith("AWS4-HMAC-SHA256 ") or not amz_date:
        return None, "unsigned"
    fields = dict(part.strip().partition("=")[::2] for part in auth[17:].split(","))
    cred = fields.get("Credential", "").split("/")
    if len(cred) != 5 or cred[2] != ARGS.region or cred[3] != "sts" or cred[1] != amz_date[:8]:
        return None, "bad credential scope %r" % fields.get("Credential")
    akid = cred[0]
    if akid in ARGS.keys:
        secret, token = ARGS.keys[akid], None
    elif akid.startswith("ASIA"):
        secret, token = secret_of_issued(akid), "tok-" + akid
    else:
        return akid, "unknown key"
    signed = fields.get("SignedHeaders", "").split(";")
    if "host" not in signed:
        return akid, "host is not signed"
    if token is not None and (headers.get("X-Amz-Security-Token") != token
                              or "x-amz-security-token" not in signed):
        return akid, "no valid session token"
    signer = botocore.auth.SigV4Auth(botocore.credentials.Credentials(akid, secret), "sts",
                                     ARGS.region)
    request = botocore.awsrequest.AWSRequest(method=method,
                                             url="https://" + headers.get("Host", "") + path,
                                             data=body)
    request.context["timestamp"] = amz_date
    canonical = "\n".join([
        method,
        signer._normalize_url_path(urllib.parse.urlsplit(request.url).path),
        signer.canonical_query_string(request),
        "".join("%s:%s\n" % (n, ",".join(" ".join(v.split()) for v in headers.get_all(n) or []))
                for n in sorted(signed)),
        ";".join(sorted(signed)),
        hashlib.sha256(body).hexdigest(),
    ])
    if signer.signature(signer.string_to_sign(request, canonical), request) != fields.get("Signature"):
        return akid, "signature mismatch"
    return akid, None


def credentials_xml(action, akid, secret, token, seconds, role_arn, session):
    expiration = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    account = role_arn.split(":")[4] if role_arn.count(":") >= 5 else "123456789012"
    role = role_arn.rsplit("/", 1)[-1]
    return (
        f'<{action}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{action}Result>'
        f"<Credentials><AccessKeyId>{akid}</AccessKeyId><SecretAccessKey>{secret}</SecretAccessKey>"
        f"<SessionToken>{token}</SessionToken>"
        f"<Expiration>{expiration.strftime('%Y-%m-%dT%H:%M:%SZ')}</Expiration></Credentials>"
        f"<AssumedRoleUser><Arn>arn:aws:sts::{account}:assumed-role/{role}/{session}</Arn>"
        f"<AssumedRoleId>AROA{akid[4:]}:{session}</AssumedRoleId></AssumedRoleUser>"
        f"</{action}Result><ResponseMetadata><RequestId>req-{akid}</RequestId></ResponseMetadata>"
        f"</{action}Response>")


def error_xml(code, message):
    return (f'<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>'
            f"<Type>Sender</Type><Code>{code}</Code><Message>{message}</Message></Error>"
            f"<RequestId>req-error</RequestId></ErrorResponse>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        params = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        action = params.get("Action", "")
        record = {"action": action, "host": self.headers.get("Host"), "caller": None,
                  "token": "X-Amz-Security-Token" in self.headers, "params": params, "error": None}
        role_arn = params.get("RoleArn", "")
        seconds = int(params.get("DurationSeconds") or 3600)
        session = params.get("RoleSessionName", "")
        status, text = 200, ""
        if action == "AssumeRole":
            caller, problem = signature_problem("POST", self.path, self.headers, body)
            record["caller"] = caller
            if problem:
                status, text = 403, error_xml("SignatureDoesNotMatch", problem)
            else:
                seed = "|".join([caller, role_arn, params.get("ExternalId", ""),
                                 params.get("DurationSeconds", "")])
                text = credentials_xml(action, *issued(seed), seconds, role_arn, session)
        elif action == "AssumeRoleWithWebIdentity":
            seed = "|".join(["web", role_arn, params.get("WebIdentityToken", "")])
            text = credentials_xml(action, *issued(seed), seconds, role_arn, session)
        else:
            status, text = 400, error_xml("InvalidAction", "unknown action")
        if status == 200 and role_arn.rsplit("/", 1)[-1].startswith("denied"):
            status, text = 403, error_xml("AccessDenied", "not authorized to assume " + role_arn)
        if status != 200:
            record["error"] = text.split("<Code>")[1].split("<")[0]
        with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        self.reply(status, text)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--key", action="append", default=[], help="AKID=SECRET the mock trusts")
    p.add_argument("--region", default="us-east-1", help="the region signatures are made for")
    p.add_argument("--tls-host", action="append", default=[])
    p.add_argument("--cert-file", help="with --tls-host: where the certificate's path goes")
    ARGS = p.parse_args()
    ARGS.keys = dict(k.split("=", 1) for k in ARGS.key)
    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.tls_host:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                        "tools"))
        import cwlogs_standin  # noqa: E402  its throw-away certificate
        # Beside the file the caller reads it from, which the caller removes.
        cert, key = cwlogs_standin.make_certificate(os.path.dirname(os.path.abspath(ARGS.cert_file)),
                                                    ARGS.tls_host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        with open(ARGS.cert_file, "w") as f:
            f.write(cert)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
