#!/bin/sh
# Runs a test program in a PID namespace of its own, with a /proc that shows only that namespace:
# tests whose code under test looks for processes by name (pgrep) then see only their own, never
# those of tests running beside them. sh stays the namespace's first process, so that the orphans
# the tests leave are reaped as init would reap them.
exec unshare --pid --fork --kill-child --mount-proc sh -c '"$@"; exit $?' sh "$@"
