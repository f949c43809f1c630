#!/bin/sh
# Builds the quarlen-logs-agent image (packaging/Containerfile, FROM
# scratch) for amd64 and arm64 with podman, and saves each as an OCI
# archive:
#
#   tools/build_image.sh OUT_DIR VERSION AMD64_BUILD_DIR ARM64_BUILD_DIR
#
# gives OUT_DIR/quarlen-logs-agent_<VERSION>_<arch>.oci.tar, named
# quarlen-logs-agent:<VERSION>-<arch> inside. The programs are the build
# folders' quarlen-logs-agent and quarlen-logs-entrypoint, stripped; the CA
# bundle is Debian's (ca-certificates). Beside them, in
# /usr/share/doc/quarlen-logs-agent, the copyright file, THIRD_PARTY_NOTICES
# and the programs' SBOMs (tools/third_party.py, from the build's link), so
# that a scanner of the image finds what the static programs hold; the
# licences label is the programs' as a whole, plus the CA bundle's. Files
# and the image carry the time of the last commit, so that the same tree
# gives the same layers. The images leave podman's store again once saved.
set -eu

if [ "$#" -ne 4 ]; then
  echo "usage: $0 OUT_DIR VERSION AMD64_BUILD_DIR ARM64_BUILD_DIR" >&2
  exit 64
fi
out=$1
version=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
ca=/etc/ssl/certs/ca-certificates.crt
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 0)}

mkdir -p "$out"
for arch in amd64 arm64; do
  case $arch in
    amd64) build=$3 strip=strip machine="x86-64" ;;
    arm64) build=$4 strip=aarch64-linux-gnu-strip machine="ARM aarch64" ;;
  esac
  context=$out/context-$arch
  rm -rf "$context"
  mkdir -p "$context"
  for program in quarlen-logs-agent quarlen-logs-entrypoint; do
    # Only what runs in an image of nothing: static, for this architecture.
    if ! file -b "$build/$program" | grep -q "$machine.*static-pie linked"; then
      echo "$build/$program: not a static-pie $machine program" >&2
      exit 1
    fi
    "$strip" -o "$context/$program" "$build/$program"
  done
  cp "$ca" "$context/ca-certificates.crt"
  mkdir "$context/doc"
  SOURCE_DATE_EPOCH=$epoch python3 "$repo/tools/third_party.py" "$build" --out "$context/doc" >/dev/null
  cp "$repo/packaging/copyright" "$context/doc/copyright"
  # The CA bundle: Mozilla's, under the MPL 2.0.
  licenses="$(python3 "$repo/tools/third_party.py" --print-license "$context"/doc/*.cdx.json) AND MPL-2.0"
  chmod 0755 "$context"/quarlen-logs-* "$context/doc"
  chmod 0644 "$context/ca-certificates.crt" "$context"/doc/*

  tag=localhost/quarlen-logs-agent:$version-$arch
  archive=$out/quarlen-logs-agent_${version}_$arch.oci.tar
  podman build --quiet --platform "linux/$arch" --timestamp "$epoch" \
    --build-arg "VERSION=$version" --build-arg "LICENSES=$licenses" -f "$repo/packaging/Containerfile" -t "$tag" "$context" >/dev/null
  rm -f "$archive"
  podman save --quiet --format oci-archive -o "$archive" "$tag"
  podman rmi "$tag" >/dev/null
  rm -rf "$context"
  echo "$archive: $(du -k "$archive" | cut -f1) KiB"
done
