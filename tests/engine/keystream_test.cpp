/*
 * Checks the keystream generator against known values: the unseeded and 5489-seeded twister, the
 * first xorshift step, and the first outputs of both flavours. It also checks the twister word
 * across its second regeneration, computed here with an independent twister. Further tests show
 * that reseeding restarts the stream, that adding and then subtracting with the same seed restores
 * bytes, that each byte takes the low byte of one output, and that zero-length calls draw nothing.
 */
#include "engine/package/keystream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pixcrate {
namespace {

// An instance that was never seeded reports seeded() as false; its first twister draw seeds it and
// yields the same word that seed 5489 gives in the next test.
TEST(KeystreamReference, UnseededTwisterStartsFromReferenceSeed) {
  KeystreamGenerator g(KeystreamKind::Record);
  EXPECT_FALSE(g.seeded());
  EXPECT_EQ(g.nextTwisterOutput(), 3499211612u);
  EXPECT_TRUE(g.seeded());
}

TEST(KeystreamReference, TwisterSeededWith5489MatchesReference) {
  KeystreamGenerator g(KeystreamKind::Record);
  g.Seed(5489);
  EXPECT_EQ(g.nextTwisterOutput(), 3499211612u);
}

TEST(KeystreamReference, XorshiftFirstStepFromStartValues) {
  // No seed is given here: the first xorshift step from its start values must produce this word.
  KeystreamGenerator g(KeystreamKind::Content);
  EXPECT_EQ(g.nextXorshift(), 3701687786u);
}

struct SequenceCase {
  KeystreamKind kind;
  uint32_t seed;
  std::vector<uint32_t> outputs;
};

class KeystreamSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(KeystreamSequence, FirstOutputsAfterSeeding) {
  const SequenceCase& c = GetParam();
  KeystreamGenerator g(c.kind);
  g.Seed(c.seed);
  for (size_t i = 0; i < c.outputs.size(); ++i) {
    EXPECT_EQ(g.Next(), c.outputs[i]) << "output " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownValues, KeystreamSequence,
    ::testing::Values(
        SequenceCase{KeystreamKind::Record, 0x1234,
                     {0x2359C04Bu, 0x140E7032u, 0x698D0C42u, 0xB49FAC6Du}},
        // The content flavour seeds its twister with the complement,
        // 0xFFFFEDCB for 0x1234.
        SequenceCase{KeystreamKind::Content, 0x1234,
                     {0x15685569u, 0x6F2EF920u, 0xE51F2273u, 0x0B6B3E6Eu}}));

// The thousand extra draws move the generator far from its seeded state, so matching outputs show
// that Seed resets everything the outputs depend on.
TEST(KeystreamSeeding, ReseedingRestartsBothHalves) {
  for (KeystreamKind kind : {KeystreamKind::Record, KeystreamKind::Content}) {
    KeystreamGenerator g(kind);
    g.Seed(777);
    std::vector<uint32_t> first;
    for (int i = 0; i < 10; ++i) first.push_back(g.Next());
    for (int i = 0; i < 1000; ++i) g.Next();  // move both halves far on
    g.Seed(777);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g.Next(), first[static_cast<size_t>(i)]);
  }
}

TEST(KeystreamSeeding, DifferentSeedsGiveDifferentStreams) {
  KeystreamGenerator a(KeystreamKind::Record), b(KeystreamKind::Record);
  a.Seed(1);
  b.Seed(2);
  EXPECT_NE(a.Next(), b.Next());
}

// The 625th output after a seeding is the first of the second regeneration.
// A reference twister, written out here independently, checks the word.
TEST(KeystreamSeeding, SecondRegenerationAtOutput625) {
  // The reference fills mt from seed 42, twists once for outputs 1 to 624, and twists again before
  // output 625, which is the tempered mt[0] of the new block.
  uint32_t mt[624];
  mt[0] = 42;
  for (uint32_t i = 1; i < 624; ++i) mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
  auto twist = [&] {
    for (int i = 0; i < 624; ++i) {
      const uint32_t y = (mt[i] & 0x80000000u) | (mt[(i + 1) % 624] & 0x7FFFFFFFu);
      mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
    }
  };
  auto temper = [](uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    return y ^ (y >> 18);
  };
  twist();
  const uint32_t expected624 = temper(mt[623]);
  twist();
  const uint32_t expected625 = temper(mt[0]);

  KeystreamGenerator g(KeystreamKind::Record);
  g.Seed(42);
  // 623 draws leave the 624th as the last word of the first block.
  for (int i = 0; i < 623; ++i) g.nextTwisterOutput();
  EXPECT_EQ(g.nextTwisterOutput(), expected624);
  EXPECT_EQ(g.nextTwisterOutput(), expected625);
}

TEST(KeystreamBytes, AddThenSubtractRestoresBytes) {
  std::vector<uint8_t> original(300);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> bytes = original;
  KeystreamGenerator g(KeystreamKind::Content);
  g.Seed(0xBEEF);
  g.AddKeystream(bytes.data(), bytes.size());
  // The bytes must actually change, or the restore below would prove nothing.
  EXPECT_NE(bytes, original);
  g.Seed(0xBEEF);
  g.SubtractKeystream(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, original);
}

// Adding to zero bytes leaves each output's low byte; the Content outputs listed above for seed
// 0x1234 end in 69, 20, 73 and 6E.
TEST(KeystreamBytes, AddUsesLowByteOfEachOutput) {
  KeystreamGenerator reference(KeystreamKind::Content);
  reference.Seed(0x1234);
  uint8_t bytes[4] = {0, 0, 0, 0};
  KeystreamGenerator g(KeystreamKind::Content);
  g.Seed(0x1234);
  g.AddKeystream(bytes, 4);
  const uint8_t expected[4] = {0x69, 0x20, 0x73, 0x6E};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], expected[i]);
}

// Zero-length add and subtract must leave the generator in step with a twin seeded the same way.
TEST(KeystreamBytes, LengthZeroDrawsNothing) {
  KeystreamGenerator g(KeystreamKind::Content), untouched(KeystreamKind::Content);
  g.Seed(5);
  untouched.Seed(5);
  uint8_t dummy = 0;
  g.AddKeystream(&dummy, 0);
  g.SubtractKeystream(&dummy, 0);
  EXPECT_EQ(dummy, 0);
  EXPECT_EQ(g.Next(), untouched.Next());
}

}  // namespace
}  // namespace pixcrate
