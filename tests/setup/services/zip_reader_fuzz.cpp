// A fuzz target for the zip reader, and a plain driver for it: the driver replays a corpus of
// hand-made archives (every method, odd names, faults), then feeds random mutations of them for
// a few seconds. Built with the address and undefined-behaviour sanitizers; any crash, leak or
// sanitizer report fails the run. The same entry point links with libFuzzer unchanged.
//
//   zip_reader_fuzz [seconds] [seed]

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "setup/services/zip_reader.hpp"
#include "support/zip_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorin::process::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (!fd) return 0;
  if (size > 0 && ::write(fd.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  auto zip = quorin::setup::ZipArchive::open(std::move(fd));
  if (!zip) return 0;
  std::vector<char> buffer(4096);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    (void)zip->entry(i).is_dir();
    auto reader = zip->open_entry(i);
    if (!reader) continue;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      total += *n;
      if (total > (64U << 20)) return 0;
    }
  }
  return 0;
}

#ifndef QUORIN_LIBFUZZER
namespace {

using quorin::test::ZipItem;
using quorin::test::ZipMethod;

std::vector<std::string> corpus() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "entry text " + std::to_string(i) + "\n";
  ZipItem bad_crc{"crc", text, ZipMethod::Zstd};
  bad_crc.crc = 1;
  ZipItem bomb{"bomb", std::string(100000, 'a'), ZipMethod::Deflate};
  bomb.size = 10;
  ZipItem locked{"locked", "x", ZipMethod::Stored};
  locked.encrypted = true;
  ZipItem cp437{"caf\x82/", "", ZipMethod::Stored};
  cp437.utf8 = false;
  return {
      quorin::test::make_zip({}),
      quorin::test::make_zip({{"lerobot-quorin/", ""},
                              {"lerobot-quorin/a.txt", text, ZipMethod::Stored},
                              {"lerobot-quorin/b.txt", text, ZipMethod::Deflate},
                              {"lerobot-quorin/c.txt", text, ZipMethod::Bzip2},
                              {"lerobot-quorin/d.txt", text, ZipMethod::Zstd}}),
      quorin::test::make_zip({bad_crc, bomb, locked, cp437, {"../x", "y"}, {std::string("n\0ul", 4), "z"}}),
  };
}

std::string mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string s = seed;
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        s[at] = static_cast<char>(rng());
        break;
      case 2: {  // a field set to one of the values that mark zip64 or overflow
        static const char kMax[] = "\xFF\xFF\xFF\xFF";
        s.replace(at, std::min<std::size_t>(4, s.size() - at), kMax, std::min<std::size_t>(4, s.size() - at));
        break;
      }
      case 3:
        s.resize(at);
        break;
      default:
        s.insert(at, seed.substr(rng() % seed.size(), rng() % 64));
        break;
    }
  }
  return s;
}

void run_one(const std::string& input) {
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::uint64_t seed =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : static_cast<std::uint64_t>(std::random_device{}());
  std::printf("seed: %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const auto seeds = corpus();
  for (const auto& s : seeds) run_one(s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    run_one(mutate(seeds[rng() % seeds.size()], rng));
    ++runs;
  }
  std::printf("inputs: %llu\n", static_cast<unsigned long long>(runs + seeds.size()));
  return 0;
}
#endif
