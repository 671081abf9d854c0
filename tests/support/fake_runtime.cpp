/*
 * Builds a throwaway folder tree that stands in for the robot runtime: a virtual environment
 * around the system's Python, a small uv script, and copies of one launcher at the script paths. A
 * test describes a script's behaviour with FakeScript, whose chained calls collect JSON steps, and
 * FakeRuntime::set() stores the result under .fake/behaviour. Going the other way, runs() parses
 * the record files found under .fake/runs. The two directions share key(), which names a script's
 * files. Helpers that cannot do their work end the process through fail(), and the tree goes away
 * with the FakeRuntime object.
 */
#include "fake_runtime.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace quorin::test {

namespace fs = std::filesystem;

namespace {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      // An escape is six characters and a terminator, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
      out.append(buf);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative table indexes.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 15]);
  }
  return out;
}

// The reverse of hex(), for lowercase digits only: "4f" gives 4 * 16 + 15 = 79, the letter O.
// Characters are not checked, and an odd digit at the end is dropped.
std::string unhex(std::string_view text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

// Uses the stream's default six significant digits, so 0.25 and 300 come out as written.
std::string number(double value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// Being noreturn lets sources_dir() and system_python() end with a call to it instead of a return
// value. std::endl flushes the message before the abort.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "fake runtime: " << what << std::endl;
  std::abort();
}

// Creates missing parent folders, so callers can write deep into a fresh tree, and replaces a file
// that is already there.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) fail("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fake's Python sources sit beside this file in the source tree.
fs::path sources_dir() {
  // __FILE__ is the path the compiler was given, which may not lead anywhere from where the test
  // runs. The environment variable is the fallback, and fake_script.py is the file that proves a
  // folder is the right one.
  fs::path here = fs::path(__FILE__).parent_path() / "fake_runtime";
  if (fs::exists(here / "fake_script.py")) return here;
  if (const char* src = std::getenv("QUORIN_SOURCE_DIR")) {
    here = fs::path(src) / "tests" / "support" / "fake_runtime";
    if (fs::exists(here / "fake_script.py")) return here;
  }
  fail("cannot find tests/support/fake_runtime/fake_script.py");
}

std::string python_version() {
  // Worked out once per process, since it starts a shell and an interpreter. The result is major
  // and minor only, such as "3.11", the form used in the name of the site-packages folder.
  static const std::string version = [] {
    FILE* pipe = ::popen("python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'", "r");
    if (pipe == nullptr) fail("cannot run python3");
    char buf[32] = {};
    const bool got = std::fgets(buf, sizeof buf, pipe) != nullptr;
    ::pclose(pipe);
    std::string v = got ? std::string(buf) : std::string();
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    // A missing python3 ends up here, not at the popen check: the shell itself starts, but prints
    // nothing to the pipe.
    if (v.empty()) fail("python3 did not tell its version");
    return v;
  }();
  return version;
}

fs::path system_python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    // Resolves symbolic links, so the environment's home and its interpreter link refer to the
    // real binary and not to an alias.
    if (fs::exists(candidate)) return fs::canonical(candidate);
  }
  fail("no python3 found");
}

}  // namespace

// Each step is one JSON object whose key names the action, and steps_ keeps them in call order.
// Returning the object allows chains such as out("a").sleep(1).
FakeScript& FakeScript::out(std::string_view line) {
  steps_.push_back("{\"out\":" + json_string(line) + "}");
  return *this;
}
FakeScript& FakeScript::err(std::string_view line) {
  steps_.push_back("{\"err\":" + json_string(line) + "}");
  return *this;
}
FakeScript& FakeScript::out_raw(std::string_view bytes) {
  // Hex carries bytes that a JSON string could not hold, such as broken UTF-8.
  steps_.push_back("{\"out_raw\":\"" + hex(bytes) + "\"}");
  return *this;
}
FakeScript& FakeScript::err_raw(std::string_view bytes) {
  steps_.push_back("{\"err_raw\":\"" + hex(bytes) + "\"}");
  return *this;
}
FakeScript& FakeScript::out_long(std::size_t bytes) {
  // Only the count is stored, so asking for a very long line does not make the behaviour file
  // large.
  steps_.push_back("{\"out_long\":" + std::to_string(bytes) + "}");
  return *this;
}
FakeScript& FakeScript::err_long(std::size_t bytes) {
  steps_.push_back("{\"err_long\":" + std::to_string(bytes) + "}");
  return *this;
}
// Puts a document on one output line. Inside valid JSON, raw line breaks occur only between
// tokens, so turning them into spaces does not change its meaning.
FakeScript& FakeScript::json(std::string_view json_text) {
  std::string one_line(json_text);
  for (char& c : one_line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out(one_line);
}
FakeScript& FakeScript::sleep(double seconds) {
  steps_.push_back("{\"sleep\":" + number(seconds) + "}");
  return *this;
}
FakeScript& FakeScript::touch(const fs::path& file) {
  steps_.push_back("{\"touch\":" + json_string(file.string()) + "}");
  return *this;
}
FakeScript& FakeScript::wait_file(const fs::path& file, double timeout_seconds) {
  steps_.push_back("{\"wait_file\":" + json_string(file.string()) +
                   ",\"timeout\":" + number(timeout_seconds) + "}");
  return *this;
}
FakeScript& FakeScript::echo_stdin(int lines) {
  steps_.push_back("{\"echo_stdin\":" + std::to_string(lines) + "}");
  return *this;
}
FakeScript& FakeScript::grandchild(double seconds, const fs::path& pid_file) {
  steps_.push_back("{\"grandchild\":" + number(seconds) + ",\"pid_file\":" + json_string(pid_file.string()) +
                   "}");
  return *this;
}
FakeScript& FakeScript::kill_self(int signal_number) {
  steps_.push_back("{\"kill_self\":" + std::to_string(signal_number) + "}");
  return *this;
}
// A setting, not a step: its place in the chain does not matter, and the last call wins. The three
// interrupt settings below work the same way.
FakeScript& FakeScript::exit_code(int code) {
  exit_code_ = code;
  return *this;
}
FakeScript& FakeScript::ignore_interrupt() {
  ignore_interrupt_ = true;
  return *this;
}

FakeScript& FakeScript::note_interrupts(const fs::path& file) {
  interrupt_note_ = file;
  return *this;
}

FakeScript& FakeScript::on_interrupt_exit(int code) {
  interrupt_exit_code_ = code;
  return *this;
}

// Steps were rendered when they were added, so they are only joined here. For example, out("hi")
// with exit code 2 gives {"steps":[{"out":"hi"}],"exit_code":2}.
std::string FakeScript::to_json() const {
  std::string out = "{\"steps\":[";
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(steps_[i]);
  }
  out.append("],\"exit_code\":" + std::to_string(exit_code_));
  // Tests whether a code was set, not its value, so on_interrupt_exit(0) is still written.
  // Interrupt settings that were not made are left out altogether.
  if (interrupt_exit_code_) out.append(",\"interrupt_exit_code\":" + std::to_string(*interrupt_exit_code_));
  if (ignore_interrupt_) out.append(",\"ignore_interrupt\":true");
  if (interrupt_note_) out.append(",\"interrupt_note\":" + json_string(interrupt_note_->string()));
  out.push_back('}');
  return out;
}

FakeRuntime::FakeRuntime() {
  std::string pattern = (fs::temp_directory_path() / "quorin-fake-runtime-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root_ can be taken from pattern only after the
  // call. The path helpers below depend on root_ and must not be used earlier.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder");
  root_ = pattern;

  const fs::path src = sources_dir();
  const fs::path fake = root_ / ".fake";
  write_file(fake / "fake_script.py", read_file(src / "fake_script.py"));
  fs::create_directories(fake / "behaviour");
  fs::create_directories(fake / "runs");
  fs::create_directories(scratch_dir());

  // A virtual environment around the system interpreter; its site-packages points at src, so
  // `python -m lerobot....` works from any folder, as with the real editable install.
  const fs::path venv = module_dir() / ".venv";
  fs::create_directories(venv / "bin");
  // Python looks for this file beside the interpreter's folder; finding it is what makes the tree
  // a virtual environment. The home line leads back to the standard library of the system's
  // interpreter.
  write_file(venv / "pyvenv.cfg",
             "home = " + system_python().parent_path().string() +
                 "\ninclude-system-site-packages = false\nversion = " + python_version() + "\n");
  fs::create_symlink(system_python(), venv / "bin" / "python");
  // At startup Python adds the path in a .pth file to its module search path. The folder must
  // carry the interpreter's own version, as in lib/python3.11/site-packages, or the file is not
  // seen.
  write_file(venv / "lib" / ("python" + python_version()) / "site-packages" / "lerobot_src.pth",
             (module_dir() / "src").string() + "\n");

  // "uv run python -m x" drops the first two words and runs the environment's interpreter with "-m
  // x"; other commands run as given. Using exec keeps the process id, so a signal sent to uv's
  // process reaches the interpreter.
  write_file(uv_dir() / "uv",
             "#!/bin/sh\n"
             "# Stand-in package tool: \"uv run python ARGS\" runs the environment's interpreter.\n"
             "if [ \"$1\" = run ]; then shift; fi\n"
             "if [ \"$1\" = python ]; then shift; exec \"" +
                 python().string() + "\" \"$@\"; fi\nexec \"$@\"\n");
  // A newly written file is not executable; this sets mode 0755.
  fs::permissions(uv_dir() / "uv", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);

  // Each level of the package path gets its own empty __init__.py, which makes it a regular Python
  // package.
  for (const std::string_view package :
       {"src/lerobot", "src/lerobot/robots", "src/lerobot/robots/kestrova",
        "src/lerobot/robots/kestrova/kestrova", "src/lerobot/robots/kestrova/kestrova/kestrova"}) {
    write_file(module_dir() / package / "__init__.py", "");
  }

  // The scripts are identical copies; what sets them apart is the behaviour stored for each one by
  // set().
  const std::string launcher = read_file(src / "launcher.py");
  for (const std::string_view script :
       {kTeleoperate, kInference, kAutoCalibrate, kAutoConfig, kBattery, kHost, kSetAccessPoint, kSetWifi}) {
    write_file(script_path(script), launcher);
  }
  set(kTeleoperate, FakeScript().out("fake teleoperation started").sleep(300).on_interrupt_exit(0));
  set(kInference, FakeScript().out("fake inference started").sleep(300).on_interrupt_exit(0));
  set(kHost, FakeScript().out("fake robot host started").sleep(300).on_interrupt_exit(0));
  set(kAutoCalibrate, FakeScript().out("Calibration complete"));
  set(kAutoConfig, FakeScript().json(R"({"leader_arms":{},"follower_arms":{},"cameras":{}})"));
  set(kBattery, FakeScript().json(R"({"voltage":12.3,"percent":87,"charging":false})"));
  set(kSetAccessPoint, FakeScript().json(R"({"status":"SUCCESS","ip_address":"10.42.0.1"})"));
  set(kSetWifi, FakeScript().json(R"({"status":"SUCCESS","ip_address":"192.0.2.10"})"));
}

FakeRuntime::~FakeRuntime() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor;
  // whatever could not be removed stays behind.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path FakeRuntime::module_dir() const { return root_ / "modules" / "lerobot-quorin"; }
fs::path FakeRuntime::python() const { return module_dir() / ".venv" / "bin" / "python"; }
fs::path FakeRuntime::uv_dir() const { return root_ / ".fake" / "bin"; }
fs::path FakeRuntime::scratch_dir() const { return root_ / ".fake" / "scratch"; }

fs::path FakeRuntime::script_path(std::string_view script) const {
  // Names starting with "scripts/" belong to the runtime's root; the rest are relative to the
  // module folder.
  if (script.starts_with("scripts/")) return root_ / script;
  return module_dir() / script;
}

// Flattens a script's path into one file name: "scripts/a.py" becomes "scripts__a.py". set() and
// runs() both rely on it to find the same script's files.
std::string FakeRuntime::key(std::string_view script) const {
  std::string k;
  for (const char c : script) {
    if (c == '/') {
      k.append("__");
    } else {
      k.push_back(c);
    }
  }
  return k;
}

// Only puts the launcher in place. The behaviour comes from a separate set() call with the same
// name.
void FakeRuntime::add_script(std::string_view script) {
  write_file(script_path(script), read_file(sources_dir() / "launcher.py"));
}

void FakeRuntime::set(std::string_view script, const FakeScript& behaviour) {
  const fs::path target = root_ / ".fake" / "behaviour" / (key(script) + ".json");
  // Written beside the target and then renamed over it, so a script starting at that moment finds
  // either the old behaviour or the new one, not half a file. This also replaces the defaults the
  // constructor sets.
  const fs::path tmp = target.string() + ".tmp";
  write_file(tmp, behaviour.to_json());
  fs::rename(tmp, target);
}

std::vector<FakeRun> FakeRuntime::runs(std::string_view script) const {
  std::vector<FakeRun> result;
  const fs::path folder = root_ / ".fake" / "runs" / key(script);
  std::error_code ec;
  // No folder means no recorded runs, which is an empty result and not an error.
  if (!fs::is_directory(folder, ec)) return result;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Only finished-looking names count: hidden files and other endings are passed over.
    if (name.ends_with(".rec") && !name.starts_with(".")) files.push_back(entry.path());
  }
  // Directory order is arbitrary, so the runs are returned in order of their file names.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    FakeRun run;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line)) {
      // A line is a field name, a space and a value in hex, so line breaks inside arguments or
      // variables cannot split it. "pid 3432" decodes to "42". An empty argument still has its
      // space and is kept as an empty string.
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string field = line.substr(0, space);
      const std::string value = unhex(std::string_view(line).substr(space + 1));
      if (field == "script") {
        run.script = value;
      } else if (field == "pid") {
        run.pid = std::stoi(value);
      } else if (field == "ppid") {
        run.ppid = std::stoi(value);
      } else if (field == "pgid") {
        run.pgid = std::stoi(value);
      } else if (field == "executable") {
        run.executable = value;
      } else if (field == "cwd") {
        run.cwd = value;
      } else if (field == "arg") {
        run.args.push_back(value);
      } else if (field == "env") {
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
        const auto eq = value.find('=');
        if (eq != std::string::npos) run.env.insert_or_assign(value.substr(0, eq), value.substr(eq + 1));
      }
    }
    result.push_back(std::move(run));
  }
  return result;
}

// Reads the records afresh about every 10 ms. The count covers all runs since the tree was made,
// so waiting for one more means passing the earlier number plus one. The records are looked at
// before the deadline, so even a zero timeout checks once.
bool FakeRuntime::wait_for_runs(std::string_view script, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (runs(script).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorin::test
