#pragma once
// The system's random source, for identifiers and secrets that must not be guessable.

#include <cstddef>

namespace quorin::platform {

// Fills `size` bytes at `out` (getrandom, which blocks only until the pool is first seeded).
// Without the system's generator there is no sound way to go on: the program prints
// "getrandom failed: " and the system's text on standard error and aborts.
void fill_random(void* out, std::size_t size);

}  // namespace quorin::platform
