#!/usr/bin/env bash
# The agent end to end on this machine, without AWS: a sample application's
# stdout and stderr go through two agents into the local CloudWatch Logs
# stand-in, and what arrived is printed as a table.
#
#   tools/demo.sh [path/to/quarlen-logs-agent]     (make demo builds it first)
#
# DEMO_TLS=1 serves the stand-in over HTTPS with a throw-away certificate
# that the agents trust through AWS_CA_BUNDLE.
set -euo pipefail

cd "$(dirname "$0")/.."
AGENT=${1:-build/release/quarlen-logs-agent}
AGENT=$(cd "$(dirname "$AGENT")" && pwd)/$(basename "$AGENT")
[ -x "$AGENT" ] || { echo "demo: no agent at $AGENT (run make build)" >&2; exit 1; }

WORK=$(mktemp -d -t qla-demo.XXXXXX)
STANDIN_PID=
cleanup() {
  if [ -n "$STANDIN_PID" ] && kill -0 "$STANDIN_PID" 2>/dev/null; then
    kill "$STANDIN_PID" 2>/dev/null || true
    wait "$STANDIN_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

tls_flag=()
[ "${DEMO_TLS:-0}" = 1 ] && tls_flag=(--tls)
python3 tools/cwlogs_standin.py --port 0 --ready-file "$WORK/ready.json" \
  --log "$WORK/standin.log" "${tls_flag[@]}" &
STANDIN_PID=$!
for _ in $(seq 1 100); do
  [ -f "$WORK/ready.json" ] && break
  kill -0 "$STANDIN_PID" 2>/dev/null || { echo "demo: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$WORK/ready.json" ] || { echo "demo: the stand-in did not start" >&2; exit 1; }
URL=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$WORK/ready.json")
CERT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["cert"] or "")' "$WORK/ready.json")

# The agents' environment: loopback endpoint, no instance metadata, a
# throw-away home; both agents name the same group and stream.
export QUARLEN_ENV=demo
export QUARLEN_IMAGE_COORDINATES=order-service:2.3.1
export QUARLEN_CLOUDWATCHLOGS_ENDPOINT=$URL
export AWS_EC2_METADATA_DISABLED=true
export HOME=$WORK/home
unset AWS_PROFILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_REGION \
  HTTPS_PROXY HTTP_PROXY https_proxy http_proxy
[ -n "$CERT" ] && export AWS_CA_BUNDLE=$CERT
mkdir -p "$HOME"

echo "== stand-in at $URL; running the sample application through two agents"
mkfifo "$WORK/out" "$WORK/err"
"$AGENT" <"$WORK/out" 2>"$WORK/agent-stdout.log" &
OUT_PID=$!
"$AGENT" -stderr <"$WORK/err" 2>"$WORK/agent-stderr.log" &
ERR_PID=$!
python3 tools/demo_app.py >"$WORK/out" 2>"$WORK/err"
status=0
wait "$OUT_PID" || status=$?
wait "$ERR_PID" || status=$?

echo "== what the agents said (stderr)"
sed 's/^/  [stdout agent] /' "$WORK/agent-stdout.log"
sed 's/^/  [stderr agent] /' "$WORK/agent-stderr.log"
if [ "$status" != 0 ]; then
  echo "demo: an agent exited with status $status" >&2
  exit 1
fi

echo "== what arrived in group quarlen/$QUARLEN_ENV, stream ${QUARLEN_IMAGE_COORDINATES%%:*}"
python3 - "$URL" "$CERT" "quarlen/$QUARLEN_ENV" "${QUARLEN_IMAGE_COORDINATES%%:*}" <<'PY'
import datetime, json, ssl, subprocess, sys, urllib.parse, urllib.request
url, cert, group, stream = sys.argv[1:5]
ctx = ssl.create_default_context(cafile=cert) if cert else None
q = urllib.parse.urlencode({"group": group, "stream": stream})
with urllib.request.urlopen(url + "/__control/events?" + q, context=ctx, timeout=30) as r:
    found = json.load(r)["streams"]
events = found[0]["events"] if found else []
rows = []
for e in events:
    env = json.loads(e["message"])
    t = datetime.datetime.fromtimestamp(e["timestamp"] / 1000).strftime("%H:%M:%S.%f")[:-3]
    rows.append((t, env["level"], env["message"]))
w = max([len(r[2]) for r in rows] + [7])
print("  %-12s  %-5s  %s" % ("time", "level", "message"))
print("  %s  %s  %s" % ("-" * 12, "-" * 5, "-" * w))
for t, level, msg in sorted(rows, key=lambda r: r[0]):
    print("  %-12s  %-5s  %s" % (t, level, msg))
want = subprocess.run([sys.executable, "tools/demo_app.py", "--list"], capture_output=True,
                      text=True, check=True).stdout.splitlines()
want = [tuple(x.split("\t", 1)) for x in want]
got = [(r[1], r[2]) for r in rows]
missing = [x for x in want if x not in got]
print("\n  %d of %d lines arrived" % (len(want) - len(missing), len(want)))
for level, msg in missing:
    print("  MISSING %s %s" % (level, msg))
sys.exit(1 if missing else 0)
PY
