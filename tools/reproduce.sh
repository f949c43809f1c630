#!/bin/sh
# Checks that the last commit builds to the same bytes, twice (`make
# reproduce`):
#
#   tools/reproduce.sh WORK_DIR [JOBS]
#
# clones this repository twice into WORK_DIR, in folders whose names (and
# lengths) differ, and runs `make package` in each, one after the other,
# with another time zone and umask; then compares the programs of both
# builds (as linked, and as packaged: stripped) and their .deb and .rpm
# files byte for byte, and prints diffoscope's report for each that
# differs. Exit status 0 when every file is the same. Uncommitted changes
# are not in the builds: the commit is.
set -eu

if [ "$#" -lt 1 ]; then
  echo "usage: $0 WORK_DIR [JOBS]" >&2
  exit 64
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$1
jobs=${2:-2}
commit=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not built; commit $commit is" >&2
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
start=$(date +%s)

# build NAME FOLDER TZ UMASK
build() {
  echo "build $1: $2 (TZ=$3, umask $4), started $(date -u +%H:%M:%S)"
  git clone -q --no-local "$repo" "$2"
  git -C "$2" checkout -q --detach "$commit"
  if ! (cd "$2" && umask "$4" && TZ=$3 make package JOBS="$jobs") >"$work/build-$1.log" 2>&1; then
    tail -40 "$work/build-$1.log" >&2
    echo "build $1 failed: $work/build-$1.log" >&2
    exit 1
  fi
}
one=$work/one
two=$work/second-build-in-a-folder-with-a-longer-name
build 1 "$one" UTC 022
build 2 "$two" Pacific/Chatham 002

same=0
differ=0
for f in package/quarlen-logs-agent package/quarlen-logs-entrypoint \
         package-arm64/quarlen-logs-agent package-arm64/quarlen-logs-entrypoint \
         package/*.deb package/*.rpm package-arm64/*.deb package-arm64/*.rpm; do
  for a in "$one"/build/$f; do
    rel=${a#"$one"/build/}
    b=$two/build/$rel
    if cmp -s "$a" "$b"; then
      same=$((same + 1))
      echo "same: $rel $(sha256sum "$a" | cut -d' ' -f1)"
    else
      differ=$((differ + 1))
      echo "DIFFERENT: $rel"
      if command -v diffoscope >/dev/null; then
        diffoscope --no-progress --max-report-size 2000000 --text - "$a" "$b" || true
      fi
    fi
  done
done
minutes=$(( ($(date +%s) - start + 59) / 60 ))
echo "reproduce: $same files the same, $differ different (commit $commit, $minutes min)"
[ "$differ" -eq 0 ]
