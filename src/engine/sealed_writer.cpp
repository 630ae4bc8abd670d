/*
 * Builds the sealed stream that read() hands out: the encoded seal header, then one ciphertext
 * chunk after another, each holding chunkLength plaintext bytes plus a tag. The plaintext is the
 * inner header (the entry count), then each entry's record and its file bytes after the first
 * kFirstBytesLength, with zeros padding the last chunk. start() needs setEntries() first; it fills
 * the header, opens the libsodium secretstream and a ring of slots, and starts runSealer. The
 * sealer runs ahead of read(), limited by the sealed and released counters shared under the mutex.
 * stop() or the destructor ends the thread before the state is freed.
 */
#include "engine/sealed_writer.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/package_writer.h"

namespace pixcrate {

namespace {
// The ring holds about this many bytes of ciphertext (and as many of
// plaintext): enough to keep the sealing thread ahead of the png work.
constexpr size_t kRingBytes = 1u << 20;
constexpr size_t kMinRingSlots = 2;
constexpr size_t kMaxRingSlots = 16;
}  // namespace

// Shared by the sealing thread and read(); owned by state_ and rebuilt on each start().
struct SealedStreamSource::State {
  struct Slot {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> cipher;
  };
  // Push state of the secretstream, advanced once per sealed chunk and wiped when State is
  // destroyed.
  crypto_secretstream_xchacha20poly1305_state stream;
  // Bound into every chunk's tag; derived from the encoded header, the package id and the piece
  // count.
  uint8_t additional[kSealAdditionalLength] = {};
  std::vector<Slot> slots;
  uint32_t chunkLength = 0;
  uint32_t chunkCount = 0;
  // Starts at kFirstBytesLength, so the first read() begins 32 bytes into the seal header.
  int64_t position = 0;  // the next sealed stream byte read() gives
  // The inner stream's cursor (the sealing thread's).
  size_t innerHeaderDone = 0;
  // Holds the entry count as a u32 written by start(); fillPlain copies it out before any record.
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t entryIndex = 0;
  size_t recordOffset = 0;
  int64_t contentOffset = 0;
  // Keeps one ShortRead per entry even when several reads of its file come up short.
  bool shortNoted = false;
  platform::File file;

  // Between the sealing thread and read(), under `mutex`: chunks [released,
  // sealed) are ready to be read, [sealed, released + slots) are the
  // thread's to fill.
  std::mutex mutex;
  // Woken whenever sealed, released, failure or stopping changes.
  std::condition_variable changed;
  // Count of chunks sealed so far; chunk n is readable once n < sealed.
  uint32_t sealed = 0;
  // Oldest chunk read() may still copy from; the thread may fill chunk c only while c - released <
  // slot count, so it never overwrites that slot.
  uint32_t released = 0;
  bool held = false;  // read() is copying out of chunk `released`
  bool stopping = false;
  // Set once by the thread when a chunk fails, after which it seals no more.
  SealReadStatus failure = SealReadStatus::Ok;
  std::vector<ShortRead> shortReads;  // noted by the thread, not yet handed over
  std::thread sealer;

  // Ends the sealing thread; it reaches the state through state_, so this
  // runs before state_ lets go of it.
  void halt() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the lock so the predicate in runSealer's wait sees it; the notify then wakes a
      // waiting thread.
      stopping = true;
    }
    changed.notify_all();
    if (sealer.joinable()) sealer.join();
  }

  // halt() comes first because the thread may still be using stream and the slots; only the
  // plaintext buffers are wiped.
  ~State() {
    halt();
    sodium_memzero(&stream, sizeof stream);
    for (Slot& slot : slots) {
      if (!slot.plain.empty()) sodium_memzero(slot.plain.data(), slot.plain.size());
    }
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

// halt() runs before reset because runSealer reaches the state through state_.
void SealedStreamSource::stop() {
  if (state_) state_->halt();
  state_.reset();
}

bool SealedStreamSource::start(SealKeyTask& keys, const SealParams& params,
                               const PackageIdBytes& id, uint16_t pieceCount) {
  stop();
  failurePath_.clear();
  failureError_ = 0;
  if (!sealCryptoReady()) return false;
  SealHeader header = keys.header();
  header.chunkLength = params.chunkLength;
  header.chunkCount = chunkCount(params);
  // A stream needs at least one chunk, and the key task's costs must be the ones asked for in
  // params.
  if (header.chunkCount == 0 || header.opsLimit != params.opsLimit ||
      header.memLimit != params.memLimit) {
    return false;
  }
  if (!keys.wait()) return false;
  try {
    state_ = std::make_unique<State>();
    // For example, a chunkLength of 64 KiB gives 16 slots; a chunkLength of 1 MiB gives 1, raised
    // to the minimum of 2.
    const size_t slots = std::clamp<size_t>(kRingBytes / params.chunkLength, kMinRingSlots,
                                            kMaxRingSlots);
    state_->slots.resize(slots);
    for (State::Slot& slot : state_->slots) {
      slot.plain.resize(params.chunkLength);
      slot.cipher.resize(params.chunkLength + kSealTagLength);
    }
  } catch (const std::bad_alloc&) {
    state_.reset();
    return false;
  }
  State& s = *state_;
  // init_push writes the stream's random header into header.streamHeader, so it must come before
  // encodeSealHeader.
  crypto_secretstream_xchacha20poly1305_init_push(&s.stream, header.streamHeader.data(),
                                                  keys.keys().streamKey.data());
  header.check = keys.keys().check;
  encodeSealHeader(header, header_);
  // Uses the already-encoded header_, so encodeSealHeader has to run first.
  sealAdditionalData(header_, id, pieceCount, s.additional);
  s.chunkLength = header.chunkLength;
  s.chunkCount = header.chunkCount;
  s.position = kFirstBytesLength;  // the first 32 bytes travel in the record
  putU32(s.innerHeader, static_cast<uint32_t>(entries_.size()));
  try {
    // On failure sealer stays unjoinable, and acquire() takes that as the sign to seal inline.
    s.sealer = std::thread(&SealedStreamSource::runSealer, this);
  } catch (const std::system_error&) {
    // No second thread: read() seals each chunk when it needs it.
  }
  return true;
}

void SealedStreamSource::runSealer() {
  State& s = *state_;
  std::vector<ShortRead> noted;
  for (uint32_t chunk = 0; chunk < s.chunkCount; ++chunk) {
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // With 4 slots and released 2, chunk 5 may be sealed (5 - 2 < 4), but chunk 6 waits because
      // it would land in slot 2, which read() may be copying.
      s.changed.wait(lock, [&] { return s.stopping || chunk - s.released < s.slots.size(); });
      if (s.stopping) return;
    }
    noted.clear();
    // Sealed outside the lock so read() can copy from other slots meanwhile.
    const SealReadStatus status = sealChunk(chunk, noted);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.shortReads.insert(s.shortReads.end(), noted.begin(), noted.end());
      if (status == SealReadStatus::Ok) {
        s.sealed = chunk + 1;
      } else {
        s.failure = status;
      }
    }
    s.changed.notify_all();
    if (status != SealReadStatus::Ok) return;
  }
}

// Continues the plaintext layout from the cursor in State, so one chunk can end inside a record or
// a file and the next picks up there. False only when a file cannot be opened, with failurePath_
// and failureError_ set.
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
    // Entries of kFirstBytesLength bytes or fewer have nothing past their record, and go straight
    // to the next entry.
    if (e.size > static_cast<int64_t>(kFirstBytesLength) && s.contentOffset < e.size) {
      if (!s.file) {
        s.file = platform::File::openRead(e.path);
        if (!s.file) {
          failureError_ = platform::lastError();
          failurePath_ = e.path;
          return false;
        }
        // The file is read from kFirstBytesLength onward, matching contentOffset.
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
          // For example, with e.size 100, contentOffset 32, take 68 and got 50, delivered is 82.
          r.delivered = s.contentOffset + static_cast<int64_t>(got);
          shortReads.push_back(std::move(r));
          s.shortNoted = true;
        }
      }
      // Moves by take, not got, so the zero-filled bytes count toward the planned size.
      s.contentOffset += static_cast<int64_t>(take);
      out += take;
      size -= take;
      if (s.contentOffset < e.size) continue;
      uint64_t sizeNow = 0;
      // At the end of a file that was not short, a file now larger than planned is also noted,
      // with its current size.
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

// Each chunk always seals a full chunkLength of plaintext, so its ciphertext fills chunkLength +
// kSealTagLength bytes of the slot.
SealReadStatus SealedStreamSource::sealChunk(uint32_t chunk, std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  State::Slot& slot = s.slots[chunk % s.slots.size()];
  if (!fillPlain(slot.plain.data(), slot.plain.size(), shortReads)) {
    return SealReadStatus::InputOpenFailed;
  }
  const bool last = chunk + 1 == s.chunkCount;
  // The last chunk gets TAG_FINAL, which marks the end of the secretstream for the side that opens
  // it.
  const unsigned char tag = last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                 : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
  unsigned long long length = 0;
  if (crypto_secretstream_xchacha20poly1305_push(&s.stream, slot.cipher.data(), &length,
                                                 slot.plain.data(), slot.plain.size(),
                                                 s.additional, sizeof s.additional, tag) != 0) {
    return SealReadStatus::CryptoFailed;
  }
  return SealReadStatus::Ok;
}

SealReadStatus SealedStreamSource::acquire(uint32_t chunk, std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  if (!s.sealer.joinable()) {
    // Without the thread the chunks are sealed here, in order.
    if (chunk < s.sealed) return SealReadStatus::Ok;
    if (s.failure != SealReadStatus::Ok) return s.failure;
    s.failure = sealChunk(chunk, shortReads);
    if (s.failure == SealReadStatus::Ok) s.sealed = chunk + 1;
    return s.failure;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  // Moving on to a new chunk frees the one before by making chunk the released one; the lock is
  // dropped for the notify so the woken thread can take it.
  if (s.held && chunk != s.released) {
    s.held = false;
    s.released = chunk;  // chunks are read in order: the one before is done
    lock.unlock();
    s.changed.notify_all();
    lock.lock();
  }
  s.changed.wait(lock, [&] { return chunk < s.sealed || s.failure != SealReadStatus::Ok; });
  // Short reads are handed over even when the wait ended on a failure.
  shortReads.insert(shortReads.end(), std::make_move_iterator(s.shortReads.begin()),
                    std::make_move_iterator(s.shortReads.end()));
  s.shortReads.clear();
  // Chunks sealed before a failure can still be read; the failure is returned only for the first
  // unsealed one.
  if (chunk >= s.sealed) return s.failure;
  s.held = true;
  return SealReadStatus::Ok;
}

// Maps position to the header or to a chunk and an offset; if chunkLength + kSealTagLength were
// 1000, position kSealHeaderLength + 2500 would be chunk 2, offset 500.
SealReadStatus SealedStreamSource::read(uint8_t* out, size_t size,
                                        std::vector<ShortRead>& shortReads) {
  // Before start() or after stop() there is nothing to read.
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
      // Asking for bytes past the last chunk is refused.
      if (chunk >= s.chunkCount) return SealReadStatus::CryptoFailed;  // past the stream
      const SealReadStatus status = acquire(static_cast<uint32_t>(chunk), shortReads);
      if (status != SealReadStatus::Ok) return status;
      take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), chunkBytes - offset));
      std::memcpy(out, s.slots[static_cast<size_t>(chunk) % s.slots.size()].cipher.data() + offset,
                  take);
    }
    s.position += static_cast<int64_t>(take);
    out += take;
    size -= take;
  }
  return SealReadStatus::Ok;
}

}  // namespace pixcrate
