// Cost of the command dispatcher on the event-loop thread: name matching over the whole
// interface, and a full in-process call of get_app_mode (match, take the state, answer).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "main/app/async_runtime.hpp"
#include "main/app/dispatcher.hpp"
#include "main/app/hooks.hpp"

namespace {

// The least a handler needs: real states and a real runtime, with the window operations left
// empty.
class BenchApp : public quorin::AppHandle {
 public:
  void send(std::string_view, quorin::json::Value) override {}
  quorin::StateRegistry& states() override { return states_; }
  quorin::AsyncRuntime& runtime() override { return runtime_; }
  quorin::WindowControl* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}

 private:
  quorin::StateRegistry states_;
  quorin::ThreadPoolRuntime runtime_{1, 1};
};

// Divides as floating point, so fractions of a nanosecond survive; n must not be zero.
double ns_per(std::chrono::steady_clock::duration d, long n) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

}  // namespace

int main() {
  std::vector<std::string> names;
  // Taken from the live table, so new commands join the measurement without a change here.
  for (const auto& c : quorin::command::command_table()) names.emplace_back(c.name);
  names.emplace_back("get_pi_credentials");  // a miss of a length that exists
  names.emplace_back("Get_owned_robots");

  constexpr long kRounds = 20000;
  // Printing this count uses each lookup's result, which keeps the compiler from dropping the
  // loop.
  long found = 0;
  auto start = std::chrono::steady_clock::now();
  for (long r = 0; r < kRounds; ++r) {
    for (const auto& n : names) found += quorin::command::find_command(n) != nullptr ? 1 : 0;
  }
  const auto match = std::chrono::steady_clock::now() - start;
  std::printf("find_command: %.1f ns per name (%ld lookups, %ld found)\n",
              ns_per(match, kRounds * static_cast<long>(names.size())),
              kRounds * static_cast<long>(names.size()), found);

  // The AppMode state is registered before the loop, so its setup stays outside the samples.
  BenchApp app;
  (void)app.states().manage(std::make_shared<quorin::AppMode>(quorin::AppMode{false}));
  constexpr int kCalls = 100000;
  std::vector<double> samples;
  samples.reserve(kCalls);
  // Counts successful replies only; a printed figure below kCalls means some calls failed or had
  // not replied.
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    // Started before the call is built, so each sample includes making the name, the empty
    // arguments and the callback.
    const auto t0 = std::chrono::steady_clock::now();
    quorin::CommandCall call{
        "get_app_mode", quorin::json::Value(quorin::json::Object{}),
        [&answered](quorin::Expected<quorin::json::Value> r) { answered += r.ok() ? 1 : 0; }};
    (void)quorin::invoke_handler(app, std::move(call));
    samples.push_back(ns_per(std::chrono::steady_clock::now() - t0, 1));
  }
  // Sorting lets both figures be read by position: of 100,000 samples, index 50,000 is the median
  // and 99,000 the p99.
  std::sort(samples.begin(), samples.end());
  std::printf("get_app_mode in-process call: median %.0f ns, p99 %.0f ns (%d answered)\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], answered);
  return 0;
}
