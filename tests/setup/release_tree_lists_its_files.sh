#!/bin/sh
# The tree that `cmake --install` lays out holds the program where the self-updater looks for it
# and the list of its files, and so does the archive of scripts/release-archive.sh: in both the
# list names exactly what the tree holds.
#
#   release_tree_lists_its_files.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -eu
src=$1
build=$2
work=$3
list=share/quorin-studio/release-files.txt
held() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }
rm -rf "$work"
mkdir -p "$work/unpacked"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/tree" >/dev/null
test -x "$work/tree/bin/quorin-studio"
held "$work/tree" >"$work/held"
LC_ALL=C sort "$work/tree/$list" >"$work/listed"
diff -u "$work/held" "$work/listed"

"$src/scripts/release-archive.sh" "$build" "$work/release.tar.gz" >/dev/null
tar -xzf "$work/release.tar.gz" -C "$work/unpacked"
test -x "$work/unpacked/bin/quorin-studio"
held "$work/unpacked" >"$work/held"
LC_ALL=C sort "$work/unpacked/$list" >"$work/listed"
diff -u "$work/held" "$work/listed"
