// Appends 1,000,000 lines of 100 bytes to one log from 4 threads through append_log_line, with
// rotation at the default size, and the same lines through the least that the line format
// needs (open for append, one write(2), close). Prints both rates, whether a line was lost, and
// "ratio: X" (ours / plain) on a line of its own.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/log_files/rotating_log.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 250'000;
constexpr std::size_t kLineBytes = 100;  // timestamp, space, text, line end

// The text that makes a whole line of kLineBytes: 23 bytes of timestamp, one space, one "\n".
std::string line_text(int thread, int seq) {
  char head[32];
  std::snprintf(head, sizeof head, "t%d %07d ", thread, seq);
  std::string text(head);
  text.resize(kLineBytes - 25, 'x');
  return text;
}

void plain_append(const char* path, int thread, int seq) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char line[kLineBytes + 16];
  const std::size_t stamp = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &parts);
  const int rest = std::snprintf(line + stamp, sizeof line - stamp, ".%03ld %s\n", now.tv_nsec / 1'000'000,
                                 line_text(thread, seq).c_str());
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, stamp + static_cast<std::size_t>(rest)) < 0) std::perror("write");
  ::close(fd);
}

template <class Append>
double lines_per_second(Append append) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &append] {
      for (int i = 0; i < kLinesPerThread; ++i) append(t, i);
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kThreads * kLinesPerThread / seconds;
}

// Lines of the log and its rotated files that are missing or doubled, per writer's numbering.
long lost_lines(const fs::path& log, std::size_t& files) {
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLinesPerThread, 0));
  files = 0;
  for (std::uint64_t i = 0; i <= quorin::log::kMaxFilesLimit; ++i) {
    const fs::path file = i == 0 ? log : quorin::log::rotated_log_path(log, i);
    std::ifstream in(file);
    if (!in) continue;
    ++files;
    std::string line;
    while (std::getline(in, line)) {
      int t = 0;
      int seq = 0;
      if (line.size() == kLineBytes - 1 && std::sscanf(line.c_str() + 24, "t%d %d", &t, &seq) == 2 &&
          t >= 0 && t < kThreads && seq >= 0 && seq < kLinesPerThread) {
        ++seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(seq)];
      }
    }
  }
  long bad = 0;
  for (const auto& writer : seen) {
    for (const int count : writer) bad += count == 1 ? 0 : 1;
  }
  return bad;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "quorin-log-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  ::unsetenv("KESTROVA_LOG_MAX_BYTES");  // the default 5 MiB threshold
  // About 20 rotations happen; keeping more files than that lets every line be counted.
  ::setenv("KESTROVA_LOG_MAX_FILES", "64", 1);

  // The machine is shared with builds and other tests: the two loops take turns over a few
  // rounds and the best round of each counts.
  constexpr int kRounds = 3;
  double plain = 0;
  double ours = 0;
  long lost = 0;
  std::size_t files = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path plain_log = dir / ("plain-" + std::to_string(round) + ".log");
    const fs::path our_log = dir / ("ours-" + std::to_string(round) + ".log");
    const std::string plain_path = plain_log.string();
    const double p = lines_per_second([&](int t, int i) { plain_append(plain_path.c_str(), t, i); });
    const double o = lines_per_second(
        [&](int t, int i) { quorin::log::append_log_line(our_log, std::nullopt, line_text(t, i)); });
    lost += lost_lines(our_log, files);
    std::printf("round %d: plain %.0f lines/s, append_log_line %.0f lines/s\n", round + 1, p, o);
    plain = std::max(plain, p);
    ours = std::max(ours, o);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path(), ignored);
  }

  std::printf("lines: %d per round from %d threads, %zu bytes each\n", kThreads * kLinesPerThread, kThreads,
              kLineBytes);
  std::printf("plain open/write/close: %.0f lines/s\n", plain);
  std::printf("append_log_line: %.0f lines/s (%zu files after rotation)\n", ours, files);
  std::printf("lines lost or doubled: %ld\n", lost);
  std::printf("ratio: %.2f\n", ours / plain);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return lost == 0 ? 0 : 1;
}
