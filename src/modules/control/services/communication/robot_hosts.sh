# shellcheck shell=bash
# The robot's program: starts, ends and reports the robot host of the computer. It runs as
# `bash -l -c PROGRAM quorin-robot-hosts SUPERVISOR MARK WORDS`, sent inside single quotes (and
# so holds none), in a login shell for every command alike, so that what the login's profile
# sets (PATH, the package tool, its interpreter) holds for the start, the stop and the status.
# The supervisor (robot_host_supervisor.py, the text of SUPERVISOR) runs on the runtime's
# Python as the package tool runs the host: `uv run python` in the runtime's checkout. The
# status needs no Python: it looks for the supervisor's socket and the runs' records. Every
# answer is one line that begins with MARK.
# The records are named as the supervisor names them (a shared mark of each user's run, and a
# folder of each login's own). Lines that hold only a comment are not sent.
supervisor=$1; answer_mark=$2; shift 2
say() { printf "%s %s\n" "$answer_mark" "$1"; }
id=""
{ read -r id < /etc/machine-id || read -r id < /var/lib/dbus/machine-id; } 2> /dev/null
id=${id:-$(uname -n)}
record_folder=/tmp
record_prefix=$record_folder/quorin-robot-host.${id//[!A-Za-z0-9._+-]/_}.
# The supervisor holds this name while its run lives; /proc/net/unix lists it for every login.
supervised() { grep -qsF -- "@quorin-robot-host/$id" /proc/net/unix; }
user_name() {
  local n
  n=$(getent passwd "$1" | cut -d: -f1)
  n=${n//[!A-Za-z0-9._+-]/_}
  printf %s "${n:-$1}"
}
# True when no other login can rename or remove the names of this login in the records' folder:
# a folder of root (no link), sticky or writable by root alone.
records_safe() {
  local kind mode
  kind=$(stat -c "%u %a %F" -- "$record_folder" 2> /dev/null) || return 1
  case $kind in "0 "*" directory") ;; *) return 1;; esac
  mode=${kind#0 }; mode=$((8#${mode%% *}))
  (( (mode & 8#1000) || !(mode & 8#22) ))
}
# The first line of the file $1, in line, when it is a regular file of the uid $2 (no link); a
# FIFO, a folder or a link at its name gives nothing, and nothing waits on one (the open does
# not block and does not follow a link). Only that uid may change what the name holds.
owned_line() {
  local kind
  line=""
  kind=$(stat -c "%u %F" -- "$1" 2> /dev/null) || return 1
  case $kind in "$2 regular file"|"$2 regular empty file") ;; *) return 1;; esac
  line=$(dd if="$1" iflag=nofollow,nonblock bs=256 count=1 status=none 2> /dev/null) || return 1
  line=${line%%[[:cntrl:]]*}
}
# What a "stopped" or a "none" says beside: the end key of the login's last run that ended whole
# (kept in its own folder, mode 0700, when that is its own) and the robot's boot id.
end_marks() {
  local folder=$record_prefix$EUID.own boot="" key=""
  if [ "$(stat -c "%u %a %F" -- "$folder" 2> /dev/null)" = "$EUID 700 directory" ] &&
    owned_line "$folder/ended" "$EUID"; then
    case $line in *[!0-9a-f]*) ;; *) [ ${#line} = 32 ] && key=" end:$line";; esac
  fi
  { read -r boot < /proc/sys/kernel/random/boot_id; } 2> /dev/null
  boot=${boot//[!A-Za-z0-9._+-]/_}
  printf "%s boot:%s" "$key" "${boot:-_}"
}
# look: what the status says, in st: started (a run holds the computer), lost own or lost
# other:USER (a record whose supervisor is gone; the name of a record tells its user, who must
# own it), unseen own (the last run ended, but processes began outside it), else stopped; in looked, 1 when every such record was looked at by a stop since (a
# start may then go on).
look() {
  local f u first
  st=stopped; looked=1
  if supervised; then st=started; looked=""; return; fi
  if ! records_safe; then st="unsafe $record_folder"; return; fi
  for f in "$record_prefix"*.run; do
    u=${f%.run}; u=${u##*.}
    case $u in ""|*[!0-9]*) continue;; esac
    owned_line "$f" "$u" || continue
    first=$line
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
# The status's answer: "stopped" with the marks beside, else what look found.
report() { if [ "$st" = stopped ]; then say "stopped$(end_marks)"; else say "$st"; fi; }
case $1 in
  check) look; if [ -n "$looked" ]; then say "stopped$(end_marks)"; else say running; fi;;
  status) look; report;;
  # The kept status shell of a session: each line it reads is the mark of one status, answered
  # as the status; a line that is no mark is passed by.
  serve)
    while IFS= read -r answer_mark; do
      case $answer_mark in *[!0-9a-f]*) continue;; esac
      [ ${#answer_mark} = 32 ] || continue
      look
      report
    done;;
  # Nothing to end needs no Python, unless the stop is to look for what a run left (the
  # program that started it has not seen it end whole).
  end) look; if [ "$st" = stopped ] && [ "$3" != look ]; then say "none$(end_marks)"; else supervise "$2" end "$3"; fi;;
  launch) supervise "$2" launch "$2" "$3" "$4";;
esac
