#!/bin/sh
# Builds event_refusals.cpp as it is (it must compile) and with each refused case (it must not,
# and the compiler must name the case's reason).
#   event_refusals.sh COMPILER SOURCE INCLUDE_DIR...
set -u
compiler=$1
source=$2
shift 2
includes=""
for dir in "$@"; do includes="$includes -I$dir"; done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/event-refusals.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
build() {
  # shellcheck disable=SC2086
  "$compiler" -std=c++20 -fsyntax-only $includes "$@" "$source" >"$scratch/out" 2>&1
}
if ! build; then
  echo "the file does not compile without a refused case:"; cat "$scratch/out"; exit 1
fi
check() {
  case_number=$1
  reason=$2
  if build "-DREFUSED=$case_number"; then
    echo "case $case_number compiled: $reason"; failed=1
  elif ! grep -q -- "$reason" "$scratch/out"; then
    echo "case $case_number was refused, but not for \"$reason\":"; cat "$scratch/out"; failed=1
  fi
}
check 1 "an event is declared only in the event table"
check 2 "the event table lists no such key for this event"
check 3 "no matching function"
check 4 "no matching function"
check 5 "conversion from\|no viable conversion"
check 6 "the event table lists no such key for this event"
check 7 "fields_within"
exit $failed
