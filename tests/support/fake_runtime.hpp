#pragma once
// A stand-in robot runtime for tests: a project folder with modules/lerobot-quorin holding
// small Python scripts at the runtime's relative paths and a .venv/bin/python (the system
// interpreter), plus the device's connection scripts. Each script records how it was started
// and then does what the test chose: print lines, answer JSON, take time, exit with a code.
//
//   quorin::test::FakeRuntime rt;
//   rt.set(FakeRuntime::kBattery, FakeScript().json(R"({"voltage":12.1,"percent":80,"charging":true})"));
//   quorin::directory::set_runtime_root(rt.project_root());
//   ... run the code under test ...
//   auto runs = rt.runs(FakeRuntime::kBattery);  // args, cwd, env of every start

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

// What one start of a script does, step by step, in order.
class FakeScript {
 public:
  FakeScript& out(std::string_view line);       // a line (and "\n") on standard output
  FakeScript& err(std::string_view line);       // a line on standard error
  FakeScript& out_raw(std::string_view bytes);  // these bytes exactly (no line end added), e.g. not UTF-8
  FakeScript& err_raw(std::string_view bytes);
  FakeScript& out_long(std::size_t bytes);  // one line of that many 'x' bytes
  FakeScript& err_long(std::size_t bytes);
  FakeScript& json(std::string_view json_text);  // the JSON text as one line on standard output
  FakeScript& sleep(double seconds);
  FakeScript& touch(const std::filesystem::path& file);  // creates the file: "I got here"
  // Waits for the file, a gate the test opens; after timeout_seconds without it the script
  // fails (exit code 96) instead of going on.
  FakeScript& wait_file(const std::filesystem::path& file, double timeout_seconds = 60);
  FakeScript& echo_stdin(int lines);  // copies that many input lines to standard output
  // Forks a grandchild that keeps the output pipes open for `seconds`; its pid goes to pid_file.
  FakeScript& grandchild(double seconds, const std::filesystem::path& pid_file);
  FakeScript& kill_self(int signal_number);  // ends by that signal
  FakeScript& exit_code(int code);           // the exit code after the last step (default 0)
  // On SIGINT or SIGTERM: a line on standard error and this exit code (default: the signal's
  // usual effect).
  FakeScript& on_interrupt_exit(int code);
  // SIGINT and SIGTERM are ignored: only SIGKILL ends the script early.
  FakeScript& ignore_interrupt();
  // SIGINT and SIGTERM are each noted as a line ("INT", "TERM") in the file and otherwise
  // ignored, as by a host that parks its arms and goes on: only SIGKILL ends the script early.
  FakeScript& note_interrupts(const std::filesystem::path& file);

  [[nodiscard]] std::string to_json() const;

 private:
  std::vector<std::string> steps_;  // each a JSON object text
  int exit_code_ = 0;
  std::optional<int> interrupt_exit_code_;
  bool ignore_interrupt_ = false;
  std::optional<std::filesystem::path> interrupt_note_;
};

// One recorded start of a script.
struct FakeRun {
  std::string script;  // the key: relative path with "/" as "__"
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  std::string executable;  // the interpreter as Python saw it (sys.executable)
  std::filesystem::path cwd;
  std::vector<std::string> args;  // without the script's own path
  std::map<std::string, std::string> env;
};

class FakeRuntime {
 public:
  // Script paths relative to the module folder.
  static constexpr std::string_view kTeleoperate = "src/lerobot/control/kestrova/kestrova/teleoperate.py";
  static constexpr std::string_view kInference = "src/lerobot/control/kestrova/kestrova/inference.py";
  static constexpr std::string_view kAutoCalibrate =
      "src/lerobot/scripts/kestrova/calibration/auto_calibrate.py";
  static constexpr std::string_view kAutoConfig = "src/lerobot/scripts/kestrova/configuration/auto_config.py";
  static constexpr std::string_view kBattery = "src/lerobot/scripts/kestrova/battery/battery.py";
  // The robot host module (run as `python -m kHostModule`), and its file.
  static constexpr std::string_view kHostModule = "lerobot.robots.kestrova.kestrova.kestrova.kestrova_host";
  static constexpr std::string_view kHost = "src/lerobot/robots/kestrova/kestrova/kestrova/kestrova_host.py";
  // The device's connection scripts, relative to the project root.
  static constexpr std::string_view kSetAccessPoint = "scripts/connection/local/set_access_point.py";
  static constexpr std::string_view kSetWifi = "scripts/connection/local/set_wifi.py";

  // Builds the runtime in a new temporary folder; every script gets a default behaviour
  // (long-running scripts print a line and run for 300 s, the others succeed with a plausible
  // answer). Aborts the test process when the folder cannot be built.
  FakeRuntime();
  ~FakeRuntime();  // removes the folder
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  // The folder to hand to set_runtime_root or KESTROVA_PROJECT_ROOT.
  [[nodiscard]] const std::filesystem::path& project_root() const { return root_; }
  [[nodiscard]] std::filesystem::path module_dir() const;
  [[nodiscard]] std::filesystem::path python() const;  // module/.venv/bin/python
  // A folder with a stand-in `uv` ("uv run python ARGS" runs the environment's interpreter).
  [[nodiscard]] std::filesystem::path uv_dir() const;
  // A scratch folder inside the runtime, for pid files and markers.
  [[nodiscard]] std::filesystem::path scratch_dir() const;
  // The absolute path of a script given as above.
  [[nodiscard]] std::filesystem::path script_path(std::string_view script) const;

  // Adds a script at another path relative to the module folder (or to the project root when
  // it starts with "scripts/"), with the default behaviour of a script that succeeds.
  void add_script(std::string_view script);
  // Chooses what every later start of the script does.
  void set(std::string_view script, const FakeScript& behaviour);

  // The starts recorded so far, oldest first.
  [[nodiscard]] std::vector<FakeRun> runs(std::string_view script) const;
  // Waits until at least count starts are recorded; false on time-out.
  [[nodiscard]] bool wait_for_runs(std::string_view script, std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  [[nodiscard]] std::string key(std::string_view script) const;
  std::filesystem::path root_;
};

}  // namespace quorin::test
