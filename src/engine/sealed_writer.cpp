#include "engine/sealed_writer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/package_writer.h"

namespace pixcrate {

struct SealedStreamSource::State {
  crypto_secretstream_xchacha20poly1305_state stream;
  uint8_t additional[kSealAdditionalLength] = {};
  std::vector<uint8_t> plain;
  std::vector<uint8_t> cipher;
  uint32_t chunkLength = 0;
  uint32_t chunkCount = 0;
  uint32_t chunksSealed = 0;  // the cipher buffer holds chunk chunksSealed - 1
  int64_t position = 0;       // the next sealed stream byte read() gives
  // The inner stream's cursor.
  size_t innerHeaderDone = 0;
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t entryIndex = 0;
  size_t recordOffset = 0;
  int64_t contentOffset = 0;
  bool shortNoted = false;
  platform::File file;

  ~State() {
    sodium_memzero(&stream, sizeof stream);
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  }
};

SealedStreamSource::SealedStreamSource() = default;
SealedStreamSource::~SealedStreamSource() { stop(); }

void SealedStreamSource::setEntries(std::vector<EntryInfo> entries) { entries_ = std::move(entries); }

int64_t SealedStreamSource::innerEntriesLength() const {
  int64_t total = 0;
  for (const EntryInfo& e : entries_) total += entryStreamLength(e.nameLength, e.size);
  return total;
}

uint32_t SealedStreamSource::chunkCount(const SealParams& params) const {
  return sealChunkCount(innerEntriesLength(), params.chunkLength);
}

void SealedStreamSource::stop() { state_.reset(); }

bool SealedStreamSource::start(const std::u16string& password, const SealParams& params,
                               const PackageIdBytes& id, uint16_t pieceCount) {
  stop();
  failurePath_.clear();
  failureError_ = 0;
  if (!sealCryptoReady()) return false;
  SealHeader header;
  header.opsLimit = params.opsLimit;
  header.memLimit = params.memLimit;
  header.chunkLength = params.chunkLength;
  header.chunkCount = chunkCount(params);
  if (header.chunkCount == 0) return false;
  randombytes_buf(header.salt.data(), header.salt.size());
  SealKeys keys;
  if (!deriveSealKeys(password, header, keys)) return false;
  try {
    state_ = std::make_unique<State>();
    state_->plain.resize(params.chunkLength);
    state_->cipher.resize(params.chunkLength + kSealTagLength);
  } catch (const std::bad_alloc&) {
    state_.reset();
    return false;
  }
  State& s = *state_;
  crypto_secretstream_xchacha20poly1305_init_push(&s.stream, header.streamHeader.data(),
                                                  keys.streamKey.data());
  header.check = keys.check;
  encodeSealHeader(header, header_);
  sealAdditionalData(header_, id, pieceCount, s.additional);
  s.chunkLength = header.chunkLength;
  s.chunkCount = header.chunkCount;
  s.position = kFirstBytesLength;  // the first 32 bytes travel in the record
  putU32(s.innerHeader, static_cast<uint32_t>(entries_.size()));
  return true;
}

bool SealedStreamSource::fillPlain(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  while (size > 0) {
    if (s.innerHeaderDone < kSealInnerHeaderLength) {
      const size_t take = std::min(size, kSealInnerHeaderLength - s.innerHeaderDone);
      std::memcpy(out, s.innerHeader + s.innerHeaderDone, take);
      s.innerHeaderDone += take;
      out += take;
      size -= take;
      continue;
    }
    if (s.entryIndex >= entries_.size()) {
      std::memset(out, 0, size);  // padding to the end of the last chunk
      return true;
    }
    const EntryInfo& e = entries_[s.entryIndex];
    if (s.recordOffset < e.record.size()) {
      const size_t take = std::min(size, e.record.size() - s.recordOffset);
      std::memcpy(out, e.record.data() + s.recordOffset, take);
      s.recordOffset += take;
      out += take;
      size -= take;
      continue;
    }
    if (e.size > static_cast<int64_t>(kFirstBytesLength) && s.contentOffset < e.size) {
      if (!s.file) {
        s.file = platform::File::openRead(e.path);
        if (!s.file) {
          failureError_ = platform::lastError();
          failurePath_ = e.path;
          return false;
        }
        s.contentOffset = kFirstBytesLength;
        s.file.seek(kFirstBytesLength);
      }
      const size_t take = static_cast<size_t>(std::min<int64_t>(
          static_cast<int64_t>(size), e.size - s.contentOffset));
      const size_t got = s.file.read(out, take);
      if (got < take) {
        // Like an ordinary package: zeros keep the planned layout and the
        // caller hears which file fell short.
        std::memset(out + got, 0, take - got);
        if (!s.shortNoted) {
          ShortRead r;
          r.entryIndex = static_cast<int>(s.entryIndex);
          r.path = e.path;
          r.expected = e.size;
          r.delivered = s.contentOffset + static_cast<int64_t>(got);
          shortReads.push_back(std::move(r));
          s.shortNoted = true;
        }
      }
      s.contentOffset += static_cast<int64_t>(take);
      out += take;
      size -= take;
      if (s.contentOffset < e.size) continue;
      uint64_t sizeNow = 0;
      if (!s.shortNoted && s.file.size(sizeNow) && static_cast<int64_t>(sizeNow) > e.size) {
        ShortRead r;
        r.entryIndex = static_cast<int>(s.entryIndex);
        r.path = e.path;
        r.expected = e.size;
        r.delivered = e.size;
        r.sizeNow = static_cast<int64_t>(sizeNow);
        shortReads.push_back(std::move(r));
      }
      s.file.close();
    }
    ++s.entryIndex;
    s.recordOffset = 0;
    s.contentOffset = 0;
    s.shortNoted = false;
  }
  return true;
}

bool SealedStreamSource::sealChunk(std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  if (!fillPlain(s.plain.data(), s.plain.size(), shortReads)) return false;
  const bool last = s.chunksSealed + 1 == s.chunkCount;
  const unsigned char tag = last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                 : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
  unsigned long long length = 0;
  if (crypto_secretstream_xchacha20poly1305_push(&s.stream, s.cipher.data(), &length,
                                                 s.plain.data(), s.plain.size(), s.additional,
                                                 sizeof s.additional, tag) != 0) {
    return false;
  }
  ++s.chunksSealed;
  return true;
}

SealReadStatus SealedStreamSource::read(uint8_t* out, size_t size,
                                        std::vector<ShortRead>& shortReads) {
  if (!state_) return SealReadStatus::CryptoFailed;
  State& s = *state_;
  const int64_t chunkBytes = static_cast<int64_t>(s.chunkLength) + kSealTagLength;
  while (size > 0) {
    size_t take = 0;
    if (s.position < static_cast<int64_t>(kSealHeaderLength)) {
      take = std::min(size, kSealHeaderLength - static_cast<size_t>(s.position));
      std::memcpy(out, header_ + s.position, take);
    } else {
      const int64_t at = s.position - static_cast<int64_t>(kSealHeaderLength);
      const int64_t chunk = at / chunkBytes;
      const int64_t offset = at % chunkBytes;
      if (chunk >= s.chunkCount) return SealReadStatus::CryptoFailed;  // past the stream
      if (chunk + 1 != s.chunksSealed) {
        if (!sealChunk(shortReads)) {
          return failurePath_.empty() ? SealReadStatus::CryptoFailed
                                      : SealReadStatus::InputOpenFailed;
        }
      }
      take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), chunkBytes - offset));
      std::memcpy(out, s.cipher.data() + offset, take);
    }
    s.position += static_cast<int64_t>(take);
    out += take;
    size -= take;
  }
  return SealReadStatus::Ok;
}

}  // namespace pixcrate
