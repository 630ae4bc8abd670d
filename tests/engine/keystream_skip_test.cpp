// The record keystream jumps over its skipped xorshift steps with tables;
// these tests hold it to plain stepping, written out here independently.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/package/keystream.h"
#include "engine/package/xorshift_jump.h"

namespace pixcrate {
namespace {

uint32_t referenceStep(uint32_t (&s)[4]) {
  const uint32_t t = s[0] ^ (s[0] << 11);
  s[0] = s[1];
  s[1] = s[2];
  s[2] = s[3];
  s[3] = s[3] ^ (s[3] >> 19) ^ t ^ (t >> 8);
  return s[3];
}

// The record flavour as the format defines it: a twister output shifted
// right by one chooses how many xorshift steps to discard, and the output
// is the xorshift word after one more step. Every step is taken.
class SteppingRecordStream {
 public:
  SteppingRecordStream() { Seed(5489); }

  void Seed(uint32_t seed) {
    mt_[0] = seed;
    for (uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    index_ = 624;
    const uint32_t start[4] = {123456789u, 362436069u, 521288629u, 88675123u};
    for (int i = 0; i < 4; ++i) xs_[i] = start[i];
  }

  uint32_t Next() {
    const uint32_t skip = (twister() >> 1) & 0x3FFu;
    lastSkip = skip;
    for (uint32_t k = 0; k < skip; ++k) referenceStep(xs_);
    return referenceStep(xs_);
  }

  uint32_t lastSkip = 0;

 private:
  uint32_t twister() {
    if (index_ == 624) {
      for (int i = 0; i < 624; ++i) {
        const uint32_t y = (mt_[i] & 0x80000000u) | (mt_[(i + 1) % 624] & 0x7FFFFFFFu);
        mt_[i] = mt_[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
      }
      index_ = 0;
    }
    uint32_t y = mt_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
  }

  uint32_t mt_[624];
  uint32_t index_ = 624;
  uint32_t xs_[4];
};

// Start states: the published start values, single bits (each column of
// the step matrix on its own), all ones and pseudo-random states.
std::vector<XorshiftState> startStates() {
  std::vector<XorshiftState> states = {{123456789u, 362436069u, 521288629u, 88675123u},
                                       {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (int bit = 0; bit < 128; bit += 9) {
    uint32_t words[4] = {0, 0, 0, 0};
    words[bit / 32] = 1u << (bit % 32);
    states.push_back({words[0], words[1], words[2], words[3]});
  }
  uint32_t mix[4] = {1u, 2u, 3u, 4u};
  for (int i = 0; i < 24; ++i) {
    for (int k = 0; k < 37; ++k) referenceStep(mix);
    states.push_back({mix[0] * 2654435761u, mix[1], mix[2] ^ 0xA5A5A5A5u, mix[3]});
  }
  return states;
}

TEST(KeystreamSkip, EveryCountBelowTheLimitMatchesStepping) {
  for (const XorshiftState& start : startStates()) {
    uint32_t stepped[4] = {start.x, start.y, start.z, start.w};
    for (uint32_t count = 0; count < kXorshiftSkipLimit; ++count) {
      XorshiftState jumped = start;
      skipXorshift(jumped, count);
      ASSERT_EQ(jumped.x, stepped[0]) << "count " << count;
      ASSERT_EQ(jumped.y, stepped[1]) << "count " << count;
      ASSERT_EQ(jumped.z, stepped[2]) << "count " << count;
      ASSERT_EQ(jumped.w, stepped[3]) << "count " << count;
      referenceStep(stepped);
    }
  }
}

TEST(KeystreamSkip, CountsAtAndAboveTheLimitMatchStepping) {
  for (uint32_t count : {kXorshiftSkipLimit, kXorshiftSkipLimit + 1, 1500u, 2047u, 5000u}) {
    XorshiftState jumped = {123456789u, 362436069u, 521288629u, 88675123u};
    uint32_t stepped[4] = {jumped.x, jumped.y, jumped.z, jumped.w};
    skipXorshift(jumped, count);
    for (uint32_t k = 0; k < count; ++k) referenceStep(stepped);
    EXPECT_EQ(jumped.x, stepped[0]) << "count " << count;
    EXPECT_EQ(jumped.w, stepped[3]) << "count " << count;
  }
}

TEST(KeystreamSkip, ZeroStateStaysZero) {
  XorshiftState s{0, 0, 0, 0};
  skipXorshift(s, 1000);
  EXPECT_EQ(s.x | s.y | s.z | s.w, 0u);
}

const uint32_t kSeeds[] = {0u, 1u, 42u, 5489u, 0x1234u, 0xBEEFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 2463534242u};

// Long enough for three regenerations of the twister, and across the seeds
// every skip count 0..1023 is drawn; the test checks that it was.
TEST(KeystreamSkip, RecordOutputsMatchSteppingForManySeeds) {
  std::vector<bool> skipSeen(kXorshiftSkipLimit, false);
  for (uint32_t seed : kSeeds) {
    SteppingRecordStream reference;
    reference.Seed(seed);
    KeystreamGenerator g(KeystreamKind::Record);
    g.Seed(seed);
    for (int i = 0; i < 2000; ++i) {
      const uint32_t expected = reference.Next();
      skipSeen[reference.lastSkip] = true;
      ASSERT_EQ(g.Next(), expected) << "seed " << seed << ", output " << i;
    }
  }
  for (uint32_t count = 0; count < kXorshiftSkipLimit; ++count) {
    EXPECT_TRUE(skipSeen[count]) << "skip count " << count << " never drawn";
  }
}

TEST(KeystreamSkip, UnseededRecordStreamMatchesStepping) {
  SteppingRecordStream reference;  // seeded with 5489, as an unseeded instance behaves
  KeystreamGenerator g(KeystreamKind::Record);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(g.Next(), reference.Next()) << "output " << i;
}

TEST(KeystreamSkip, ReseedingMidStreamMatchesStepping) {
  SteppingRecordStream reference;
  KeystreamGenerator g(KeystreamKind::Record);
  for (uint32_t seed : kSeeds) {
    reference.Seed(seed);
    g.Seed(seed);
    for (uint32_t i = 0; i < 100 + seed % 700; ++i) ASSERT_EQ(g.Next(), reference.Next());
  }
}

struct BytesCase {
  uint32_t seed;
  size_t length;
};

class KeystreamSkipBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(KeystreamSkipBytes, AddAndSubtractMatchStepping) {
  const BytesCase& c = GetParam();
  std::vector<uint8_t> original(c.length);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 31 + 7);

  SteppingRecordStream reference;
  reference.Seed(c.seed);
  std::vector<uint8_t> expected = original;
  for (uint8_t& b : expected) b = static_cast<uint8_t>(b + reference.Next());

  KeystreamGenerator g(KeystreamKind::Record);
  g.Seed(c.seed);
  std::vector<uint8_t> bytes = original;
  g.AddKeystream(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, expected);
  // Both halves continue where the stepping reference does.
  EXPECT_EQ(g.Next(), reference.Next());

  g.Seed(c.seed);
  g.SubtractKeystream(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, original);
}

INSTANTIATE_TEST_SUITE_P(
    SeedsAndLengths, KeystreamSkipBytes,
    ::testing::Values(BytesCase{0x1234u, 0}, BytesCase{0x1234u, 1}, BytesCase{7u, 2},
                      BytesCase{5489u, 17}, BytesCase{0xFFFFFFFFu, 64}, BytesCase{3u, 623},
                      BytesCase{4u, 624}, BytesCase{5u, 625}, BytesCase{0xBEEFu, 1300},
                      BytesCase{0u, 4096}));

}  // namespace
}  // namespace pixcrate
