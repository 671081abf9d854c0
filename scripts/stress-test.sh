#!/usr/bin/env bash
# Runs the whole test suite (as `make test` runs it) on a machine whose every core is kept busy,
# three times in a row by default; it passes only when every round passes, and stops at the
# first round that fails.
#
#   scripts/stress-test.sh [BUILD_DIR] [ROUNDS]
#
# It builds first (as `make build` does, JOBS as there), on the quiet machine. Then it starts one
# plain busy loop per core and ends them when it ends, also on a failure or Ctrl-C. The load of
# anything else running on the machine adds to it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
rounds=${2:-3}
case $build_dir in /*) ;; *) build_dir="$root/$build_dir" ;; esac
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "stress-test: ROUNDS must be a whole number above 0, not \"$rounds\"" >&2
  exit 2
fi

make -C "$root" build BUILD_DIR="$build_dir" ${JOBS:+JOBS="$JOBS"}

loops=()
end_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap end_loops EXIT
trap 'end_loops; exit 130' INT
trap 'end_loops; exit 143' TERM

cores=$(nproc)
for ((i = 0; i < cores; i++)); do
  # A plain busy loop: a shell that does nothing, as fast as it can.
  bash -c 'while :; do :; done' &
  loops+=("$!")
done
echo "stress-test: $cores busy loops running (pids ${loops[*]})"

for ((round = 1; round <= rounds; round++)); do
  echo "stress-test: round $round of $rounds"
  if ! "$root/scripts/test.sh" "$build_dir"; then
    echo "stress-test: round $round of $rounds failed" >&2
    exit 1
  fi
done
echo "stress-test: all $rounds rounds passed with every core kept busy"
