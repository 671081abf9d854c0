// Extracting the runtime module archive: 5,000 entries of mixed deflate and zstd, about 200 MB,
// through extract_lerobot_zip, beside `unzip -q` for the deflate entries and `bsdtar -xf` for
// the zstd ones (Debian's unzip has no zstd), on the same data in the same run. Each side runs
// in a child process of its own so that its peak memory (maximum resident set) is its alone.
// Prints the best of three times of each, the peak memory of each, and `ratio: X` (ours ÷ theirs).
//
//   zip_extract_bench            the whole measurement
//   zip_extract_bench --extract ARCHIVE FOLDER   (internal: one extraction in a child)
//   zip_extract_bench --measure PROGRAM ARGS...  (internal: one measured run of a child)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "services/process/child.hpp"
#include "services/process/child_output.hpp"
#include "setup/services/zip_extract.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quorin::test::ZipItem;
using quorin::test::ZipMethod;

constexpr int kEntries = 5000;
constexpr std::size_t kEntrySize = 48 * 1024;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs argv to its end (`--measure`, in a process of the bench's own whose only child it is, so
// that the peak resident set of that process's children is argv's alone) and prints its wall time
// and peak resident set; 0 when argv succeeded.
int measure(const std::vector<std::string>& argv) {
  quorin::process::ChildCommand command;
  command.program = argv.at(0);
  command.args.assign(argv.begin() + 1, argv.end());
  command.stdout_mode = quorin::process::Stdio::Null;
  command.stderr_mode = quorin::process::Stdio::Inherit;
  const auto start = std::chrono::steady_clock::now();
  auto child = quorin::process::Child::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), child.error().c_str());
    return 1;
  }
  const auto status = (*child)->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return status.code == 0 ? 0 : 1;
}

// Runs argv to its end through `--measure`; its wall time and peak resident set.
Run run_child(const std::string& self, const std::vector<std::string>& argv) {
  quorin::process::ChildCommand command;
  command.program = self;
  command.args = {"--measure"};
  command.args.insert(command.args.end(), argv.begin(), argv.end());
  command.stderr_mode = quorin::process::Stdio::Inherit;
  Run run;
  auto child = quorin::process::Child::spawn(command);
  if (!child) return run;
  const std::string report = quorin::process::collect_output((*child)->take_stdout(), {}).out;
  const bool succeeded = (*child)->wait().code == 0;
  run.ok = succeeded && std::sscanf(report.c_str(), "%lf %ld", &run.seconds, &run.peak_kib) == 2;
  return run;
}

// Entry content: part random (does not compress), part text (does), like a source tree with assets.
std::string content(std::mt19937_64& rng, int index) {
  std::string s;
  s.reserve(kEntrySize);
  while (s.size() < kEntrySize * 3 / 4) s.push_back(static_cast<char>(rng()));
  while (s.size() < kEntrySize)
    s += "def function_" + std::to_string(index) + "(value):\n    return value * 2\n";
  s.resize(kEntrySize);
  return s;
}

std::string entry_name(int i) {
  return "lerobot-quorin/src/pkg" + std::to_string(i % 50) + "/sub" + std::to_string(i % 7) + "/file" +
         std::to_string(i) + ".py";
}

void make_archives(const fs::path& dir) {
  std::ofstream mixed(dir / "mixed.zip", std::ios::binary);
  std::ofstream deflated(dir / "deflate.zip", std::ios::binary);
  std::ofstream zstded(dir / "zstd.zip", std::ios::binary);
  quorin::test::ZipWriter all(mixed), deflate_only(deflated), zstd_only(zstded);
  std::mt19937_64 rng(42);
  for (int i = 0; i < kEntries; ++i) {
    const ZipMethod method = i % 2 == 0 ? ZipMethod::Deflate : ZipMethod::Zstd;
    const ZipItem item{entry_name(i), content(rng, i), method};
    const std::string compressed = quorin::test::zip_compress(method, item.content);
    all.add_compressed(item, compressed);
    (method == ZipMethod::Deflate ? deflate_only : zstd_only).add_compressed(item, compressed);
  }
  all.finish();
  deflate_only.finish();
  zstd_only.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure") {
    return measure(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc == 4 && std::string(argv[1]) == "--extract") {
    auto done = quorin::setup::extract_lerobot_zip(argv[2], argv[3]);
    if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
    return done ? 0 : 1;
  }

  const fs::path dir = fs::temp_directory_path() / ("zip_extract_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  make_archives(dir);
  std::printf("archive: %d entries (deflate and zstd), %.1f MB, %.1f MB unpacked\n", kEntries,
              static_cast<double>(fs::file_size(dir / "mixed.zip")) / 1e6,
              static_cast<double>(kEntries) * kEntrySize / 1e6);

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  Run ours{1e9, 0, true}, theirs{1e9, 0, true};
  for (int round = 0; round < 3; ++round) {
    const fs::path out_ours = dir / "ours", out_theirs = dir / "theirs";
    fs::create_directories(out_ours);
    fs::create_directories(out_theirs);
    const Run a = run_child(self, {self, "--extract", (dir / "mixed.zip").string(), out_ours.string()});
    const Run b =
        run_child(self, {"unzip", "-q", "-o", (dir / "deflate.zip").string(), "-d", out_theirs.string()});
    const Run c = run_child(self, {"bsdtar", "-xf", (dir / "zstd.zip").string(), "-C", out_theirs.string()});
    ours.ok = ours.ok && a.ok;
    theirs.ok = theirs.ok && b.ok && c.ok;
    if (a.seconds < ours.seconds) ours.seconds = a.seconds;
    if (b.seconds + c.seconds < theirs.seconds) theirs.seconds = b.seconds + c.seconds;
    ours.peak_kib = std::max(ours.peak_kib, a.peak_kib);
    theirs.peak_kib = std::max({theirs.peak_kib, b.peak_kib, c.peak_kib});
    fs::remove_all(out_ours);
    fs::remove_all(out_theirs);
  }
  fs::remove_all(dir);
  if (!ours.ok || !theirs.ok) {
    std::printf("extraction failed (ours %s, theirs %s)\n", ours.ok ? "ok" : "failed",
                theirs.ok ? "ok" : "failed");
    return 1;
  }
  std::printf("extract_lerobot_zip: %.3f s, peak memory %.1f MB\n", ours.seconds, ours.peak_kib / 1024.0);
  std::printf("unzip -q + bsdtar:   %.3f s, peak memory %.1f MB\n", theirs.seconds, theirs.peak_kib / 1024.0);
  std::printf("ratio: %.2f\n", ours.seconds / theirs.seconds);
  return 0;
}
