// The sealed layer's fixed parts: the key derivation's test vector (also in
// docs/format.md), the seal header and its bounds, the size arithmetic.
#include "engine/sealed/sealed_format.h"

#include <gtest/gtest.h>

#include "engine/sealed/sealed_reader.h"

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

SealHeader smallestHeader(uint16_t version = kSealVersionOneStream) {
  SealHeader h;
  h.version = version;
  h.runChunks = version == kSealVersionRuns ? 4 : 0;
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

TEST(SealedFormat, RunKeysTestVector) {
  // The same password, salt and costs in the layout of runs: another
  // check, and a key per run.
  SealKeys keys;
  ASSERT_TRUE(deriveSealKeys(u"pw", smallestHeader(kSealVersionRuns), keys));
  EXPECT_EQ(hex(keys.check.data(), keys.check.size()),
            "38a48a0688c01ed52de70b627a782378ea65ffeb3dcaea93e4ed5d155f9cdb20");
  uint8_t run[32];
  sealRunKey(keys, 0, run);
  EXPECT_EQ(hex(run, sizeof run),
            "c548661388d8ba1f6b9b26dde6de92a52b81bea82da2cbfdd5ba467ec11c3f10");
  sealRunKey(keys, 1, run);
  EXPECT_EQ(hex(run, sizeof run),
            "b88c9f2610ff7c8684b85cd715265fa1c6164cb566b037977592e180f13260ee");

  SealKeys first;
  ASSERT_TRUE(deriveSealKeys(u"pw", smallestHeader(kSealVersionOneStream), first));
  EXPECT_NE(first.check, keys.check);
}

TEST(SealedFormat, HeaderRoundTripsAndReadersKeepToTheirBounds) {
  struct Layout {
    uint16_t version;
    size_t length;
    const char* tail;  // the bytes after the check
  };
  const Layout layouts[] = {
      {kSealVersionOneStream, 104,
       "333333333333333333333333333333333333333333333333"},  // the stream header
      {kSealVersionRuns, 84, "00000004"},                        // the run length
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.version);
    SealHeader h = smallestHeader(layout.version);
    h.chunkCount = 77;
    h.salt.fill(0xA5);
    h.check.fill(0x5A);
    if (layout.version == kSealVersionOneStream) h.streamHeader.fill(0x33);
    ASSERT_EQ(sealHeaderLength(layout.version), layout.length);
    uint8_t bytes[kSealMaxHeaderLength] = {};
    encodeSealHeader(h, bytes);
    const std::string version = layout.version == 1 ? "0001" : "0002";
    EXPECT_EQ(hex(bytes, 32), "50585345414c" + version + "0001" "0001" "00000001"
                              "0000000000002000" "00000400" "0000004d");
    EXPECT_EQ(hex(bytes + 80, layout.length - 80), layout.tail);
    SealHeader back;
    ASSERT_EQ(parseSealHeader(bytes, back, sealedStreamLength(h)), SealHeaderStatus::Ok);
    EXPECT_EQ(back.version, layout.version);
    EXPECT_EQ(back.chunkCount, 77u);
    EXPECT_EQ(back.runChunks, h.runChunks);
    EXPECT_EQ(back.salt, h.salt);
    EXPECT_EQ(back.check, h.check);
    EXPECT_EQ(back.streamHeader, h.streamHeader);

    struct Case {
      const char* label;
      void (*change)(SealHeader&);
    };
    const Case unsupported[] = {
        {"version 3", [](SealHeader& x) { x.version = 3; }},
        {"version 0", [](SealHeader& x) { x.version = 0; }},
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
      // Bounds and versions are judged even when the length fits.
      if (sealedStreamLength(changed) >= 0) {
        EXPECT_EQ(parseSealHeader(bytes, back, sealedStreamLength(changed)),
                  SealHeaderStatus::Unsupported);
      }
    }
    encodeSealHeader(h, bytes);
    EXPECT_EQ(parseSealHeader(bytes, back, sealedStreamLength(h) + 1), SealHeaderStatus::Altered);
    bytes[0] = 'Q';
    EXPECT_EQ(parseSealHeader(bytes, back), SealHeaderStatus::NotSealed);
  }

  // Run lengths a reader would have to hold whole beyond its bound, or none.
  SealHeader runs = smallestHeader(kSealVersionRuns);
  uint8_t bytes[kSealMaxHeaderLength] = {};
  SealHeader back;
  for (const uint32_t runChunks : {0u, static_cast<uint32_t>(kSealMaxRunBytes / 1024 + 1)}) {
    SCOPED_TRACE(runChunks);
    runs.runChunks = runChunks;
    encodeSealHeader(runs, bytes);
    EXPECT_EQ(parseSealHeader(bytes, back), SealHeaderStatus::Unsupported);
  }
  runs.runChunks = static_cast<uint32_t>(kSealMaxRunBytes / 1024);
  encodeSealHeader(runs, bytes);
  EXPECT_EQ(parseSealHeader(bytes, back, sealedStreamLength(runs)), SealHeaderStatus::Ok);
}

// A header of one layout relabelled as the other (the version field
// changed, every other byte kept) never gives the length of the stream it
// heads, whatever the chunk and run counts: it reads as altered before any
// key is derived.
TEST(SealedFormat, AHeaderRelabelledToTheOtherVersionIsAltered) {
  for (const uint32_t chunks : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 1000u}) {
    for (const uint32_t runChunks : {1u, 2u, 4u, 16u}) {
      SCOPED_TRACE(std::to_string(chunks) + " chunks, runs of " + std::to_string(runChunks));
      SealHeader runs = smallestHeader(kSealVersionRuns);
      runs.chunkCount = chunks;
      runs.runChunks = runChunks;
      uint8_t bytes[kSealMaxHeaderLength] = {};
      encodeSealHeader(runs, bytes);
      putU16(bytes + kSealVersionOffset, kSealVersionOneStream);
      SealHeader back;
      EXPECT_EQ(parseSealHeader(bytes, back, sealedStreamLength(runs)), SealHeaderStatus::Altered);

      SealHeader one = smallestHeader(kSealVersionOneStream);
      one.chunkCount = chunks;
      // The stream header's first four bytes are where a run length would be.
      putU32(one.streamHeader.data(), runChunks);
      encodeSealHeader(one, bytes);
      putU16(bytes + kSealVersionOffset, kSealVersionRuns);
      EXPECT_EQ(parseSealHeader(bytes, back, sealedStreamLength(one)), SealHeaderStatus::Altered);
    }
  }
}

// The real output behind a sealed reader: it must not be reached.
struct UntouchedOutput : RestoreOutput {
  int calls = 0;
  OutputStep beginEntry(const EntryMeta&, const uint8_t*, size_t) override {
    ++calls;
    return OutputStep::Continue;
  }
  OutputStep write(const uint8_t*, size_t) override {
    ++calls;
    return OutputStep::Continue;
  }
  OutputStep endEntry() override {
    ++calls;
    return OutputStep::Continue;
  }
  const std::u16string& currentPath() const override { return path; }
  std::u16string path;
};

// The sealed reader judges the header before any key: a later version or
// algorithm is unsupported, a header relabelled to the other layout or
// one that does not fit the carrying entry's size is altered, and neither
// reaches the real output.
TEST(SealedFormat, TheReaderJudgesTheHeaderBeforeAnyKey) {
  struct Case {
    const char* label;
    uint16_t version;           // the layout the header is made in
    uint16_t writtenVersion;    // the version field as stored
    uint16_t kdf;
    int64_t sizeChange;         // to the carrying entry's size
    ExtractResult expected;     // Continue: read on (the key is then derived)
  };
  const Case cases[] = {
      {"runs, as written", kSealVersionRuns, kSealVersionRuns, 1, 0, ExtractResult::Continue},
      {"one stream, as written", kSealVersionOneStream, kSealVersionOneStream, 1, 0,
       ExtractResult::Continue},
      {"a later version", kSealVersionRuns, 3, 1, 0, ExtractResult::SealedUnsupported},
      {"another key derivation", kSealVersionRuns, kSealVersionRuns, 2, 0,
       ExtractResult::SealedUnsupported},
      {"runs relabelled one stream", kSealVersionRuns, kSealVersionOneStream, 1, 0,
       ExtractResult::SealedAltered},
      {"one stream relabelled runs", kSealVersionOneStream, kSealVersionRuns, 1, 0,
       ExtractResult::SealedAltered},
      {"a chunk's worth longer", kSealVersionRuns, kSealVersionRuns, 1, 1024 + 17,
       ExtractResult::SealedAltered},
      {"one byte shorter", kSealVersionRuns, kSealVersionRuns, 1, -1,
       ExtractResult::SealedAltered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SealHeader h = smallestHeader(c.version);
    h.chunkCount = 9;
    h.kdf = c.kdf;
    std::vector<uint8_t> bytes(kSealMaxHeaderLength + 64, 0);
    encodeSealHeader(h, bytes.data());
    putU16(bytes.data() + kSealVersionOffset, c.writtenVersion);
    EntryMeta entry;
    entry.name = kSealedEntryName;
    entry.attributes = kSealedEntryAttributes;
    entry.size = static_cast<uint64_t>(sealedStreamLength(h) + c.sizeChange);

    UntouchedOutput inner;
    SealedOutput sealed;
    sealed.open(inner, u"pw", PackageIdBytes{}, 1);
    OutputStep step = sealed.beginEntry(entry, bytes.data(), kFirstBytesLength);
    if (step == OutputStep::Continue) {
      step = sealed.write(bytes.data() + kFirstBytesLength, bytes.size() - kFirstBytesLength);
    }
    if (c.expected == ExtractResult::Continue) {
      EXPECT_EQ(step, OutputStep::Continue);
    } else {
      EXPECT_EQ(step, OutputStep::Stop);
      EXPECT_EQ(sealed.stopResult(), c.expected);
    }
    EXPECT_EQ(inner.calls, 0);
  }
}

TEST(SealedFormat, SizesAndTheMarker) {
  // Eight bytes of inner header come first; the last chunk is padded.
  EXPECT_EQ(sealChunkCount(0, 1024), 1u);
  EXPECT_EQ(sealChunkCount(1016, 1024), 1u);
  EXPECT_EQ(sealChunkCount(1017, 1024), 2u);
  EXPECT_EQ(sealChunkCount(-1, 1024), 0u);
  EXPECT_EQ(sealChunkCount(int64_t{1} << 50, 1024), 0u);
  SealHeader h = smallestHeader(kSealVersionOneStream);
  h.chunkCount = 2;
  EXPECT_EQ(sealedStreamLength(h), 104 + 2 * (1024 + 17));
  // Runs of 4: a 24-byte stream header before each, the last run shorter.
  h = smallestHeader(kSealVersionRuns);
  h.chunkCount = 9;
  EXPECT_EQ(sealRunCount(9, 4), 3u);
  EXPECT_EQ(sealedStreamLength(h), 84 + 3 * 24 + 9 * (1024 + 17));
  const SealSegments runs = sealSegments(h);
  EXPECT_EQ(runs.segmentCount, 3u);
  EXPECT_EQ(runs.chunksOf(2), 1u);
  EXPECT_EQ(runs.cipherBytes(2), 24u + 1041u);
  // The tags a writer gives and a reader demands: the run tag ends every
  // run but the last, the final tag the stream; version 1 has only the
  // final one.
  const unsigned char kMessage = 0, kPush = 1, kFinal = 3;  // libsodium's TAG_ values
  const unsigned char runTags[] = {kMessage, kMessage, kMessage, kPush, kMessage,
                                   kMessage, kMessage, kPush,    kFinal};
  SealHeader one = smallestHeader(kSealVersionOneStream);
  one.chunkCount = 9;
  const SealSegments stream = sealSegments(one);
  EXPECT_FALSE(stream.independent);
  EXPECT_EQ(stream.streamHeaderLength, 0u);
  for (uint32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs.tagOf(i), runTags[i]);
    EXPECT_EQ(stream.tagOf(i), i == 8 ? kFinal : kMessage);
  }
  h.runChunks = 0;
  EXPECT_EQ(sealedStreamLength(h), -1);
  h.version = 7;
  EXPECT_EQ(sealedStreamLength(h), -1);

  const std::u16string& marker = sealedPasswordMarker();
  EXPECT_EQ(marker.size(), 8u);
  EXPECT_EQ(marker[1], u'\0');
  EXPECT_TRUE(isSealedPasswordMarker(marker));
  EXPECT_FALSE(isSealedPasswordMarker(marker.substr(0, 7)));
}

}  // namespace
}  // namespace pixcrate
