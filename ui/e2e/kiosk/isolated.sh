#!/bin/sh
# Runs the kiosk flows in namespaces of their own: a network with only loopback (the kiosk's
# pairing ports and a desktop's requests stay inside), a process table of their own (the kiosk's
# check for robot hosts sees only the hosts these flows start, and all of them end with the
# run), a private /opt, where the device's project folder holds the stand-in runtime, a private
# /tmp/.X11-unix, so that the flows' X server and those outside never share a socket, and a
# private /var/lib/xkb: an X server compiles its keymap into a file there named by its display
# number, which a server outside may have too (this one takes no lock), and two servers writing
# and removing one file kill one of them.
set -e
if [ "$QUORIN_KIOSK_ISOLATED" != 1 ]; then
  export QUORIN_KIOSK_ISOLATED=1
  mkdir -p -m 1777 /tmp/.X11-unix
  mkdir -p /var/lib/xkb
  exec unshare --net --pid --fork --kill-child --mount --propagation private --mount-proc "$0" "$@"
fi
ip link set lo up
mount -t tmpfs -o mode=0755 quorin-opt /opt
mount -t tmpfs -o mode=1777 quorin-x11 /tmp/.X11-unix
mount -t tmpfs -o mode=0755 quorin-xkb /var/lib/xkb
exec "$@"
