# shellcheck shell=bash
# The robot's program: starts, ends and reports the robot host of the computer. It runs as
# `bash -l -c PROGRAM quorin-robot-hosts SUPERVISOR MARK WORDS`, sent inside single quotes (and
# so holds none), in a login shell for every command alike, so that what the login's profile
# sets (PATH, the package tool, its interpreter) holds for the start, the stop and the status.
# The supervisor (robot_host_supervisor.py, the text of SUPERVISOR) runs on the runtime's
# Python as the package tool runs the host: `uv run python` in the runtime's checkout. The
# status needs no Python: it looks for the supervisor's socket and the runs' records. Every
# answer is one line that begins with MARK.
# The records are named as the supervisor names them. Lines that hold only a comment are not sent.
supervisor=$1; answer_mark=$2; shift 2
say() { printf "%s %s\n" "$answer_mark" "$1"; }
id=""
{ read -r id < /etc/machine-id || read -r id < /var/lib/dbus/machine-id; } 2> /dev/null
id=${id:-$(uname -n)}
record_prefix=/tmp/quorin-robot-host.${id//[!A-Za-z0-9._+-]/_}.
# The supervisor holds this name while its run lives; /proc/net/unix lists it for every login.
supervised() { grep -qsF -- "@quorin-robot-host/$id" /proc/net/unix; }
user_name() {
  local n
  n=$(getent passwd "$1" | cut -d: -f1)
  n=${n//[!A-Za-z0-9._+-]/_}
  printf %s "${n:-$1}"
}
# look: what the status says, in st: started (a run holds the computer), lost own or lost
# other:USER (a record whose supervisor is gone; the name of a record tells its user, who must
# own it), unseen own (the last run ended, but processes began outside it), else stopped; in looked, 1 when every such record was looked at by a stop since (a
# start may then go on).
look() {
  local f u first
  st=stopped; looked=1
  if supervised; then st=started; looked=""; return; fi
  for f in "$record_prefix"*.run; do
    if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
    u=${f%.run}; u=${u##*.}
    case $u in ""|*[!0-9]*) continue;; esac
    [ "$(stat -c %u -- "$f" 2> /dev/null)" = "$u" ] || continue
    first=""
    IFS= read -r first < "$f"
    case $first in looked*) ;; *) looked="";; esac
    [ "$st" = stopped ] || continue
    if [ "$u" != "$EUID" ]; then st="lost other:$(user_name "$u")"
    elif [ "$first" = "looked unseen" ]; then st="unseen own"
    else st="lost own"; fi
  done
}
# The supervisor, in the runtime's checkout DIR; where it cannot answer, why: "unsupported" (the
# kernel has no PR_SET_CHILD_SUBREAPER), "nodir" (no checkout) or "failed CODE" (the package
# tool or its Python ended with CODE before an answer).
supervise() {
  local dir=$1 status
  shift
  cd "$dir" 2> /dev/null || { say nodir; return; }
  uv run python -c "$supervisor" "$answer_mark" "$@" < /dev/null
  status=$?
  case $status in
    0) ;;
    3) say unsupported;;
    *) say "failed $status";;
  esac
}
case $1 in
  check) look; if [ -n "$looked" ]; then say stopped; else say running; fi;;
  status) look; say "$st";;
  # The kept status shell of a session: each line it reads is the mark of one status, answered
  # as the status; a line that is no mark is passed by.
  serve)
    while IFS= read -r answer_mark; do
      case $answer_mark in *[!0-9a-f]*) continue;; esac
      [ ${#answer_mark} = 32 ] || continue
      look
      say "$st"
    done;;
  # Nothing to end needs no Python.
  end) look; if [ "$st" = stopped ]; then say none; else supervise "$2" end; fi;;
  launch) supervise "$2" launch "$2" "$3" "$4";;
esac
