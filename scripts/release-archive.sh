#!/usr/bin/env bash
# Makes the self-updater's release archive of a build: the tree that `cmake --install` lays out,
# with the list of its files (share/quorin-studio/release-files.txt, written from what the tree
# holds), packed as a .tar.gz, with its minisign signature beside it when a secret key is given.
#
#   scripts/release-archive.sh BUILD_DIR OUT.tar.gz [MINISIGN_SECRET_KEY]
#
# The manifest's "linux-x86_64" entry then names the archive's address ("url") and the base64
# text of OUT.tar.gz.minisig ("signature"): base64 -w0 OUT.tar.gz.minisig
set -euo pipefail
build=${1:?build folder}
out=${2:?archive path}
key=${3:-}
list=share/quorin-studio/release-files.txt
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake --install "$build" --prefix "$tree" >/dev/null
files=$(
  echo "$list"
  cd "$tree" && find . \( -type f -o -type l \) ! -path "./$list" | sed 's|^\./||'
)
mkdir -p "$tree/$(dirname "$list")"
printf '%s\n' "$files" | LC_ALL=C sort >"$tree/$list"
tar -czf "$out" -C "$tree" .
if [ -n "$key" ]; then
  minisign -S -s "$key" -m "$out"
fi
echo "$out"
