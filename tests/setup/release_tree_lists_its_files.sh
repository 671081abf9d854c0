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
# The window's bridge module, alone in the folder the program looks in beside its bin/ (the web
# process loads every module of that folder).
test "$(ls "$work/tree/lib/quorin-studio/web-extension")" = libquorin_web_bridge.so
# The desktop's launcher: the entry named by the application id, and its icon at each size of
# the bundle, a PNG of that many pixels a side (the IHDR's width and height, big-endian).
id=com.quorin.QuorinStudio
grep -qx "Exec=quorin-studio" "$work/tree/share/applications/$id.desktop"
grep -qx "Icon=$id" "$work/tree/share/applications/$id.desktop"
for size in 32 128 256; do
  icon="$work/tree/share/icons/hicolor/${size}x${size}/apps/$id.png"
  test "$(od -An -tx1 -j1 -N3 "$icon" | tr -d ' ')" = 504e47
  test "$(od -An -tu1 -j16 -N8 "$icon" | tr -s ' ' | sed 's/^ //')" = \
    "0 0 $((size / 256)) $((size % 256)) 0 0 $((size / 256)) $((size % 256))"
done
held "$work/tree" >"$work/held"
LC_ALL=C sort "$work/tree/$list" >"$work/listed"
diff -u "$work/held" "$work/listed"

"$src/scripts/release-archive.sh" "$build" "$work/release.tar.gz" >/dev/null
tar -xzf "$work/release.tar.gz" -C "$work/unpacked"
test -x "$work/unpacked/bin/quorin-studio"
held "$work/unpacked" >"$work/held"
LC_ALL=C sort "$work/unpacked/$list" >"$work/listed"
diff -u "$work/held" "$work/listed"
