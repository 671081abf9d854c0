// The page's text shaping (what the window does to the core's texts before it shows them: a
// robot's output lines, failure texts, download reports, the kiosk host's lines) at 1 KiB,
// 64 KiB and 2 MiB, run in the window's own script engine (JavaScriptCore) on the page's own
// code, bundled by the build. Each case is given the text that is hardest for it: one line
// without a space, ':' or parenthesis, with an error number's mark at its end (and, for one
// case, the mark's start again and again). Per case and length: the time of one call, the time
// per character, and the growth from one length to the next divided by the growth of the text,
// which is 1 for a time that grows with the text's length (and 32 or 64 for one that grows with
// its square). Also the machine's load average before and after.
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#ifndef QUORIN_TEXT_SHAPING_BUNDLE
#define QUORIN_TEXT_SHAPING_BUNDLE ""
#endif

constexpr std::size_t kLengths[] = {1024, 64 * 1024, 2 * 1024 * 1024};
// Each measurement shapes at least this many characters in all, so that a short text's call is
// timed over many calls.
constexpr double kCharactersPerMeasurement = 32.0 * 1024 * 1024;
// The best of this many measurements: the one least disturbed by the rest of the machine.
constexpr int kMeasurements = 5;

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

std::string load_average() {
  std::istringstream in(read_text("/proc/loadavg"));
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Evaluates the script; prints the engine's exception and answers false when it raised one.
bool evaluate(JSCContext* context, const std::string& script, double* number = nullptr) {
  JSCValue* value = jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
  if (JSCException* exception = jsc_context_get_exception(context); exception != nullptr) {
    char* report = jsc_exception_report(exception);
    std::fprintf(stderr, "the script raised: %s\n", report);
    g_free(report);
    jsc_context_clear_exception(context);
    if (value != nullptr) g_object_unref(value);
    return false;
  }
  if (number != nullptr) *number = jsc_value_to_double(value);
  g_object_unref(value);
  return true;
}

// The JSON form of a text, for a case's name in a script.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main() {
  const std::string bundle = read_text(QUORIN_TEXT_SHAPING_BUNDLE);
  if (bundle.empty()) {
    std::fprintf(stderr, "needs the page's text shaping bundle (%s), which the UI build makes\n",
                 QUORIN_TEXT_SHAPING_BUNDLE);
    return 1;
  }
  JSCContext* context = jsc_context_new();
  if (!evaluate(context, bundle)) return 1;
  JSCValue* names = jsc_context_evaluate(context, "textShaping.names.join('\\n')", -1);
  std::vector<std::string> cases;
  {
    char* joined = jsc_value_to_string(names);
    std::istringstream lines(joined);
    for (std::string line; std::getline(lines, line);) cases.push_back(line);
    g_free(joined);
    g_object_unref(names);
  }

  const std::string load_before = load_average();
  std::printf("the page's text shaping in JavaScriptCore %u.%u.%u, best of %d measurements\n",
              jsc_get_major_version(), jsc_get_minor_version(), jsc_get_micro_version(), kMeasurements);
  std::printf("%-36s %10s %14s %12s %8s\n", "case", "length", "per call", "per char", "growth");
  double worst_growth = 0;
  for (const std::string& name : cases) {
    double previous_ns = 0;
    std::size_t previous_length = 0;
    for (const std::size_t length : kLengths) {
      const auto times =
          static_cast<std::size_t>(std::max(1.0, kCharactersPerMeasurement / static_cast<double>(length)));
      const std::string call = "textShaping.run(" + quoted(name) + ", " + std::to_string(length) + ", " +
                               std::to_string(times) + ")";
      double best_ns = 0;
      for (int m = 0; m < kMeasurements; ++m) {
        const auto start = Clock::now();
        double kept = 0;
        if (!evaluate(context, call, &kept)) return 1;
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          static_cast<double>(times);
        if (m == 0 || ns < best_ns) best_ns = ns;
      }
      std::printf("%-36s %10zu %11.3f ms %9.2f ns", name.c_str(), length, best_ns / 1e6,
                  best_ns / static_cast<double>(length));
      if (previous_length > 0) {
        const double growth =
            (best_ns / previous_ns) / (static_cast<double>(length) / static_cast<double>(previous_length));
        worst_growth = std::max(worst_growth, growth);
        std::printf(" %8.2f", growth);
      }
      std::printf("\n");
      std::fflush(stdout);
      previous_ns = best_ns;
      previous_length = length;
    }
  }
  std::printf("load average (1, 5, 15 min): %s before, %s after\n", load_before.c_str(),
              load_average().c_str());
  std::printf(
      "growth: %.2f   (the largest growth of a call's time over the growth of its text; 1 is linear, "
      "32 or more the square; target: <= 2)\n",
      worst_growth);
  g_object_unref(context);
  return 0;
}
