#!/usr/bin/env python3
"""A credential_process for tests: prints what its first argument asks for.

  ok [WORD...]    Version 1 with AccessKeyId "AKIDPROC1" and SecretAccessKey
                  "proc-secret-1", followed by "|WORD" for each further
                  argument (so a secret shows how the command was split)
  expiring        the same with SessionToken "proc-token-1" and an
                  Expiration --in seconds from now (default 7200)
  expired         an Expiration an hour ago
  fail            "helper says no" and "second line" on stderr, status 3
  badjson         a document cut short
  version2        Version 2
  stdin           reads its standard input to the end first, then as ok
  sleep           sleeps --in seconds (default 600) after starting a
                  child that sleeps too and whose pid goes to --pid-file
"""
import datetime
import json
import os
import subprocess
import sys


def option(name, default):
    if name in sys.argv:
        return sys.argv[sys.argv.index(name) + 1]
    return default


def main():
    mode, words = sys.argv[1], [w for w in sys.argv[2:] if not w.startswith("--")]
    if "--in" in sys.argv or "--pid-file" in sys.argv:
        words = words[:0]
    doc = {"Version": 1, "AccessKeyId": "AKIDPROC1",
           "SecretAccessKey": "proc-secret-1" + "".join("|" + w for w in words)}
    now = datetime.datetime.now(datetime.timezone.utc)
    if mode == "stdin":
        sys.stdin.read()
    elif mode in ("expiring", "expired"):
        seconds = int(option("--in", "7200")) if mode == "expiring" else -3600
        doc["SessionToken"] = "proc-token-1"
        doc["Expiration"] = (now + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%SZ")
    elif mode == "fail":
        sys.stderr.write("helper says no\nsecond line\n")
        sys.exit(3)
    elif mode == "badjson":
        sys.stdout.write(json.dumps(doc)[:-5])
        return
    elif mode == "version2":
        doc["Version"] = 2
    elif mode == "sleep":
        child = subprocess.Popen(["sleep", option("--in", "600")])
        with open(option("--pid-file", "/dev/null"), "w") as f:
            f.write("%d\n" % child.pid)
        child.wait()
    print(json.dumps(doc))


if __name__ == "__main__":
    main()
