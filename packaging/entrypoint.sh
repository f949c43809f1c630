#!/bin/bash
# Container entrypoint: runs COMMAND with its standard output through
# `quarlen-logs-agent` and its standard error through
# `quarlen-logs-agent -stderr`, and loses no line when the container stops.
#
#   ENTRYPOINT ["/usr/share/quarlen-logs-agent/entrypoint.sh", "/app/shop"]
#
# - SIGTERM, SIGINT and SIGHUP are passed to COMMAND only. The agents never
#   get them (a signal ends an agent at once, with what it holds): they end
#   when COMMAND's output ends, after delivering everything.
# - Waits for COMMAND, then for both agents to deliver and exit.
# - Exits with COMMAND's status, 128+N when signal N ended it.
# The agent is the `quarlen-logs-agent` found on PATH, else the one beside
# this script. Runs as PID 1 too: bash there has no default action for
# SIGTERM, so without the traps below `docker stop` would be ignored until
# the runtime kills everything.
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: ${0##*/} COMMAND [ARG]..." >&2
  exit 64
fi

agent=$(command -v quarlen-logs-agent) || agent=
if [ -z "$agent" ]; then
  here=$(dirname -- "$(readlink -f -- "$0")")
  if [ -x "$here/quarlen-logs-agent" ]; then agent=$here/quarlen-logs-agent; fi
fi
if [ -z "$agent" ]; then
  echo "${0##*/}: quarlen-logs-agent is neither on PATH nor beside this script" >&2
  exit 127
fi

# Set before anything starts, so that a signal arriving meanwhile is kept
# and passed on once COMMAND runs.
app=
pending=
signalled=
# shellcheck disable=SC2317  # called from the traps
forward() {
  signalled=1
  if [ -n "$app" ]; then
    kill -s "$1" "$app" 2>/dev/null
  else
    pending=$1
  fi
}
trap 'forward TERM' TERM
trap 'forward INT' INT
trap 'forward HUP' HUP

# Each agent holds only its own pipe: an agent holding the other's write
# end would keep it from seeing end of input.
exec 3> >(exec "$agent")
out_agent=$!
exec 4> >(exec "$agent" -stderr 3>&-)
err_agent=$!

# A shell starts a background command with SIGINT and SIGQUIT ignored;
# COMMAND gets them back at their default, as in the foreground.
(
  trap - INT QUIT
  exec "$@"
) >&3 2>&4 3>&- 4>&- &
app=$!
# Only COMMAND writes into the pipes now.
exec 3>&- 4>&-
if [ -n "$pending" ]; then kill -s "$pending" "$app" 2>/dev/null; fi

# `wait` returns early when a trapped signal arrives; wait again until
# COMMAND itself has ended.
while :; do
  signalled=
  wait "$app"
  status=$?
  [ -n "$signalled" ] || break
done

for pid in "$out_agent" "$err_agent"; do
  while :; do
    signalled=
    wait "$pid"
    rc=$?
    [ -n "$signalled" ] && continue
    # Older bash waits only for the last process substitution.
    if [ "$rc" -eq 127 ]; then
      while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    fi
    break
  done
done

exit "$status"
