// Figures of the JSON reader and record codecs: one command argument decoded per call, and
// throughput on growing texts (the time per byte stays flat when nothing is quadratic).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace bench {

struct Camera {
  std::string camera_name;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
};

// Mixes strings, a nested optional record and a list of doubles, so one decode goes through each
// of these field kinds.
struct Teleop {
  std::string nickname;
  std::string robot_port;
  std::string teleop_port;
  std::optional<Camera> camera_config;
  std::vector<double> gains;
};

}  // namespace bench

namespace quorin::json {

// Pairs each JSON name with a member pointer. The specialization has to be visible before main
// first encodes or decodes the type.
template <>
struct Record<bench::Camera> {
  static constexpr std::string_view name = "Camera";
  static constexpr unsigned operations = kAllOperations;
  static constexpr auto fields = std::make_tuple(
      field("camera_name", &bench::Camera::camera_name), field("width", &bench::Camera::width),
      field("height", &bench::Camera::height), field("fps", &bench::Camera::fps));
};

template <>
struct Record<bench::Teleop> {
  static constexpr std::string_view name = "Teleop";
  static constexpr unsigned operations = kAllOperations;
  static constexpr auto fields = std::make_tuple(
      field("nickname", &bench::Teleop::nickname), field("robot_port", &bench::Teleop::robot_port),
      field("teleop_port", &bench::Teleop::teleop_port),
      field("camera_config", &bench::Teleop::camera_config), field("gains", &bench::Teleop::gains));
};

}  // namespace quorin::json

namespace {

using Clock = std::chrono::steady_clock;

// Runs f once on the calling thread. The span includes destroying temporaries made inside f, so
// freeing a parsed result counts too. The steady clock keeps wall clock changes out of the figure.
template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace quorin;  // NOLINT(google-build-using-namespace)
  // Values are matched to members by position: swapping width and height in Camera would still
  // compile and silently exchange 640 and 480.
  const bench::Teleop sample{
      "arm-1", "/dev/ttyACM0", "/dev/ttyACM1", bench::Camera{"main", 640, 480, 30}, {0.5, 1.25}};
  const std::string argument = json::to_string(sample);

  constexpr int kCalls = 200000;
  // Collects a size from every result so that the optimizer cannot drop the work as unused; the
  // exit status reads it at the end.
  std::size_t sink = 0;
  // The whole loop is timed and then divided, so clock reads add almost nothing per call: 0.4 s
  // over 200000 calls gives 2 us.
  const double per_call = seconds([&] {
                            for (int i = 0; i < kCalls; ++i) {
                              auto value = json::parse(argument);
                              auto record = json::from_value<bench::Teleop>(*value);
                              sink += record->nickname.size();
                            }
                          }) /
                          kCalls;
  std::printf("command argument (%zu bytes): parse + decode from value %.2f us per call\n", argument.size(),
              per_call * 1e6);

  const double from_text = seconds([&] {
                             for (int i = 0; i < kCalls; ++i) {
                               sink += json::from_str<bench::Teleop>(argument)->robot_port.size();
                             }
                           }) /
                           kCalls;
  std::printf("same record decoded from text: %.2f us per call\n", from_text * 1e6);

  // Each count is four times the one before. Linear work keeps ns/byte level, while quadratic work
  // would roughly quadruple it at each step.
  for (std::size_t count : {10000u, 40000u, 160000u}) {
    std::vector<bench::Teleop> many(count, sample);
    // Built outside the timed calls, so encoding this input is in none of the figures.
    const std::string text = json::to_string(json::to_value(many));
    double parse_s = 0;
    double decode_s = 0;
    double write_s = 0;
    parse_s = seconds([&] { sink += json::parse(text)->as_array().size(); });
    decode_s = seconds([&] { sink += json::from_str<std::vector<bench::Teleop>>(text)->size(); });
    write_s = seconds([&] { sink += json::to_string_pretty(many).size(); });
    // All three rates divide by the length of the compact text, including the pretty write, whose
    // own output is longer.
    std::printf(
        "%7zu records, %8zu bytes: parse %.1f ns/byte, decode from text %.1f ns/byte, pretty write %.1f "
        "ns/byte\n",
        count, text.size(), parse_s * 1e9 / static_cast<double>(text.size()),
        decode_s * 1e9 / static_cast<double>(text.size()), write_s * 1e9 / static_cast<double>(text.size()));
  }

  // 4194304 arrays opened and none closed, which is never valid JSON.
  const std::string hostile(4 << 20, '[');
  const double reject_s = seconds([&] { sink += json::parse(hostile).ok() ? 1 : 0; });
  std::printf("4 MiB of '[' refused in %.3f ms\n", reject_s * 1e3);
  return sink == 0 ? 1 : 0;
}
