// Throughput, delay and memory of the child output pipeline.
//
// A child (this program, started again with --child) prints 1,000,000 lines of 80 bytes; each
// line starts with the CLOCK_MONOTONIC time of the write() that carries it. The runs:
//   stream      the pipeline with the stream sink alone: lines/s and the delay from the child's
//               write to the sink's emit (p50, p99);
//   stream+file the pipeline with the stream and file sinks: the file sink's lines/s;
//   cat >>file  the same child piped into `cat >> file`;
//   cat >null   the same child piped into `cat > /dev/null`, the reference of the ratio;
//   slow        the stream sink with a consumer that takes 2 us per line: peak memory.
// The last line is "ratio: X", the stream run's lines/s over the `cat > /dev/null` run's.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/handle/app_handle.hpp"
#include "services/process/child.hpp"
#include "services/process/output_pipeline.hpp"

namespace {

using namespace quorin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kLineBytes = 80;  // with its "\n"
constexpr std::size_t kStampDigits = 19;

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The child: lines of 80 bytes, written 100 at a time, each stamped just before its write().
int run_child(std::size_t lines) {
  constexpr std::size_t kPerWrite = 100;
  std::vector<char> chunk(kPerWrite * kLineBytes);
  for (std::size_t i = 0; i < kPerWrite; ++i) {
    char* line = chunk.data() + i * kLineBytes;
    std::memset(line, 'x', kLineBytes - 1);
    line[kStampDigits] = ' ';
    line[kLineBytes - 1] = '\n';
  }
  for (std::size_t done = 0; done < lines;) {
    const std::size_t n = std::min(kPerWrite, lines - done);
    char stamp[kStampDigits + 1];
    std::snprintf(stamp, sizeof stamp, "%019llu", static_cast<unsigned long long>(monotonic_ns()));
    for (std::size_t i = 0; i < n; ++i) std::memcpy(chunk.data() + i * kLineBytes, stamp, kStampDigits);
    const char* p = chunk.data();
    std::size_t left = n * kLineBytes;
    while (left > 0) {
      const ssize_t w = ::write(STDOUT_FILENO, p, left);
      if (w <= 0) return 1;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    done += n;
  }
  return 0;
}

class NullRuntime final : public AsyncRuntime {
 public:
  void spawn(std::function<void()> task) override { task(); }
  void spawn_blocking(std::function<void()> task) override { task(); }
};

// Records the delay of every 8th streamed line (a sample of 125,000, so that the clock reads
// cost the sink little); optionally spends `work` per line.
class BenchApp final : public AppHandle {
 public:
  explicit BenchApp(std::chrono::nanoseconds work = {}) : work_(work) { delays_.reserve(kLines / 8 + 1); }
  void send(std::string_view, json::Value payload) override {
    if ((seen_++ & 7U) == 0) {
      const std::string& text = payload.as_string();
      std::uint64_t stamp = 0;
      std::from_chars(text.data(), text.data() + kStampDigits, stamp);
      delays_.push_back(monotonic_ns() - stamp);
    }
    if (work_.count() > 0) {
      const auto until = Clock::now() + work_;
      while (Clock::now() < until) {
      }
    }
  }
  StateRegistry& states() override { return states_; }
  AsyncRuntime& runtime() override { return runtime_; }
  WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}

  std::vector<std::uint64_t>& delays() { return delays_; }

 private:
  std::chrono::nanoseconds work_;
  std::uint64_t seen_ = 0;
  std::vector<std::uint64_t> delays_;  // only the stream sink's thread writes these
  StateRegistry states_;
  NullRuntime runtime_;
};

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::shared_ptr<process::Child> start_child() {
  process::ChildCommand c;
  c.program = self_path();
  c.args = {"--child", std::to_string(kLines)};
  c.stderr_mode = process::Stdio::Inherit;
  auto child = process::Child::spawn(c);
  if (!child) {
    std::fprintf(stderr, "cannot start the child: %s\n", child.error().c_str());
    std::exit(1);
  }
  return *child;
}

constexpr int kRepeats = 3;  // the machine may be shared: a median resists one disturbed run

struct Run {
  double seconds = 0;
  std::vector<std::uint64_t> delays;
  [[nodiscard]] double lines_per_second() const { return static_cast<double>(kLines) / seconds; }
};

Run median_run(const std::function<Run()>& once) {
  std::vector<Run> runs;
  for (int i = 0; i < kRepeats; ++i) runs.push_back(once());
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return std::move(runs[runs.size() / 2]);
}

Run pipeline_run(BenchApp& app, process::OutputSinkConfig config) {
  const auto began = Clock::now();
  auto child = start_child();
  auto done =
      process::spawn_output_pipeline(child->take_stdout(), app, child->stop_flag(), std::move(config));
  done.wait();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  (void)child->wait();
  return run;
}

// The same child piped into `cat` with the given redirection target.
Run cat_run(const std::string& redirect) {
  process::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "\"$0\" --child \"$1\" | cat " + redirect, self_path(), std::to_string(kLines)};
  c.stdout_mode = process::Stdio::Null;
  const auto began = Clock::now();
  auto child = process::Child::spawn(c);
  if (!child) std::exit(1);
  (void)(*child)->wait();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return run;
}

double percentile_ms(std::vector<std::uint64_t>& values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return static_cast<double>(values[k]) / 1e6;
}

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--child") return run_child(std::stoul(argv[2]));

  std::string folder = (std::filesystem::temp_directory_path() / "quorin-pipeline-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const std::filesystem::path dir(folder);

  std::printf("child: %zu lines of %zu bytes; each figure the median of %d runs\n", kLines, kLineBytes,
              kRepeats);

  process::OutputSinkConfig stream_only;
  stream_only.stream_event = events::kTeleopLog;
  std::vector<std::uint64_t> delays;
  const Run stream = median_run([&] {
    BenchApp app;
    Run run = pipeline_run(app, stream_only);
    run.delays = std::move(app.delays());
    return run;
  });
  delays = stream.delays;
  std::printf("stream sink: %.0f lines/s, delay p50 %.3f ms, p99 %.3f ms (%zu lines sampled)\n",
              stream.lines_per_second(), percentile_ms(delays, 0.50), percentile_ms(delays, 0.99),
              delays.size());

  process::OutputSinkConfig both = stream_only;
  both.file_path = (dir / "pipeline.log").string();
  const Run file = median_run([&] {
    BenchApp app;
    return pipeline_run(app, both);
  });
  const Run cat_file = median_run([&] { return cat_run(">> '" + (dir / "cat.log").string() + "'"); });
  std::printf("file sink (with stream): %.0f lines/s; child | cat >> file: %.0f lines/s\n",
              file.lines_per_second(), cat_file.lines_per_second());

  const Run cat_null = median_run([] { return cat_run("> /dev/null"); });
  std::printf("child | cat > /dev/null: %.0f lines/s\n", cat_null.lines_per_second());

  const long rss_before = status_kb("VmRSS:");
  BenchApp slow_app(std::chrono::microseconds(2));  // far slower than the child writes
  const Run slow = pipeline_run(slow_app, stream_only);
  std::printf("slow stream consumer (2 us/line): %.0f lines/s, peak memory %ld kB (%ld kB before)\n",
              slow.lines_per_second(), status_kb("VmHWM:"), rss_before);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("ratio: %.3f\n", stream.lines_per_second() / cat_null.lines_per_second());
  return 0;
}
