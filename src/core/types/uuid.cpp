#include "core/types/uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/platform/random.hpp"

namespace quorin {
namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  platform::fill_random(&v, sizeof v);
  return v;
}

// Layout below the 48-bit millisecond field: 4 version bits, 12 bits of counter, 2 variant
// bits, 30 more bits of counter, 32 random bits. The 42-bit counter orders ids made in one
// millisecond; it restarts from a random value with its top bit clear, which leaves at
// least 2^41 increments before it would run over.
constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;
constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;

struct GeneratorState {
  std::mutex lock;
  std::uint64_t last_millis = 0;
  std::uint64_t counter = 0;
};

GeneratorState& generator_state() {
  static GeneratorState state;
  return state;
}

std::uint64_t fresh_counter() { return random_u64() & (kCounterMax >> 1); }

}  // namespace

std::string new_uuid_v7() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) &
      kMillisMask;

  std::uint64_t millis = 0;
  std::uint64_t counter = 0;
  {
    GeneratorState& s = generator_state();
    const std::lock_guard guard(s.lock);
    if (now_millis > s.last_millis) {
      s.last_millis = now_millis;
      s.counter = fresh_counter();
    } else if (s.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: stay on the last timestamp and count on.
      ++s.counter;
    } else {
      ++s.last_millis;
      s.counter = fresh_counter();
    }
    millis = s.last_millis;
    counter = s.counter;
  }
  const auto tail = static_cast<std::uint32_t>(random_u64());

  const std::uint64_t high = (millis << 16) | (std::uint64_t{0x7} << 12) | (counter >> 30);
  const std::uint64_t low =
      (std::uint64_t{0x2} << 62) | ((counter & ((std::uint64_t{1} << 30) - 1)) << 32) | std::uint64_t{tail};

  std::array<unsigned char, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(high >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(low >> (56 - 8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace quorin
