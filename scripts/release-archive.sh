#!/usr/bin/env bash
# Makes the self-updater's release archive of a build: the tree that `cmake --install` lays out,
# packed as a .tar.gz, with its minisign signature beside it when a secret key is given.
#
#   scripts/release-archive.sh BUILD_DIR OUT.tar.gz [MINISIGN_SECRET_KEY]
#
# The manifest's "linux-x86_64" entry then names the archive's address ("url") and the base64
# text of OUT.tar.gz.minisig ("signature"): base64 -w0 OUT.tar.gz.minisig
set -euo pipefail
build=${1:?build folder}
out=${2:?archive path}
key=${3:-}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake --install "$build" --prefix "$tree" >/dev/null
tar -czf "$out" -C "$tree" .
if [ -n "$key" ]; then
  minisign -S -s "$key" -m "$out"
fi
echo "$out"
