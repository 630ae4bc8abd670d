#include "engine/package/keystream.h"

#include <algorithm>

namespace pixcrate {

namespace {
constexpr uint32_t kDefaultTwisterSeed = 5489u;
constexpr uint32_t kXorshiftStart[4] = {123456789u, 362436069u, 521288629u, 88675123u};
}  // namespace

void KeystreamGenerator::seedTwister(uint32_t value) {
  mt_[0] = value;
  for (uint32_t i = 1; i < mt_.size(); ++i) {
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
  }
  // The first output regenerates the state.
  remaining_ = 1;
  seeded_ = true;
}

void KeystreamGenerator::Seed(uint32_t seed) {
  seedTwister(kind_ == KeystreamKind::Content ? ~seed : seed);
  xs_ = {kXorshiftStart[0], kXorshiftStart[1], kXorshiftStart[2], kXorshiftStart[3]};
}

void KeystreamGenerator::regenerate() {
  if (!seeded_) seedTwister(kDefaultTwisterSeed);
  constexpr size_t n = 624;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % n] & 0x7FFFFFFFu);
    mt_[i] = mt_[(i + 397) % n] ^ (u >> 1) ^ ((u & 1u) ? 0x9908B0DFu : 0u);
  }
  remaining_ = 624;
  next_ = 0;
}

uint32_t KeystreamGenerator::nextTwisterOutput() {
  if (--remaining_ == 0) regenerate();
  uint32_t u = mt_[next_++];
  u ^= u >> 11;
  u ^= (u << 7) & 0x9D2C5680u;
  u ^= (u << 15) & 0xEFC60000u;
  u ^= u >> 18;
  return u;
}

uint32_t KeystreamGenerator::nextXorshift() { return stepXorshift(xs_); }

uint32_t KeystreamGenerator::Next() {
  const uint32_t m = nextTwisterOutput() >> 1;
  if (kind_ == KeystreamKind::Content) return m + nextXorshift();
  // The record flavour discards 0..1023 xorshift steps chosen by the
  // twister, jumped over rather than taken.
  skipXorshift(xs_, m & 0x3FFu);
  return nextXorshift();
}

template <bool kAdd>
void KeystreamGenerator::applyContent(uint8_t* bytes, size_t length) {
  // The outputs of Next(), a run of twister words at a time: the same
  // values in the same order, with the state held in locals.
  uint32_t x = xs_.x, y = xs_.y, z = xs_.z, w = xs_.w;
  size_t i = 0;
  while (i < length) {
    if (remaining_ == 1) {
      // Next() would regenerate here and then draw word 0 without counting
      // it down: 624 words follow a regeneration.
      regenerate();
      remaining_ = 625;
    }
    const size_t run = std::min(length - i, static_cast<size_t>(remaining_ - 1));
    const uint32_t* words = mt_.data() + next_;
    for (size_t k = 0; k < run; ++k) {
      uint32_t u = words[k];
      u ^= u >> 11;
      u ^= (u << 7) & 0x9D2C5680u;
      u ^= (u << 15) & 0xEFC60000u;
      u ^= u >> 18;
      const uint32_t t = x ^ (x << 11);
      x = y;
      y = z;
      z = w;
      w = w ^ (w >> 19) ^ t ^ (t >> 8);
      const uint8_t key = static_cast<uint8_t>((u >> 1) + w);
      bytes[i + k] = static_cast<uint8_t>(kAdd ? bytes[i + k] + key : bytes[i + k] - key);
    }
    remaining_ -= static_cast<int32_t>(run);
    next_ += static_cast<uint32_t>(run);
    i += run;
  }
  xs_ = {x, y, z, w};
}

void KeystreamGenerator::AddKeystream(uint8_t* bytes, size_t length) {
  if (kind_ == KeystreamKind::Content) return applyContent<true>(bytes, length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + Next());
}

void KeystreamGenerator::SubtractKeystream(uint8_t* bytes, size_t length) {
  if (kind_ == KeystreamKind::Content) return applyContent<false>(bytes, length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] - Next());
}

}  // namespace pixcrate
