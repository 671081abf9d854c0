/*
 * Builds the shell command lines that check, launch or end the robot host on a robot, and turns
 * the robot's short answers into values or error texts. A command line carries the programs, a
 * random mark and the words that name the action; the mark is also returned in the RobotCommand.
 * The parsers accept only known words with checked characters and give nothing for other input, so
 * parse_hosts_end can try them in turn and report what none of them takes as unexpected.
 */
#include "modules/control/services/communication/robot_hosts.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/platform/console.hpp"
#include "core/platform/random.hpp"
#include "core/types/decimal.hpp"
#include "modules/control/services/communication/ssh_service.hpp"
#include "robot_host_supervisor_program.hpp"
#include "robot_hosts_program.hpp"

namespace quorin::ssh_service {

namespace {

// 16 random bytes become 32 hexadecimal digits, the exact length is_run_token asks for.
constexpr std::size_t kTokenBytes = 16;

// The search goes on after the inserted text, so a replacement that contains the mark is not
// replaced again. The mark must not be empty, since an empty one is found at every position.
std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
    text.replace(at, mark.size(), by);
  return text;
}

// The program with the module and the variable in place: @MODULE@ spelled (with an empty quoted
// text, which Python joins) so that the command line never holds the module's name as it stands.
std::string substituted(std::string text) {
  // Splits the name after its first character: a module called abc would become a""bc.
  std::string module(1, kRobotHostModule.front());
  module.append("\"\"").append(kRobotHostModule.substr(1));
  text = replaced(std::move(text), "@MODULE@", module);
  return replaced(std::move(text), "@VARIABLE@", kRunVariable);
}

// `bash -l -c` with the programs, the mark and the words: a login shell for every command, so
// that the profile's PATH and package tool hold for each alike. Its error output never comes
// before its answer. A status goes without the supervisor's text, which it never needs.
RobotCommand program_command(std::string_view words, bool supervisor = true) {
  // The shell takes the word after the first program as $0, so the supervisor's text is $1, the
  // mark $2 and the action words start at $3. Without the supervisor, an empty quoted argument
  // stays in its place and keeps these positions. The programs stand in single quotes, so they
  // must not hold one themselves.
  RobotCommand command{"bash -l -c '", new_run_token()};
  command.line.append(substituted(std::string(robot_program::kHostsProgram)))
      .append("' quorin-robot-hosts '")
      .append(supervisor ? substituted(std::string(robot_program::kSupervisorProgram)) : std::string())
      .append("' ")
      .append(command.mark)
      .append(" ")
      .append(words)
      .append(" 2>/dev/null");
  return command;
}

// Leaves out blanks and colons, which separate the words and fields of an answer, as well as
// quotes and control characters. The ranges are spelled out, so the locale has no say.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

// A boot id as the robot's programs write it: up to 64 of the characters of a name.
bool good_boot(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), name_char);
}

// Process ids start at 1, so 0 is refused like text that is no number.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto value = parse_decimal<std::uint32_t>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// "812 (python3), 813 (uv)".
std::string process_list(const std::vector<HostProcess>& processes) {
  std::string text;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(std::to_string(processes[i].pid)).append(" (").append(processes[i].name).append(")");
  }
  return text;
}

// Empty parts are kept: "a  b" split at blanks gives a, an empty part and b. Empty text gives one
// empty part, so the result always has a front.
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

// Each byte gives its high digit first: 0x3a becomes "3a".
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

// Upper-case digits are refused, since new_run_token writes lower case only.
bool is_run_token(std::string_view text) {
  return text.size() == 2 * kTokenBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

RobotCommand running_check_command() { return program_command("check", false); }
RobotCommand status_check_command() { return program_command("status", false); }
// Built at the first call and kept, so later calls return the same line with the same mark, unlike
// the other commands, which draw a new mark each time.
std::string status_shell_line() {
  static const std::string line = program_command("serve", false).line;
  return line;
}
// The optional word "look" goes last, so the words before it keep their positions.
RobotCommand end_hosts_command(std::string_view remote_dir, bool look) {
  return program_command("end " + std::string(remote_dir) + (look ? " look" : ""));
}

RobotCommand start_command(std::string_view remote_dir, std::string_view token,
                           std::chrono::milliseconds wait) {
  // None may change what the robot's shell does: a fixed path of the program without a quote or
  // blank, a token of hexadecimal digits and a count of decimal digits.
  std::string words = "launch ";
  // A text that is no token is replaced by 0 before it can reach the shell.
  words.append(remote_dir).append(" ").append(is_run_token(token) ? token : std::string_view("0"));
  // The wait is sent in tenths of a second, rounded down: 2550 ms gives 25, and a negative wait
  // gives 0.
  words.append(" ").append(std::to_string(std::max<std::chrono::milliseconds::rep>(0, wait.count() / 100)));
  return program_command(words);
}

// Gives a text only for answers that say the supervisor could not be run; for others it gives
// none, so the caller can go on to its next parser.
std::optional<std::string> supervisor_failure(std::string_view answer) {
  if (answer == "unsupported")
    return "the robot cannot run the robot host's supervisor: its kernel cannot make a child subreaper "
           "(PR_SET_CHILD_SUBREAPER)";
  if (answer == "nodir") return "the robot has no runtime checkout at " + std::string(kRemoteRuntimeDir);
  if (answer.starts_with("unsafe /")) {
    // Cuts the seven characters of "unsafe " and keeps the slash: "unsafe /tmp/x" gives /tmp/x.
    // The length and character checks come before the path is put into the message; a path that
    // fails them leads to no text at all.
    const std::string_view path = answer.substr(7);
    if (path.size() <= 255 &&
        std::all_of(path.begin(), path.end(), [](char c) { return name_char(c) || c == '/'; }))
      return "the robot host's records on the robot cannot be kept where no other login can change them: " +
             std::string(path) +
             " is not this login's own (another login or program made it, or the folder that holds it lets "
             "others rename its names); remove it on the robot";
  }
  if (answer.starts_with("failed ")) {
    const auto code = parse_decimal<std::uint32_t>(answer.substr(7));
    // The code is parsed and printed anew, so only a number from the answer gets into the text.
    if (code)
      return "the robot's package tool could not run the robot host's supervisor on the runtime's Python "
             "(`uv run python` ended with " +
             std::to_string(*code) + ")";
  }
  return std::nullopt;
}

// Matches "lost own" and "unseen own" as whole answers; the form for another user carries the name
// after the colon, as in "lost other:bob".
std::optional<std::string> lost_run_text(std::string_view answer) {
  if (answer == "lost own")
    return "the robot host's supervisor ended unexpectedly; processes it started may still run (a stop "
           "looks for them and ends what it finds)";
  if (answer == "unseen own")
    return "processes of this login that began during the last robot host's run outside its supervisor's "
           "view may still run";
  if (answer.starts_with("lost other:")) {
    const std::string_view user = answer.substr(11);
    if (!user.empty() && std::all_of(user.begin(), user.end(), name_char))
      return "the robot host's supervisor of user " + std::string(user) +
             " ended unexpectedly; processes it started may still run";
  }
  return std::nullopt;
}

// Reads the given word and up to two marks after it. The end mark must come before the boot mark
// and neither may repeat; the word alone gives empty marks. One bad mark rejects the whole answer.
std::optional<EndMarks> parse_end_marks(std::string_view answer, std::string_view word) {
  const auto words = split(answer, ' ');
  if (words.front() != word || words.size() > 3) return std::nullopt;
  EndMarks marks;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with("end:") && marks.end_key.empty() && marks.boot.empty() &&
        is_run_token(words[i].substr(4))) {
      marks.end_key = std::string(words[i].substr(4));
    } else if (words[i].starts_with("boot:") && marks.boot.empty() && good_boot(words[i].substr(5))) {
      marks.boot = std::string(words[i].substr(5));
    } else {
      return std::nullopt;
    }
  }
  return marks;
}

// Expects exactly four words: process id, "supervised", run token and boot id, such as 812,
// supervised, 32 hexadecimal digits and the boot id.
std::optional<StartAnswer> parse_start_answer(std::string_view answer) {
  const auto words = split(answer, ' ');
  if (words.size() != 4 || words[1] != "supervised" || !is_run_token(words[2]) || !good_boot(words[3]))
    return std::nullopt;
  const auto pid = parse_pid(words[0]);
  if (!pid) return std::nullopt;
  return StartAnswer{*pid, std::string(words[2]), std::string(words[3])};
}

// None, Stopped and Left come back as values, other answers as errors. Errors that begin with
// kStateUnknown are those after which processes may still run.
Expected<HostsEnd> parse_hosts_end(std::string_view answer) {
  // The answer is escaped before it is quoted in the error.
  const auto unexpected = [&] {
    return err("unexpected answer from the robot: " + platform::escaped(answer));
  };
  if (answer == "lost")
    return err(std::string(kStateUnknown) +
               "the robot host's supervisor ended without saying that its processes had ended; they may "
               "still run");
  // An answer with the right first word but a bad mark is not taken here; it falls through the
  // later tests and ends as unexpected.
  if (auto marks = parse_end_marks(answer, "none")) return HostsEnd{HostsEnd::Outcome::None, {}, {}, *marks};
  if (auto marks = parse_end_marks(answer, "stopped"))
    return HostsEnd{HostsEnd::Outcome::Stopped, {}, {}, *marks};
  if (auto failure = supervisor_failure(answer)) return err(std::move(*failure));
  // Only another user's lost run is taken here. This login's own goes on to the loop below,
  // because its answer lists processes.
  if (auto lost = lost_run_text(answer); lost && answer.starts_with("lost other:"))
    return err(std::string(kStateUnknown) + *lost);
  const auto words = split(answer, ' ');
  if (words.size() == 2 && words[0] == "frozen") {
    const auto pid = parse_decimal<std::uint32_t>(words[1]);
    if (!pid) return unexpected();
    const std::string id = std::to_string(*pid);
    return err(std::string(kStateUnknown) + "the robot host's supervisor (process " + id +
               " on the robot) did not answer: it is stopped or hung, and its run may still run. On the "
               "robot, `kill -CONT " +
               id + "` lets it answer the next stop; `kill -KILL " + id +
               "` ends it, and the next stop then ends what it finds of its run");
  }
  if (words.empty() || (words.front() != "left" && words.front() != "lost" && words.front() != "unseen"))
    return unexpected();
  // "left" must name at least one process, or there would be nothing to describe.
  if (words.front() == "left" && words.size() < 2) return unexpected();
  HostsEnd end{HostsEnd::Outcome::Left, {}, {}, {}};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto fields = split(words[i], ':');
    // own:812:python3 has three fields and other:0:python3:bob has four. Any other shape leaves
    // pid empty, which is tested before the later fields are read.
    const bool own = fields.size() == 3 && fields[0] == "own";
    const bool other = fields.size() == 4 && fields[0] == "other";
    // Another user's holder outside the robot's view of processes has no pid there: 0.
    const auto pid = own     ? parse_pid(fields[1])
                     : other ? parse_decimal<std::uint32_t>(fields[1])
                             : std::nullopt;
    const auto good = [](std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), name_char);
    };
    if (!pid || !good(fields[2]) || (other && !good(fields[3])))
      return err("unexpected answer from the robot: " + std::string(answer));
    // Another user's processes may be listed only after "left"; the two other words speak of this
    // login's run alone.
    if (other && words.front() != "left") return unexpected();
    HostProcess process{*pid, std::string(fields[2]), other ? std::string(fields[3]) : std::string()};
    (own ? end.own_left : end.others).push_back(std::move(process));
  }
  if (words.front() == "left") return end;
  std::string text(kStateUnknown);
  if (words.front() == "lost") {
    // Reuses the text for "lost own", which lost_run_text always knows, so the result can be
    // dereferenced.
    text.append(*lost_run_text("lost own"));
    if (!end.own_left.empty())
      text.append("; this stop ended what it found: ").append(process_list(end.own_left));
    return err(std::move(text));
  }
  // "unseen" without a process would leave the message with an empty list.
  if (end.own_left.empty()) return unexpected();
  return err(text.append("the robot host's run ended, but processes of this login began during it outside "
                         "the supervisor's view (started by a server the login ran before, such as tmux), "
                         "and may be the run's: ")
                 .append(process_list(end.own_left))
                 .append(". They were not ended"));
}

// Joins the two groups with a semicolon when both have entries and gives an empty text when
// neither has. Only the second group names a user, since the first belongs to the login itself.
std::string describe_left(const HostsEnd& end, std::string_view login) {
  std::string text;
  if (!end.own_left.empty())
    text = "robot host processes did not end after INT, TERM and KILL: " + process_list(end.own_left);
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
