#include "modules/control/services/communication/robot_hosts.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/platform/random.hpp"
#include "core/types/decimal.hpp"
#include "modules/control/services/communication/ssh_service.hpp"

namespace quorin::ssh_service {

namespace {

constexpr std::size_t kTokenBytes = 16;

// The robot's program. It is sent inside single quotes and so holds none; what it needs to
// quote it quotes with double quotes. @PATTERN@ is the module as a pattern that the program's
// own command line does not match, @MODULE@ the module spelled so that it does not either.
//
// waitfor N: up to N tenths of a second by the clock (bash's EPOCHREALTIME; N rounds of 0.1 s
// where the shell lacks it) while a counted process is alive.
// launch DIR TOKEN N: starts the host and looks every 0.1 s until it has made its session (its
// pid is its process group's id), which it prints, or has ended (an empty line), for N looks at
// the most and no longer than N tenths of a second from its own start by the same clock; then it
// ends what it started and prints "ended".
// run: pid -> start time of every process counted so far; a pid whose start time has changed
// is another process and no longer counts. skip: this shell and the processes above it.
constexpr std::string_view kProgram = R"sh(declare -A skip run other pp sid pg stt own
st_of() {
  local s r
  IFS= read -r s < /proc/$1/stat || return 1
  r=${s##*) }
  set -f; set -- $r; set +f
  s_state=$1; s_pp=$2; s_pg=$3; s_sid=$4; s_start=${20}
}
alive() { st_of $1 && [ "$s_state" != Z ] && [ "$s_start" = "${run[$1]}" ]; }
prune() { local p; for p in "${!run[@]}"; do alive $p || unset "run[$p]"; done; }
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
    st_of $p || continue
    [ "$s_state" = Z ] && continue
    [ "$s_pp" = $$ ] && continue
    pp[$p]=$s_pp; sid[$p]=$s_sid; pg[$p]=$s_pg; stt[$p]=$s_start
    if [ "$EUID" = 0 ] || [ -O $d ]; then
      own[$p]=1
      [ -n "${host[$p]}" ] && mark[$p]=1
      while IFS= read -r -d "" v; do
        case $v in @VARIABLE@=*) mark[$p]=1; break;; esac
      done < $d/environ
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
sig() { local p; for p in "${!run[@]}"; do alive $p && kill -$1 $p; done; }
waitfor() {
  local i=0 t=${EPOCHREALTIME/[.,]/} e
  e=$(( ${t:-0} + $1 * 100000 ))
  while :; do
    prune; [ ${#run[@]} = 0 ] && return
    if [ -n "$t" ]; then t=${EPOCHREALTIME/[.,]/}; [ $t -ge $e ] && return; else i=$((i+1)); [ $i -ge $1 ] && return; fi
    sleep 0.1
  done
}
nm() {
  local n=""
  IFS= read -r n < /proc/$1/comm
  n=${n//[!A-Za-z0-9._+-]/_}
  printf %s "${n:-_}"
}
check() { scan; if any; then echo "$1"; else echo stopped; fi; }
lock() { if command -v flock > /dev/null; then exec 9>> "$HOME/.quorin-robot-host.lock" && flock -w 5 9; fi; }
end() {
  local s p u out=""
  lock
  scan
  if ! any; then echo none; return; fi
  for s in INT:30 TERM:20 KILL:10 KILL:10; do
    [ ${#run[@]} = 0 ] && break
    sig ${s%:*}; waitfor ${s#*:}; scan
  done
  for p in "${!run[@]}"; do out="$out own:$p:$(nm $p)"; done
  for p in "${!other[@]}"; do
    u=$(stat -c %U /proc/$p); u=${u//[!A-Za-z0-9._+-]/_}
    out="$out other:$p:$(nm $p):${u:-_}"
  done
  if [ -z "$out" ]; then echo stopped; else echo "left$out"; fi
}
launch() {
  local h i=0 t=${EPOCHREALTIME/[.,]/} e said=""
  e=$(( ${t:-0} + $3 * 100000 ))
  lock
  scan
  if any; then echo running; return; fi
  cd "$1" || return
  (trap - INT QUIT; exec 9>&-; export @VARIABLE@=$2; exec setsid uv run python -u -m "@MODULE@") > /dev/null 2>&1 < /dev/null &
  h=$!
  while sleep 0.1 && st_of $h && [ "$s_state" != Z ]; do
    if [ "$s_pg" = $h ]; then echo $h; return; fi
    i=$((i+1))
    if [ $i -ge $3 ] || { [ -n "$t" ] && t=${EPOCHREALTIME/[.,]/} && [ $t -ge $e ]; }; then
      kill -KILL $h 2> /dev/null; said=ended; break
    fi
  done
  kill -KILL -$h 2> /dev/null; wait $h 2> /dev/null
  echo "$said"
}
skip[1]=1; skip[2]=1
a=$$
while [ -n "$a" ] && [ "$a" -gt 1 ] && [ -z "${skip[$a]}" ]; do skip[$a]=1; st_of $a || break; a=$s_pp; done
case $1 in
  check) check "$2";;
  end) end;;
  launch) launch "$2" "$3" "$4";;
esac)sh";

std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

std::string program() {
  std::string pattern = "[";
  pattern.push_back(kRobotHostModule.front());
  pattern.append("]").append(kRobotHostModule.substr(1));
  std::string module(1, kRobotHostModule.front());
  module.append("\"\"").append(kRobotHostModule.substr(1));
  std::string text = replaced(std::string(kProgram), "@PATTERN@", pattern);
  text = replaced(std::move(text), "@MODULE@", module);
  return replaced(std::move(text), "@VARIABLE@", kRunVariable);
}

// `bash -c` (or `bash -l -c`, for the package tool on the login's PATH) with the program and
// its words; its error output never comes before its answer.
std::string program_line(bool login, std::string_view words) {
  std::string line = login ? "bash -l -c '" : "bash -c '";
  line.append(program()).append("' quorin-robot-hosts ").append(words).append(" 2>/dev/null");
  return line;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto value = parse_decimal<std::uint32_t>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string new_run_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  platform::fill_random(bytes.data(), bytes.size());
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token.push_back(kHex[b >> 4U]);
    token.push_back(kHex[b & 0xFU]);
  }
  return token;
}

bool is_run_token(std::string_view text) {
  return text.size() == 2 * kTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string running_check_line() { return program_line(false, "check running"); }
std::string status_check_line() { return program_line(false, "check started"); }
std::string end_hosts_line() { return program_line(false, "end"); }

std::string start_command_line(std::string_view remote_dir, std::string_view token,
                               std::chrono::milliseconds wait) {
  // None may change what the robot's shell does: a fixed path of the program without a quote or
  // blank, a token of hexadecimal digits and a count of decimal digits.
  std::string words = "launch ";
  words.append(remote_dir).append(" ").append(is_run_token(token) ? token : std::string_view("0"));
  words.append(" ").append(std::to_string(std::max<std::chrono::milliseconds::rep>(0, wait.count() / 100)));
  return program_line(true, words);
}

Expected<HostsEnd> parse_hosts_end(std::string_view answer) {
  if (answer == "none") return HostsEnd{HostsEnd::Outcome::None, {}, {}};
  if (answer == "stopped") return HostsEnd{HostsEnd::Outcome::Stopped, {}, {}};
  const auto words = split(answer, ' ');
  if (words.size() < 2 || words.front() != "left")
    return err("unexpected answer from the robot: " + std::string(answer));
  HostsEnd end{HostsEnd::Outcome::Left, {}, {}};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto fields = split(words[i], ':');
    const bool own = fields.size() == 3 && fields[0] == "own";
    const bool other = fields.size() == 4 && fields[0] == "other";
    const auto pid = own || other ? parse_pid(fields[1]) : std::nullopt;
    const auto good = [](std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), name_char);
    };
    if (!pid || !good(fields[2]) || (other && !good(fields[3])))
      return err("unexpected answer from the robot: " + std::string(answer));
    HostProcess process{*pid, std::string(fields[2]), other ? std::string(fields[3]) : std::string()};
    (own ? end.own_left : end.others).push_back(std::move(process));
  }
  return end;
}

std::string describe_left(const HostsEnd& end, std::string_view login) {
  std::string text;
  if (!end.own_left.empty()) {
    text = "robot host processes did not end after INT, TERM and KILL: ";
    for (std::size_t i = 0; i < end.own_left.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append(std::to_string(end.own_left[i].pid)).append(" (").append(end.own_left[i].name).append(")");
    }
  }
  if (!end.others.empty()) {
    if (!text.empty()) text.append("; ");
    text.append("a robot host of another user runs, which ").append(login).append(" cannot end: ");
    for (std::size_t i = 0; i < end.others.size(); ++i) {
      if (i > 0) text.append(", ");
      const auto& p = end.others[i];
      text.append(std::to_string(p.pid))
          .append(" (")
          .append(p.name)
          .append(", user ")
          .append(p.user)
          .append(")");
    }
  }
  return text;
}

}  // namespace quorin::ssh_service
