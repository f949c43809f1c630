#!/usr/bin/env python3
"""A small sample application for the demo: a pretend order service that
logs its work to stdout and its failures to stderr, spread over a few
seconds so the agents ship it in more than one upload.

  demo_app.py          run it
  demo_app.py --list   print what it would write: LEVEL<TAB>line, in order
"""

import sys
import time

SCRIPT = [
    ("INFO", "order-service 2.3.1 starting"),
    ("INFO", "listening on 0.0.0.0:8080"),
    ("INFO", "GET /orders 200 12ms"),
    ("INFO", "POST /orders 201 48ms order=1017"),
    ("ERROR", "payment gateway timeout after 5000ms order=1018"),
    ("INFO", "GET /orders/1017 200 3ms"),
    ("ERROR", 'bad request body: {"qty": -1} <rejected> & logged'),
    ("INFO", "cache warm: 1200 keys, hit ratio 0.93"),
    ("INFO", "POST /orders 201 51ms order=1019"),
    ("ERROR", "retrying payment for order=1018 (attempt 2)"),
    ("INFO", "payment confirmed order=1018"),
    ("INFO", "shutting down: drained 0 requests"),
]


def main():
    if sys.argv[1:] == ["--list"]:
        for level, line in SCRIPT:
            print("%s\t%s" % (level, line))
        return 0
    for i, (level, line) in enumerate(SCRIPT):
        stream = sys.stdout if level == "INFO" else sys.stderr
        stream.write(line + "\n")
        stream.flush()
        time.sleep(0.25 if i % 4 else 0.6)
    return 0


if __name__ == "__main__":
    sys.exit(main())
