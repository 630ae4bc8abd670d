#include "engine/sealed_reader.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/extractor.h"

namespace pixcrate {

struct SealedOutput::State {
  uint8_t headerBytes[kSealHeaderLength] = {};
  size_t headerFilled = 0;
  SealHeader header;
  crypto_secretstream_xchacha20poly1305_state stream;
  uint8_t additional[kSealAdditionalLength] = {};
  std::vector<uint8_t> cipher;
  std::vector<uint8_t> plain;
  size_t cipherFilled = 0;
  uint32_t chunksOpened = 0;
  // The inner stream's cursor.
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t innerHeaderFilled = 0;
  uint32_t entriesDecoded = 0;
  size_t recordFilled = 0;
  size_t recordLength = 0;
  std::vector<uint8_t> record;
  uint64_t contentLeft = 0;
  bool inEntry = false;

  State() { sodium_memzero(&stream, sizeof stream); }
  ~State() {
    sodium_memzero(&stream, sizeof stream);
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  }
};

SealedOutput::SealedOutput() = default;
SealedOutput::~SealedOutput() { wipePassword(password_); }

void SealedOutput::open(RestoreOutput& inner, const std::u16string& password,
                        const PackageIdBytes& id, uint16_t pieceCount) {
  inner_ = &inner;
  state_.reset();
  wipePassword(password_);
  password_ = password;
  id_ = id;
  pieceCount_ = pieceCount;
  outerSize_ = 0;
  stopResult_ = ExtractResult::Continue;
  innerStopped_ = false;
  entriesDone_ = 0;
  entryCount_ = -1;
  pending_.clear();
  unsafeName_.clear();
}

void SealedOutput::beginPackage(const std::u16string& folder) { inner_->beginPackage(folder); }

OutputStep SealedOutput::stop(ExtractResult result) {
  stopResult_ = result;
  return OutputStep::Stop;
}

ExtractResult SealedOutput::stopResult() const {
  return innerStopped_ ? inner_->stopResult() : stopResult_;
}

int SealedOutput::stopError() const { return innerStopped_ ? inner_->stopError() : 0; }

const std::u16string& SealedOutput::currentPath() const {
  if (!unsafeName_.empty()) return unsafeName_;
  return inner_->currentPath();
}

void SealedOutput::abandonEntry() {
  if (inner_ && state_ && state_->inEntry) inner_->abandonEntry();
  if (state_) state_->inEntry = false;
}

OutputStep SealedOutput::beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                                    size_t firstLength) {
  // One carrying entry, exactly as a writer makes it; anything else is a
  // changed header or record.
  if (state_ || entry.folder || entry.name != kSealedEntryName ||
      entry.attributes != kSealedEntryAttributes || entry.times.creation != 0 ||
      entry.times.lastAccess != 0 || entry.times.lastWrite != 0 ||
      entry.size < kSealHeaderLength || firstLength != kFirstBytesLength) {
    return stop(ExtractResult::SealedAltered);
  }
  try {
    state_ = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return stop(ExtractResult::OutOfMemory);
  }
  outerSize_ = entry.size;
  std::memcpy(state_->headerBytes, firstBytes, kFirstBytesLength);
  state_->headerFilled = kFirstBytesLength;
  return OutputStep::Continue;
}

OutputStep SealedOutput::openStream() {
  State& s = *state_;
  switch (parseSealHeader(s.headerBytes, s.header)) {
    case SealHeaderStatus::Ok: break;
    case SealHeaderStatus::NotSealed: return stop(ExtractResult::SealedAltered);
    case SealHeaderStatus::Unsupported: return stop(ExtractResult::SealedUnsupported);
  }
  if (outerSize_ != static_cast<uint64_t>(
                        sealedStreamLength(s.header.chunkCount, s.header.chunkLength))) {
    return stop(ExtractResult::SealedAltered);
  }
  SealKeys keys;
  const bool derived = deriveSealKeys(password_, s.header, keys);
  wipePassword(password_);
  if (!derived) return stop(ExtractResult::OutOfMemory);
  if (sodium_memcmp(keys.check.data(), s.header.check.data(), keys.check.size()) != 0) {
    return stop(ExtractResult::WrongPassword);
  }
  if (crypto_secretstream_xchacha20poly1305_init_pull(&s.stream, s.header.streamHeader.data(),
                                                      keys.streamKey.data()) != 0) {
    return stop(ExtractResult::SealedAltered);
  }
  try {
    s.cipher.resize(static_cast<size_t>(s.header.chunkLength) + kSealTagLength);
    s.plain.resize(s.header.chunkLength);
  } catch (const std::bad_alloc&) {
    return stop(ExtractResult::OutOfMemory);
  }
  sealAdditionalData(s.headerBytes, id_, pieceCount_, s.additional);
  return OutputStep::Continue;
}

OutputStep SealedOutput::openChunk() {
  State& s = *state_;
  s.cipherFilled = 0;
  if (s.chunksOpened >= s.header.chunkCount) return stop(ExtractResult::SealedAltered);
  unsigned long long length = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&s.stream, s.plain.data(), &length, &tag,
                                                 s.cipher.data(), s.cipher.size(), s.additional,
                                                 sizeof s.additional) != 0) {
    return stop(ExtractResult::SealedAltered);
  }
  ++s.chunksOpened;
  // Only the last chunk carries the final tag: a stream cut after an
  // earlier chunk, or one with chunks appended, fails here.
  const bool last = s.chunksOpened == s.header.chunkCount;
  if (last != (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) ||
      length != s.plain.size()) {
    return stop(ExtractResult::SealedAltered);
  }
  return decode(s.plain.data(), static_cast<size_t>(length));
}

OutputStep SealedOutput::write(const uint8_t* bytes, size_t size) {
  if (!state_) return stop(ExtractResult::SealedAltered);
  State& s = *state_;
  while (size > 0) {
    if (s.headerFilled < kSealHeaderLength) {
      const size_t take = std::min(size, kSealHeaderLength - s.headerFilled);
      std::memcpy(s.headerBytes + s.headerFilled, bytes, take);
      s.headerFilled += take;
      bytes += take;
      size -= take;
      if (s.headerFilled == kSealHeaderLength) {
        const OutputStep opened = openStream();
        if (opened != OutputStep::Continue) return opened;
      }
      continue;
    }
    const size_t take = std::min(size, s.cipher.size() - s.cipherFilled);
    std::memcpy(s.cipher.data() + s.cipherFilled, bytes, take);
    s.cipherFilled += take;
    bytes += take;
    size -= take;
    if (s.cipherFilled == s.cipher.size()) {
      const OutputStep opened = openChunk();
      if (opened != OutputStep::Continue) return opened;
    }
  }
  return OutputStep::Continue;
}

OutputStep SealedOutput::endEntry() {
  if (!state_ || state_->headerFilled < kSealHeaderLength ||
      state_->chunksOpened != state_->header.chunkCount || state_->inEntry ||
      entryCount_ < 0 || state_->entriesDecoded < static_cast<uint32_t>(entryCount_)) {
    return stop(ExtractResult::SealedAltered);
  }
  return OutputStep::Continue;
}

OutputStep SealedOutput::decode(const uint8_t* bytes, size_t size) {
  State& s = *state_;
  while (size > 0) {
    if (s.innerHeaderFilled < kSealInnerHeaderLength) {
      const size_t take = std::min(size, kSealInnerHeaderLength - s.innerHeaderFilled);
      std::memcpy(s.innerHeader + s.innerHeaderFilled, bytes, take);
      s.innerHeaderFilled += take;
      bytes += take;
      size -= take;
      if (s.innerHeaderFilled == kSealInnerHeaderLength) {
        const uint32_t count = getU32(s.innerHeader);
        if (count > static_cast<uint32_t>(kMaxEntries) || getU32(s.innerHeader + 4) != 0) {
          return stop(ExtractResult::BadRecord);
        }
        entryCount_ = static_cast<int>(count);
      }
      continue;
    }
    if (s.entriesDecoded >= static_cast<uint32_t>(entryCount_)) {
      // The padding after the last entry was written as zeros.
      if (std::any_of(bytes, bytes + size, [](uint8_t b) { return b != 0; })) {
        return stop(ExtractResult::TrailingData);
      }
      return OutputStep::Continue;
    }
    if (s.recordFilled < 2) {
      s.recordLength = (s.recordLength << 8) | *bytes;
      ++s.recordFilled;
      ++bytes;
      --size;
      if (s.recordFilled == 2) {
        if (s.recordLength < kRecordFixedLength || s.recordLength % 2 != 0) {
          return stop(ExtractResult::BadRecord);
        }
        try {
          s.record.assign(s.recordLength, 0);
        } catch (const std::bad_alloc&) {
          return stop(ExtractResult::OutOfMemory);
        }
        putU16(s.record.data(), static_cast<uint16_t>(s.recordLength));
      }
      continue;
    }
    if (s.recordFilled < s.recordLength) {
      const size_t take = std::min(size, s.recordLength - s.recordFilled);
      std::memcpy(s.record.data() + s.recordFilled, bytes, take);
      s.recordFilled += take;
      bytes += take;
      size -= take;
      if (s.recordFilled == s.recordLength) {
        const OutputStep completed = completeRecord();
        if (completed == OutputStep::Stop) return completed;
      }
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(s.contentLeft, size));
    const OutputStep step = inner_->write(bytes, take);
    if (step == OutputStep::Stop) {
      innerStopped_ = true;
      return step;
    }
    s.contentLeft -= take;
    bytes += take;
    size -= take;
    if (s.contentLeft == 0) {
      const OutputStep finished = finishEntry();
      if (finished == OutputStep::Stop) return finished;
    }
  }
  return OutputStep::Continue;
}

OutputStep SealedOutput::completeRecord() {
  State& s = *state_;
  const size_t nameLength = (s.recordLength - kRecordFixedLength) / 2;
  const uint8_t* const r = s.record.data();
  EntryMeta meta;
  try {
    meta.name = getUtf16le(r + 2, nameLength);
  } catch (const std::bad_alloc&) {
    return stop(ExtractResult::OutOfMemory);
  }
  if (!isSafeEntryName(meta.name)) {
    unsafeName_ = meta.name.empty() ? std::u16string(u"(empty name)") : meta.name;
    return stop(ExtractResult::UnsafeEntryName);
  }
  const uint8_t* const fields = r + 2 + 2 * nameLength;
  meta.folder = !meta.name.empty() && (meta.name.back() == u'\\' || meta.name.back() == u'/');
  meta.size = getU64(fields + kRecordSizeOffset);
  meta.times.creation = getU64(fields + kRecordCreationOffset);
  meta.times.lastAccess = getU64(fields + kRecordAccessOffset);
  meta.times.lastWrite = getU64(fields + kRecordWriteOffset);
  meta.attributes = getU32(fields + kRecordAttributesOffset);
  s.contentLeft =
      !meta.folder && meta.size > kFirstBytesLength ? meta.size - kFirstBytesLength : 0;
  const size_t firstLength =
      meta.folder ? 0 : static_cast<size_t>(std::min<uint64_t>(meta.size, kFirstBytesLength));
  pending_ = meta.name;
  s.inEntry = true;
  const OutputStep step = inner_->beginEntry(meta, fields + kRecordFirstBytesOffset, firstLength);
  if (step == OutputStep::Stop) {
    innerStopped_ = true;
    return step;
  }
  // A skipped entry's contents still pass through write(), as the
  // extractor does it; the output ignores them.
  if (s.contentLeft == 0) return finishEntry();
  return OutputStep::Continue;
}

OutputStep SealedOutput::finishEntry() {
  State& s = *state_;
  s.inEntry = false;
  const OutputStep step = inner_->endEntry();
  ++s.entriesDecoded;
  s.recordFilled = 0;
  s.recordLength = 0;
  s.contentLeft = 0;
  if (step == OutputStep::Stop) {
    innerStopped_ = true;
    return step;
  }
  ++entriesDone_;
  pending_.clear();
  return OutputStep::Continue;
}

}  // namespace pixcrate
