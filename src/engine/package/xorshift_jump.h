// Skipping xorshift128 steps without taking them.
//
// One xorshift128 step is linear over GF(2) in the 128 state bits, so n
// steps are one fixed 128x128 bit matrix. skipXorshift() applies the
// matrices of a skip count's digits from precomputed tables, 16 lookups a
// digit, and takes only the lowest few steps one by one. The state it
// leaves is exactly the one stepping would leave.
#pragma once

#include <cstdint>

namespace pixcrate {

struct XorshiftState {
  uint32_t x, y, z, w;
};

// One step; returns the new w, the generator's output.
inline uint32_t stepXorshift(XorshiftState& s) {
  const uint32_t t = s.x ^ (s.x << 11);
  s.x = s.y;
  s.y = s.z;
  s.z = s.w;
  s.w = s.w ^ (s.w >> 19) ^ t ^ (t >> 8);
  return s.w;
}

// Skip counts below this are what skipXorshift() is built for; larger ones
// step the excess one by one.
constexpr uint32_t kXorshiftSkipLimit = 1024;

// Advances `s` by `steps` steps. The tables (896 KiB) are built on first
// use, once for the process and thread-safe, in well under a millisecond.
void skipXorshift(XorshiftState& s, uint32_t steps);

}  // namespace pixcrate
