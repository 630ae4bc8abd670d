// The sealed layer's fixed parts: the key derivation's test vector (also in
// docs/format.md), the seal header and its bounds, the size arithmetic.
#include "engine/sealed_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pixcrate {
namespace {

std::string hex(const uint8_t* bytes, size_t size) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

SealHeader smallestHeader() {
  SealHeader h;
  h.opsLimit = 1;
  h.memLimit = 8192;
  h.chunkLength = 1024;
  h.chunkCount = 1;
  return h;
}

TEST(SealedFormat, KeyDerivationTestVector) {
  // Password "pw" (UTF-16LE 70 00 77 00), salt of 16 zero bytes, opslimit
  // 1, memlimit 8192.
  SealKeys keys;
  ASSERT_TRUE(deriveSealKeys(u"pw", smallestHeader(), keys));
  EXPECT_EQ(hex(keys.streamKey.data(), keys.streamKey.size()),
            "22c7041268bea6c0ce62666e6f16f5e33a1f7f199dcde8ae430c491d0e7bd931");
  EXPECT_EQ(hex(keys.check.data(), keys.check.size()),
            "7289e9c7ab8e41a835382bf4d0928470cc43e6abd0cbd17802bf7645db61d431");

  SealKeys other;
  ASSERT_TRUE(deriveSealKeys(u"pW", smallestHeader(), other));
  EXPECT_NE(other.check, keys.check);
  SealHeader salted = smallestHeader();
  salted.salt[0] = 1;
  ASSERT_TRUE(deriveSealKeys(u"pw", salted, other));
  EXPECT_NE(other.check, keys.check);
}

TEST(SealedFormat, HeaderRoundTripsAndReadersKeepToTheirBounds) {
  SealHeader h = smallestHeader();
  h.chunkCount = 77;
  h.salt.fill(0xA5);
  h.check.fill(0x5A);
  h.streamHeader.fill(0x33);
  uint8_t bytes[kSealHeaderLength];
  encodeSealHeader(h, bytes);
  EXPECT_EQ(hex(bytes, 32),
            "50585345414c" "0001" "0001" "0001" "00000001" "0000000000002000" "00000400"
            "0000004d");
  SealHeader back;
  ASSERT_EQ(parseSealHeader(bytes, back), SealHeaderStatus::Ok);
  EXPECT_EQ(back.chunkCount, 77u);
  EXPECT_EQ(back.salt, h.salt);
  EXPECT_EQ(back.check, h.check);
  EXPECT_EQ(back.streamHeader, h.streamHeader);

  struct Case {
    const char* label;
    void (*change)(SealHeader&);
  };
  const Case unsupported[] = {
      {"version 2", [](SealHeader& x) { x.version = 2; }},
      {"another kdf", [](SealHeader& x) { x.kdf = 2; }},
      {"another cipher", [](SealHeader& x) { x.cipher = 0; }},
      {"opslimit 0", [](SealHeader& x) { x.opsLimit = 0; }},
      {"opslimit too high", [](SealHeader& x) { x.opsLimit = kSealMaxOpsLimit + 1; }},
      {"memlimit too low", [](SealHeader& x) { x.memLimit = 4096; }},
      {"memlimit too high", [](SealHeader& x) { x.memLimit = kSealMaxMemLimit + 1; }},
      {"chunks too small", [](SealHeader& x) { x.chunkLength = 512; }},
      {"chunks too large", [](SealHeader& x) { x.chunkLength = kSealMaxChunkLength + 1; }},
      {"no chunk", [](SealHeader& x) { x.chunkCount = 0; }},
  };
  for (const Case& c : unsupported) {
    SCOPED_TRACE(c.label);
    SealHeader changed = h;
    c.change(changed);
    encodeSealHeader(changed, bytes);
    EXPECT_EQ(parseSealHeader(bytes, back), SealHeaderStatus::Unsupported);
  }
  encodeSealHeader(h, bytes);
  bytes[0] = 'Q';
  EXPECT_EQ(parseSealHeader(bytes, back), SealHeaderStatus::NotSealed);
}

TEST(SealedFormat, SizesAndTheMarker) {
  // Eight bytes of inner header come first; the last chunk is padded.
  EXPECT_EQ(sealChunkCount(0, 1024), 1u);
  EXPECT_EQ(sealChunkCount(1016, 1024), 1u);
  EXPECT_EQ(sealChunkCount(1017, 1024), 2u);
  EXPECT_EQ(sealChunkCount(-1, 1024), 0u);
  EXPECT_EQ(sealChunkCount(int64_t{1} << 50, 1024), 0u);
  EXPECT_EQ(sealedStreamLength(2, 1024), 104 + 2 * (1024 + 17));

  const std::u16string& marker = sealedPasswordMarker();
  EXPECT_EQ(marker.size(), 8u);
  EXPECT_EQ(marker[1], u'\0');
  EXPECT_TRUE(isSealedPasswordMarker(marker));
  EXPECT_FALSE(isSealedPasswordMarker(marker.substr(0, 7)));
}

}  // namespace
}  // namespace pixcrate
