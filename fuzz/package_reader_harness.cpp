#include "package_reader_harness.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/png/png_write.h"
#include "engine/sealed/sealed_format.h"
#include "engine/sealed/unsealing_extractor.h"
#include "platform/platform.h"

namespace pixcrate::fuzz {

namespace {

// Images that decode to more than this are only scanned: restoring them
// would spend the fuzzing time inflating zeros, not exercising the reader.
constexpr uint64_t kMaxRestoredImageBytes = 4u << 20;
constexpr size_t kMaxStreamBytes = 64u << 10;

ReaderOutcome readPackageFile(const std::u16string& input, const std::u16string& workDir,
                              int rowsPerStep,
                              const std::optional<std::u16string>& password = std::nullopt) {
  ReaderOutcome outcome;
  Keystreams keys;
  PackageScanner scanner(keys);
  UnsealingExtractor extractor(scanner, keys);
  scanner.scanDroppedPngs({input});
  const PieceInfo& piece = scanner.pieceTable().front();
  outcome.status = piece.status;
  if (scanner.packageCount() != 1 || !scanner.package(0).complete()) return outcome;
  if (static_cast<uint64_t>(piece.height) * piece.rowBytes > kMaxRestoredImageBytes) {
    return outcome;
  }

  outcome.extracted = true;
  // Every step consumes at least one row, so a piece never needs more
  // steps than it has rows.
  for (uint32_t step = 0; step <= piece.height; ++step) {
    outcome.result = extractor.extractStep(0, 0, rowsPerStep, password ? password : piece.password);
    if (outcome.result != ExtractResult::Continue) break;
  }
  outcome.stalled = outcome.result == ExtractResult::Continue;

  const std::u16string& id = scanner.package(0).id;
  std::vector<platform::FolderItem> items;
  platform::listFolder(workDir, items);
  for (const platform::FolderItem& item : items) {
    if (item.name != u"input.png" && item.name != id) outcome.escaped = true;
  }
  return outcome;
}

// Scrambles a stream given in clear the way the writer does: records with
// the record keystream, contents with the content keystream under Full.
// Follows the entries as the extractor will parse them.
void scrambleEntries(std::vector<uint8_t>& bytes, size_t begin, int entryCount, bool full,
                     Keystreams& keys) {
  std::vector<uint8_t> record;
  uint64_t offset = 0, length = 0, contentLeft = 0;
  int entries = 0;
  for (size_t i = begin; i < bytes.size() && entries < entryCount; ++i) {
    uint8_t& b = bytes[i];
    if (offset >= 2 && offset >= length) {  // content of a file longer than 32 bytes
      if (full) keys.ContentKeystream.AddKeystream(&b, 1);
      if (--contentLeft == 0) offset = 0, ++entries;
      continue;
    }
    record.push_back(b);
    b = static_cast<uint8_t>(b + keys.RecordKeystream.Next());
    if (++offset == 2) {
      length = static_cast<uint64_t>(record[0]) << 8 | record[1];
      if (length < kRecordFixedLength || length % 2 != 0) break;  // the reader stops here
    }
    if (offset < 2 || offset < length) continue;
    const size_t n = (length - kRecordFixedLength) / 2;
    const uint64_t size = getU64(record.data() + 2 + 2 * n);
    const bool folder = n > 0 && platform::isSeparator(static_cast<char16_t>(
                                     record[2 * n] | record[2 * n + 1] << 8));
    record.clear();
    if (folder || size <= kFirstBytesLength) {
      offset = 0;
      ++entries;
    } else {
      contentLeft = size - kFirstBytesLength;
    }
  }
}

bool writePng(const std::u16string& path, const std::vector<uint8_t>& stream, uint32_t width,
              uint32_t height, size_t rowBytes, bool alpha, bool sixteenBit) {
  platform::File file = platform::File::createAlways(path);
  if (!file) return false;
  PngWriteSink sink{&file, false};
  PngWriter* writer = pngCreateWriter(&sink);
  std::vector<uint8_t> rows = stream;
  const bool ok = writer && pngWriteHeader(writer, width, height, sixteenBit ? 16 : 8, alpha) &&
                  pngWriteRows(writer, rows.data(), height, rowBytes) && pngWriteEnd(writer);
  pngDestroyWriter(writer);
  return ok;
}

}  // namespace

ReaderOutcome readPackagePng(const uint8_t* data, size_t size, const std::u16string& workDir) {
  const std::u16string input = platform::joinPath(workDir, u"input.png");
  {
    platform::File file = platform::File::createAlways(input);
    if (!file || !file.write(data, size)) return {};
  }
  // The last byte picks the slice height, so that records and contents
  // meet slice ends everywhere. Bytes after IEND do not change the image.
  const int rows = 1 + (size > 0 ? data[size - 1] % 16 : 0);
  return readPackageFile(input, workDir, rows);
}

namespace {

// One piece of `width` pixels holding `entries` (in clear) after a header
// with `password`, scrambled as the writer does, then read with
// `readPassword` (the stored one when absent).
ReaderOutcome writePieceAndRead(const uint8_t* entries, size_t size, int entryCount,
                                const std::u16string& password, bool alpha, bool sixteenBit,
                                bool full, uint32_t width, int rows,
                                const std::u16string& workDir,
                                const std::optional<std::u16string>& readPassword) {
  std::vector<uint8_t> stream(kHeaderFixedLength + 2 * password.size(), 0);
  const uint16_t seed = 0x5AC3;
  putU16(&stream[kHeaderSeedOffset], seed);
  stream[kHeaderMagicOffset] = kMagic0;
  stream[kHeaderMagicOffset + 1] = kMagic1;
  putU16(&stream[kHeaderFlagsOffset], full ? kFlagFullEncryption : 0);
  const PackageIdBytes id = stampPackageId({2011, 4, 14, 9, 5, 7, 123});
  std::copy(id.begin(), id.end(), stream.begin() + kHeaderIdOffset);
  putU16(&stream[kHeaderEntryCountOffset], static_cast<uint16_t>(entryCount));
  putU16(&stream[kHeaderPieceNumberOffset], 1);
  putU16(&stream[kHeaderPieceCountOffset], 1);
  putU16(&stream[kHeaderPasswordLengthOffset], static_cast<uint16_t>(password.size()));
  putUtf16le(&stream[kHeaderPasswordOffset], password);
  Keystreams keys;
  keys.RecordKeystream.Seed(seed);
  keys.ContentKeystream.Seed(seed);
  for (size_t k = 2; k < stream.size(); ++k) {
    stream[k] = static_cast<uint8_t>(stream[k] + keys.RecordKeystream.Next());
  }
  const size_t headerLength = stream.size();
  stream.insert(stream.end(), entries, entries + size);
  scrambleEntries(stream, headerLength, entryCount, full, keys);

  const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel(alpha, sixteenBit);
  const uint32_t height = static_cast<uint32_t>((stream.size() + rowBytes - 1) / rowBytes);
  stream.resize(rowBytes * height, 0);
  const std::u16string input = platform::joinPath(workDir, u"input.png");
  if (!writePng(input, stream, width, height, rowBytes, alpha, sixteenBit)) return {};
  return readPackageFile(input, workDir, rows, readPassword);
}

}  // namespace

ReaderOutcome readPackageStream(const uint8_t* data, size_t size, const std::u16string& workDir) {
  if (size < 4) return {};
  const bool alpha = data[0] & 1, sixteenBit = data[0] & 2, full = data[0] & 4;
  const std::u16string password = (data[0] & 8) ? u"pw" : u"";
  const uint32_t width = 1 + data[1] % 32;
  const int rows = 1 + data[2] % 16;
  const int entryCount = data[3];
  return writePieceAndRead(data + 4, std::min(size - 4, kMaxStreamBytes), entryCount, password,
                           alpha, sixteenBit, full, width, rows, workDir, std::nullopt);
}

ReaderOutcome readSealedStream(const uint8_t* data, size_t size, const std::u16string& workDir) {
  if (size < 4 || !sealCryptoReady()) return {};
  const bool alpha = data[0] & 1, sixteenBit = data[0] & 2;
  const int damage = (data[0] >> 2) & 3;
  // Bit 4: the layout of runs (version 2), else the one stream of version
  // 1; bits 5-6: damage to whole runs.
  const bool runs = data[0] & 0x10;
  const int runDamage = (data[0] >> 5) & 3;
  const uint32_t width = 8 + data[1] % 64;
  const int rows = 1 + data[2] % 16;
  const uint8_t damageAt = data[3];
  const uint8_t* plain = data + 4;
  const size_t plainSize = std::min(size - 4, kMaxStreamBytes);

  // The sealed stream of the plaintext exactly as a writer seals it, with
  // the smallest costs: the reader then parses the fuzzer's entries.
  SealHeader header;
  const SealParams params = fastestSealParams();
  header.version = runs ? kSealVersionRuns : kSealVersionOneStream;
  header.runChunks = runs ? 1 + (data[2] >> 4) % 4 : 0;
  header.opsLimit = params.opsLimit;
  header.memLimit = params.memLimit;
  header.chunkLength = params.chunkLength;
  header.chunkCount = static_cast<uint32_t>(
      std::max<size_t>(1, (plainSize + params.chunkLength - 1) / params.chunkLength));
  SealKeys keys;
  if (!deriveSealKeys(u"pw", header, keys)) return {};
  crypto_secretstream_xchacha20poly1305_state state;
  if (!runs) {
    crypto_secretstream_xchacha20poly1305_init_push(&state, header.streamHeader.data(),
                                                    keys.streamKey.data());
  }
  header.check = keys.check;
  const size_t headerLength = sealHeaderLength(header.version);
  std::vector<uint8_t> sealed(headerLength);
  encodeSealHeader(header, sealed.data());
  uint8_t additional[kSealMaxAdditionalLength];
  const size_t additionalLength = sealAdditionalData(
      sealed.data(), headerLength, stampPackageId({2011, 4, 14, 9, 5, 7, 123}), 1, additional);
  const SealSegments segments = sealSegments(header);
  std::vector<size_t> runStarts;
  std::vector<uint8_t> chunk(params.chunkLength);
  for (uint32_t i = 0; i < header.chunkCount; ++i) {
    if (runs && i % header.runChunks == 0) {
      uint8_t key[32];
      sealRunKey(keys, i / header.runChunks, key);
      runStarts.push_back(sealed.size());
      sealed.resize(sealed.size() + kSealStreamHeaderLength);
      crypto_secretstream_xchacha20poly1305_init_push(
          &state, &sealed[sealed.size() - kSealStreamHeaderLength], key);
    }
    std::fill(chunk.begin(), chunk.end(), 0);
    const size_t from = static_cast<size_t>(i) * params.chunkLength;
    if (from < plainSize) {
      std::copy(plain + from, plain + std::min(plainSize, from + params.chunkLength),
                chunk.begin());
    }
    const size_t at = sealed.size();
    sealed.resize(at + chunk.size() + kSealTagLength);
    crypto_secretstream_xchacha20poly1305_push(&state, &sealed[at], nullptr, chunk.data(),
                                               chunk.size(), additional, additionalLength,
                                               segments.tagOf(i));
  }
  // Damage, for the paths that refuse: a changed byte, or the last chunk
  // gone with the size to match.
  if (damage == 1) sealed[sealed.size() * damageAt / 256] ^= 0x01;
  if (damage == 2 && header.chunkCount > 1) {
    sealed.resize(sealed.size() - chunk.size() - kSealTagLength);
  }
  // Whole runs of the first two moved: swapped, the first in place of the
  // second, or the last run gone.
  if (runs && runStarts.size() >= 2 && runDamage != 0) {
    const size_t runBytes = runStarts[1] - runStarts[0];
    const auto first = sealed.begin() + static_cast<std::ptrdiff_t>(runStarts[0]);
    const auto second = sealed.begin() + static_cast<std::ptrdiff_t>(runStarts[1]);
    const size_t secondBytes = std::min(runBytes, sealed.size() - runStarts[1]);
    if (runDamage == 1 && secondBytes == runBytes) std::swap_ranges(first, second, second);
    if (runDamage == 2) std::copy(first, first + static_cast<std::ptrdiff_t>(secondBytes), second);
    if (runDamage == 3) sealed.resize(std::max(runStarts.back(), headerLength));
  }

  // The carrying entry in clear: its record, then the stream from byte 32.
  const std::u16string name = kSealedEntryName;
  if (sealed.size() < kFirstBytesLength) sealed.resize(kFirstBytesLength);
  std::vector<uint8_t> entries(kRecordFixedLength + 2 * name.size(), 0);
  putU16(entries.data(), static_cast<uint16_t>(entries.size()));
  putUtf16le(entries.data() + 2, name);
  uint8_t* fields = entries.data() + 2 + 2 * name.size();
  putU64(fields + kRecordSizeOffset, sealed.size());
  putU32(fields + kRecordAttributesOffset, kSealedEntryAttributes);
  std::copy(sealed.begin(), sealed.begin() + kFirstBytesLength, fields + kRecordFirstBytesOffset);
  entries.insert(entries.end(), sealed.begin() + kFirstBytesLength, sealed.end());
  return writePieceAndRead(entries.data(), entries.size(), 1, sealedPasswordMarker(), alpha,
                           sixteenBit, false, width, rows, workDir,
                           std::u16string(damage == 3 ? u"pW" : u"pw"));
}

}  // namespace pixcrate::fuzz
