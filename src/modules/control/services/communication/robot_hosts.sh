# shellcheck shell=bash
# The robot's program: finds, starts and ends the robot hosts of the login. It runs as
# `bash -c PROGRAM quorin-robot-hosts SUPERVISOR MARK WORDS`, sent inside single quotes, and so
# holds none. With Python 3 on the robot, the supervisor (robot_host_supervisor.py, the text of
# SUPERVISOR) runs every command but the status, which looks for its socket; where it cannot
# run (no python3, or no PR_SET_CHILD_SUBREAPER), the shell form below
# finds a run by the token in its processes' environment, their command line, parent, session
# and group. Every answer is one line that begins with MARK.
# @PATTERN@ is the host module as a pattern that this program's own command line does not
# match, @MODULE@ the module spelled so that it does not either, @VARIABLE@ the variable that
# carries the run token. Lines that hold only a comment are not sent.
#
# waitfor N: up to N tenths of a second by the clock (bash's EPOCHREALTIME; N rounds of 0.1 s
# where the shell lacks it) while a counted process is alive.
# launch DIR TOKEN N: starts the host and looks every 0.1 s until it has made its session (its
# pid is its process group's id), which it prints, or has ended (an empty line), for N looks at
# the most and no longer than N tenths of a second from its own start by the same clock; then it
# ends what it started and prints "ended".
# run: pid -> start time of every process counted so far; a pid whose start time has changed
# is another process and no longer counts. skip: this shell and the processes above it.
declare -A skip run other pp sid pg stt own
st_of() {
  local s r
  IFS= read -r s < /proc/"$1"/stat || return 1
  r=${s##*) }
  set -f
  # shellcheck disable=SC2086 # the fields of stat, split on blanks
  set -- $r
  set +f
  s_state=$1; s_pp=$2; s_pg=$3; s_sid=$4; s_start=${20}
}
alive() { st_of "$1" && [ "$s_state" != Z ] && [ "$s_start" = "${run[$1]}" ]; }
prune() { local p; for p in "${!run[@]}"; do alive "$p" || unset "run[$p]"; done; }
scan() {
  local d p v c=1
  local -A host mark
  prune
  unset pp sid pg stt own other
  declare -gA pp sid pg stt own other
  for p in $(pgrep -f "@PATTERN@"); do host[$p]=1; done
  for d in /proc/[0-9]*; do
    p=${d#/proc/}
    [ -n "${skip[$p]}" ] && continue
    st_of "$p" || continue
    [ "$s_state" = Z ] && continue
    [ "$s_pp" = $$ ] && continue
    pp[$p]=$s_pp; sid[$p]=$s_sid; pg[$p]=$s_pg; stt[$p]=$s_start
    if [ "$EUID" = 0 ] || [ -O "$d" ]; then
      own[$p]=1
      [ -n "${host[$p]}" ] && mark[$p]=1
      while IFS= read -r -d "" v; do
        case $v in @VARIABLE@=*) mark[$p]=1; break;; esac
      done < "$d"/environ
    elif [ -n "${host[$p]}" ]; then
      other[$p]=1
    fi
  done
  for p in "${!mark[@]}"; do [ -n "${run[$p]}" ] || run[$p]=${stt[$p]}; done
  while [ $c = 1 ]; do
    c=0
    for p in "${!own[@]}"; do
      [ -n "${run[$p]}" ] && continue
      if [ -n "${run[${pp[$p]}]}" ] || [ -n "${run[${sid[$p]}]}" ] || [ -n "${run[${pg[$p]}]}" ]; then
        run[$p]=${stt[$p]}; c=1
      fi
    done
  done
}
any() { [ ${#run[@]} -gt 0 ] || [ ${#other[@]} -gt 0 ]; }
sig() { local p; for p in "${!run[@]}"; do alive "$p" && kill -"$1" "$p"; done; }
waitfor() {
  local i=0 t=${EPOCHREALTIME/[.,]/} e
  e=$(( ${t:-0} + $1 * 100000 ))
  while :; do
    prune; [ ${#run[@]} = 0 ] && return
    if [ -n "$t" ]; then t=${EPOCHREALTIME/[.,]/}; [ "$t" -ge $e ] && return; else i=$((i+1)); [ $i -ge "$1" ] && return; fi
    sleep 0.1
  done
}
nm() {
  local n=""
  IFS= read -r n < /proc/"$1"/comm
  n=${n//[!A-Za-z0-9._+-]/_}
  printf %s "${n:-_}"
}
check() { scan; if any; then say "$1"; else say stopped; fi; }
lock() { if command -v flock > /dev/null; then exec 9>> "$HOME/.quorin-robot-host.lock" && flock -w 5 9; fi; }
end() {
  local s p u out=""
  lock
  scan
  if ! any; then say none; return; fi
  for s in INT:30 TERM:20 KILL:10 KILL:10; do
    [ ${#run[@]} = 0 ] && break
    sig ${s%:*}; waitfor ${s#*:}; scan
  done
  for p in "${!run[@]}"; do out="$out own:$p:$(nm "$p")"; done
  for p in "${!other[@]}"; do
    u=$(stat -c %U /proc/"$p"); u=${u//[!A-Za-z0-9._+-]/_}
    out="$out other:$p:$(nm "$p"):${u:-_}"
  done
  if [ -z "$out" ]; then say stopped; else say "left$out"; fi
}
launch() {
  local h i=0 t=${EPOCHREALTIME/[.,]/} e said=""
  e=$(( ${t:-0} + $3 * 100000 ))
  lock
  scan
  if any; then say running; return; fi
  cd "$1" || return
  (trap - INT QUIT; exec 9>&-; export @VARIABLE@="$2"; exec setsid uv run python -u -m "@MODULE@") > /dev/null 2>&1 < /dev/null &
  h=$!
  while sleep 0.1 && st_of $h && [ "$s_state" != Z ]; do
    if [ "$s_pg" = $h ]; then say "$h shell"; return; fi
    i=$((i+1))
    if [ $i -ge "$3" ] || { [ -n "$t" ] && t=${EPOCHREALTIME/[.,]/} && [ "$t" -ge $e ]; }; then
      kill -KILL $h 2> /dev/null; said=ended; break
    fi
  done
  kill -KILL -$h 2> /dev/null; wait $h 2> /dev/null
  say "$said"
}
say() { printf "%s %s\n" "$answer_mark" "$1"; }
# The supervisor holds this name while its run lives; /proc/net/unix lists it for every login.
supervised() {
  local id=""
  { read -r id < /etc/machine-id || read -r id < /var/lib/dbus/machine-id; } 2> /dev/null
  grep -qsF -- "@quorin-robot-host/${id:-$(uname -n)}" /proc/net/unix
}
# A run whose supervisor was killed: a process it recorded still runs (same pid, same start).
recorded() {
  local p t
  [ -r "$HOME/.quorin-robot-host.run" ] || return 1
  while read -r p t; do
    case $p in ""|*[!0-9]*) continue;; esac
    st_of "$p" 2> /dev/null && [ "$s_state" != Z ] && [ "$s_start" = "$t" ] && return 0
  done < "$HOME/.quorin-robot-host.run"
  return 1
}
supervisor=$1; answer_mark=$2; shift 2
if [ "$1" = check ] && { supervised || recorded; }; then say "$2"; exit 0; fi
# The status needs no supervisor's text (it is sent empty): where python3 runs, no socket is no run.
if [ "$1" != serve ] && command -v python3 > /dev/null; then
  if [ "$1" = check ]; then say stopped; exit 0; fi
  python3 -c "$supervisor" "$answer_mark" "$@"
  status=$?
  # Anything but the supervisor's own refusal is its answer.
  [ $status = 3 ] || exit $status
fi
skip[1]=1; skip[2]=1
a=$$
while [ -n "$a" ] && [ "$a" -gt 1 ] && [ -z "${skip[$a]}" ]; do skip[$a]=1; st_of "$a" || break; a=$s_pp; done
# serve: the kept status shell of a session. Each line it reads is the mark of one status, and
# it answers "started" or "stopped" after that mark; a line that is no mark is passed by.
serve() {
  local py=""
  command -v python3 > /dev/null && py=1
  while IFS= read -r answer_mark; do
    case $answer_mark in *[!0-9a-f]*) continue;; esac
    [ ${#answer_mark} = 32 ] || continue
    if supervised || recorded; then say started; elif [ -n "$py" ]; then say stopped; else (check started); fi
  done
}
case $1 in
  check) check "$2";;
  serve) serve;;
  end) end;;
  launch) launch "$2" "$3" "$4";;
esac
