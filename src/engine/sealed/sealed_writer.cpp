/*
 * Produces the sealed stream that the carrying entry holds: the seal header, then the inner stream
 * (a header with the entry count, each entry's record and the rest of its file, zero padding)
 * encrypted segment by segment. Workers claim segments in order under fillMutex, fill their
 * plaintext from the files while holding it, then seal them unlocked beside each other into a ring
 * of slots. read() walks the stream by position, copying header bytes and then each segment's
 * ciphertext once acquire() sees it ready, which also frees the segment read before. A failed
 * segment ends the stream there; the segments before it are still handed out.
 */
#include "engine/sealed/sealed_writer.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/package/package_writer.h"

namespace pixcrate {

namespace {
// Segment slots beyond one per worker: one being read out, one filled ahead.
constexpr size_t kSpareSlots = 2;
}  // namespace

// Everything the workers and read() share, alive only between start() and stop(); its destructor
// joins the workers before it wipes the plaintext and the version 1 stream state.
struct SealedStreamSource::State {
  // One ring entry, with buffers sized in start() for a full segment; the last segment may use
  // only a prefix of them.
  struct Slot {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> cipher;
    uint32_t segment = 0;
    bool ready = false;  // `segment`'s ciphertext is complete
  };
  SealSegments geometry;
  size_t headerLength = 0;
  SealKeys keys;                                     // version 2: the runs' keys come from it
  crypto_secretstream_xchacha20poly1305_state stream;  // version 1's one stream
  uint8_t additional[kSealMaxAdditionalLength] = {};
  size_t additionalLength = 0;
  std::vector<Slot> slots;  // segment k in slot k % slots.size()
  int64_t position = 0;     // the next sealed stream byte read() gives
  // The inner stream's cursor, under fillMutex: one worker fills at a time,
  // segment after segment, so the files are read in order.
  std::mutex fillMutex;
  // Bytes of innerHeader already emitted. The entry cursor below (entryIndex, recordOffset,
  // contentOffset, file) lasts across fills, because a record or a file can straddle a segment
  // boundary.
  size_t innerHeaderDone = 0;
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t entryIndex = 0;
  size_t recordOffset = 0;
  int64_t contentOffset = 0;
  // Keeps one short-read note per entry, even when the shortfall spans several fills.
  bool shortNoted = false;
  platform::File file;

  // Between the workers and read(), under `mutex`: segments [released,
  // nextFill) own their slots; read() copies out of segment `released`
  // while `held`.
  std::mutex mutex;
  std::condition_variable changed;
  // nextFill - released stays within slots.size(): with 5 slots and released at 2, workers may
  // claim up to segment 6, and segment 7 (slot 2) waits until read() moves past segment 2.
  uint32_t nextFill = 0;
  uint32_t released = 0;
  bool held = false;
  bool stopping = false;
  // Once set, workers stop claiming segments; failedSegment keeps the lowest failing one, so
  // acquire() still serves the segments before it.
  SealReadStatus failure = SealReadStatus::Ok;
  uint32_t failedSegment = 0;                // the first segment that failed
  std::vector<ShortRead> shortReads;  // noted by the workers, not yet handed over
  std::vector<std::thread> workers;

  State() { sodium_memzero(&stream, sizeof stream); }

  // Ends the workers; they reach the state through state_, so this runs
  // before state_ lets go of it.
  void halt() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex, so a worker between its predicate check and its wait cannot miss the
      // notify.
      stopping = true;
    }
    changed.notify_all();
    // A worker blocked on fillMutex returns as soon as it gets the lock, because stopping holds in
    // its wait predicate.
    for (std::thread& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    workers.clear();
  }

  ~State() {
    halt();
    sodium_memzero(&stream, sizeof stream);
    // Only the plaintext is wiped; the ciphertext is what read() hands out anyway.
    for (Slot& slot : slots) {
      if (!slot.plain.empty()) sodium_memzero(slot.plain.data(), slot.plain.size());
    }
  }
};

SealedStreamSource::SealedStreamSource() = default;
SealedStreamSource::~SealedStreamSource() { stop(); }

void SealedStreamSource::setEntries(std::vector<EntryInfo> entries) {
  entries_ = std::move(entries);
}

std::vector<EntryInfo> SealedStreamSource::releaseEntries() {
  // Halts the workers first: they read entries_ while filling, so the vector must not be moved out
  // from under them.
  stop();
  return std::move(entries_);
}

int64_t SealedStreamSource::innerEntriesLength() const {
  int64_t total = 0;
  for (const EntryInfo& e : entries_) total += entryStreamLength(e.nameLength, e.size);
  return total;
}

uint32_t SealedStreamSource::chunkCount(const SealParams& params) const {
  return sealChunkCount(innerEntriesLength(), params.chunkLength);
}

void SealedStreamSource::stop() {
  if (state_) state_->halt();
  state_.reset();
}

bool SealedStreamSource::start(SealKeyTask& keys, const SealParams& params,
                               const PackageIdBytes& id, uint16_t pieceCount) {
  // Restarting drops any earlier stream and its workers.
  stop();
  failurePath_.clear();
  failureError_ = 0;
  if (!sealCryptoReady()) return false;
  SealHeader header = keys.header();
  header.chunkLength = params.chunkLength;
  header.chunkCount = chunkCount(params);
  header.runChunks = params.version == kSealVersionRuns ? params.runChunks : 0;
  // The header has to match what the keys were derived with (costs, version) and describe a stream
  // that can exist; no chunks, a version with no header length, or version 2 with a run length of
  // 0 refuses before waiting for the keys.
  if (header.chunkCount == 0 || header.opsLimit != params.opsLimit ||
      header.memLimit != params.memLimit || header.version != params.version ||
      sealHeaderLength(header.version) == 0 ||
      (header.version == kSealVersionRuns && header.runChunks == 0)) {
    return false;
  }
  // Blocks until the derivation ends; false when it failed.
  if (!keys.wait()) return false;
  const SealSegments geometry = sealSegments(header);
  const size_t wanted = static_cast<size_t>(sealWorkerCount(params.workers));
  // Version 2's runs are independent, so each may get a worker (7 wanted and 3 segments give 3
  // workers); version 1's single stream has to be sealed in order, so it gets one.
  const size_t workers =
      geometry.independent ? std::min<size_t>(wanted, geometry.segmentCount) : 1;
  try {
    state_ = std::make_unique<State>();
    // One slot per worker plus the spares, but never more than there are segments: 3 workers and 3
    // segments give 3 slots, not 5.
    state_->slots.resize(std::min<size_t>(workers + kSpareSlots, geometry.segmentCount));
    for (State::Slot& slot : state_->slots) {
      slot.plain.resize(static_cast<size_t>(geometry.segmentChunks) * geometry.chunkLength);
      slot.cipher.resize(geometry.fullCipherBytes());
    }
  } catch (const std::bad_alloc&) {
    state_.reset();
    return false;
  }
  State& s = *state_;
  s.geometry = geometry;
  s.headerLength = sealHeaderLength(header.version);
  // Version 2 keeps only the master key and derives each run's key in sealSegment. Version 1
  // starts its one stream here, which writes header.streamHeader, so this has to come before the
  // header is encoded.
  if (geometry.independent) {
    s.keys.master = keys.keys().master;
  } else {
    crypto_secretstream_xchacha20poly1305_init_push(&s.stream, header.streamHeader.data(),
                                                    keys.keys().streamKey.data());
  }
  header.check = keys.keys().check;
  encodeSealHeader(header, header_);
  // Built from the encoded header together with the package id and the piece count, and passed
  // with every chunk.
  s.additionalLength = sealAdditionalData(header_, s.headerLength, id, pieceCount, s.additional);
  s.position = kFirstBytesLength;  // the first 32 bytes travel in the record
  // The inner stream opens with the entry count.
  putU32(s.innerHeader, static_cast<uint32_t>(entries_.size()));
  for (size_t k = 0; k < workers; ++k) {
    try {
      s.workers.emplace_back(&SealedStreamSource::runWorker, this);
    } catch (const std::system_error&) {
      break;  // fewer workers; with none, read() seals each segment itself
    }
  }
  return true;
}

void SealedStreamSource::runWorker() {
  State& s = *state_;
  std::vector<ShortRead> noted;
  for (;;) {
    // fillMutex is taken before a segment is claimed and is held through fillSlot, so segments are
    // filled in the order they are claimed and the shared entry cursor advances without gaps; only
    // the sealing runs concurrently.
    std::unique_lock<std::mutex> filling(s.fillMutex);
    uint32_t segment = 0;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // Waits for room in the ring, unless the work is over.
      s.changed.wait(lock, [&] {
        return s.stopping || s.failure != SealReadStatus::Ok ||
               s.nextFill >= s.geometry.segmentCount || s.nextFill - s.released < s.slots.size();
      });
      if (s.stopping || s.failure != SealReadStatus::Ok ||
          s.nextFill >= s.geometry.segmentCount) {
        return;
      }
      // Claimed under the mutex; ready stays false until the ciphertext is sealed, so acquire()
      // never copies a slot that is still being sealed.
      segment = s.nextFill++;
      State::Slot& slot = s.slots[segment % s.slots.size()];
      slot.segment = segment;
      slot.ready = false;
    }
    // The slot is written outside the lock; the ring rule keeps other workers off it until read()
    // has released this segment.
    State::Slot& slot = s.slots[segment % s.slots.size()];
    noted.clear();
    const bool filled = fillSlot(segment, noted);
    // Released before sealing, so the next worker can fill the following segment in the meantime.
    filling.unlock();
    const SealReadStatus status = filled ? sealSegment(segment) : SealReadStatus::InputOpenFailed;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Short reads are pooled here and passed to read()'s caller by acquire().
      s.shortReads.insert(s.shortReads.end(), noted.begin(), noted.end());
      if (status == SealReadStatus::Ok) {
        slot.ready = true;
      } else if (s.failure == SealReadStatus::Ok || segment < s.failedSegment) {
        s.failure = status;
        s.failedSegment = segment;
      }
    }
    s.changed.notify_all();
    // A worker ends after its own failure; the others end at their next wait, since failure is
    // set.
    if (status != SealReadStatus::Ok) return;
  }
}

bool SealedStreamSource::fillSlot(uint32_t segment, std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  // Whole chunks only: a last segment of 3 chunks at a chunk length of 65536 fills 196608 bytes
  // and leaves the rest of the slot untouched.
  const size_t plainBytes =
      static_cast<size_t>(s.geometry.chunksOf(segment)) * s.geometry.chunkLength;
  return fillPlain(s.slots[segment % s.slots.size()].plain.data(), plainBytes, shortReads);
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
    // After the last entry, the rest of the segment is zeros, which pads the final chunk.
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
    // Content is read from byte kFirstBytesLength on, so a file no longer than that contributes
    // only its record.
    if (e.size > static_cast<int64_t>(kFirstBytesLength) && s.contentOffset < e.size) {
      // Opened when its content starts, and kept open across fills until its last byte.
      if (!s.file) {
        s.file = platform::File::openRead(e.path);
        if (!s.file) {
          // The path and the error stay for failurePath() and failureError(); the worker turns
          // false into InputOpenFailed.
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
      // A file whose content continues into the next fill stays open.
      if (s.contentOffset < e.size) continue;
      uint64_t sizeNow = 0;
      // A file that grew past its planned size is noted as well, with its size now, unless it was
      // already noted as short.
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
    // Moves to the next entry, resetting the per-entry cursor.
    ++s.entryIndex;
    s.recordOffset = 0;
    s.contentOffset = 0;
    s.shortNoted = false;
  }
  return true;
}

SealReadStatus SealedStreamSource::sealSegment(uint32_t segment) {
  State& s = *state_;
  const SealSegments& g = s.geometry;
  State::Slot& slot = s.slots[segment % s.slots.size()];
  const uint32_t chunks = g.chunksOf(segment);
  // The segment's first chunk in the whole stream: segment 2 at 4 chunks per segment starts at
  // chunk 8, and the tags follow that index.
  const uint32_t first = segment * g.segmentChunks;
  uint8_t* out = slot.cipher.data();
  crypto_secretstream_xchacha20poly1305_state runStream;
  crypto_secretstream_xchacha20poly1305_state* stream = &s.stream;
  // Version 2 opens a fresh stream per run, keyed from the master key and the run index, and
  // writes its stream header at the start of the slot ahead of the chunks. Version 1 pushes on
  // through the shared stream, which depends on its segments being sealed one at a time in order.
  if (g.independent) {
    uint8_t key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    sealRunKey(s.keys, segment, key);
    crypto_secretstream_xchacha20poly1305_init_push(&runStream, out, key);
    sodium_memzero(key, sizeof key);
    out += g.streamHeaderLength;
    stream = &runStream;
  }
  SealReadStatus status = SealReadStatus::Ok;
  // Each chunk is a full chunkLength of plaintext, padding included, written at i * chunkBytes()
  // with the package's additional data; the first failure ends the loop.
  for (uint32_t i = 0; i < chunks && status == SealReadStatus::Ok; ++i) {
    if (crypto_secretstream_xchacha20poly1305_push(
            stream, out + static_cast<size_t>(i) * g.chunkBytes(), nullptr,
            slot.plain.data() + static_cast<size_t>(i) * g.chunkLength, g.chunkLength,
            s.additional, s.additionalLength, g.tagOf(first + i)) != 0) {
      status = SealReadStatus::CryptoFailed;
    }
  }
  // The run's stream state is wiped, as its key was above.
  if (g.independent) sodium_memzero(&runStream, sizeof runStream);
  return status;
}

SealReadStatus SealedStreamSource::acquire(uint32_t segment, std::vector<ShortRead>& shortReads) {
  State& s = *state_;
  State::Slot& slot = s.slots[segment % s.slots.size()];
  if (s.workers.empty()) {
    // Without a worker the segments are filled and sealed here, in order.
    if (slot.ready && slot.segment == segment) return SealReadStatus::Ok;
    // A failure is sticky: every later call returns it.
    if (s.failure != SealReadStatus::Ok) return s.failure;
    slot.segment = segment;
    s.failure = fillSlot(segment, shortReads) ? sealSegment(segment)
                                              : SealReadStatus::InputOpenFailed;
    slot.ready = s.failure == SealReadStatus::Ok;
    return s.failure;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  // Only on the first read of a new segment. The lock is dropped around notify_all so that woken
  // workers can take the mutex at once and claim into the freed slot.
  if (s.held && segment != s.released) {
    s.held = false;
    s.released = segment;  // segments are read in order: the one before is done
    lock.unlock();
    s.changed.notify_all();
    lock.lock();
  }
  const auto ready = [&] { return slot.segment == segment && slot.ready; };
  // Waits for this segment, or for a failure at or before it; a failure at a later segment doesn't
  // block the segments ahead of it.
  s.changed.wait(lock, [&] {
    return ready() || (s.failure != SealReadStatus::Ok && s.failedSegment <= segment);
  });
  shortReads.insert(shortReads.end(), std::make_move_iterator(s.shortReads.begin()),
                    std::make_move_iterator(s.shortReads.end()));
  s.shortReads.clear();
  // The failure came at or before this segment, so its ciphertext never arrives.
  if (!ready()) return s.failure;
  // Keeps this segment's slot pinned while read() copies from it, until a later segment is
  // acquired.
  s.held = true;
  return SealReadStatus::Ok;
}

SealReadStatus SealedStreamSource::read(uint8_t* out, size_t size,
                                        std::vector<ShortRead>& shortReads) {
  // Before start() or after stop() there is no stream.
  if (!state_) return SealReadStatus::CryptoFailed;
  State& s = *state_;
  // The stride between segments; only the last segment can be shorter.
  const int64_t segmentBytes = static_cast<int64_t>(s.geometry.fullCipherBytes());
  while (size > 0) {
    size_t take = 0;
    if (s.position < static_cast<int64_t>(s.headerLength)) {
      take = std::min(size, s.headerLength - static_cast<size_t>(s.position));
      std::memcpy(out, header_ + s.position, take);
    } else {
      // With a 100-byte header and 1000-byte segments, position 2150 is offset 50 of segment 2.
      const int64_t at = s.position - static_cast<int64_t>(s.headerLength);
      const int64_t segment = at / segmentBytes;
      const int64_t offset = at % segmentBytes;
      if (segment >= s.geometry.segmentCount) return SealReadStatus::CryptoFailed;
      const int64_t bytes =
          static_cast<int64_t>(s.geometry.cipherBytes(static_cast<uint32_t>(segment)));
      // Only the short last segment can reach this.
      if (offset >= bytes) return SealReadStatus::CryptoFailed;  // past the stream
      const SealReadStatus status = acquire(static_cast<uint32_t>(segment), shortReads);
      if (status != SealReadStatus::Ok) return status;
      // Bounded by the segment's end, so a read that spans two segments goes around the loop
      // again.
      take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), bytes - offset));
      std::memcpy(out,
                  s.slots[static_cast<size_t>(segment) % s.slots.size()].cipher.data() + offset,
                  take);
    }
    s.position += static_cast<int64_t>(take);
    out += take;
    size -= take;
  }
  return SealReadStatus::Ok;
}

}  // namespace pixcrate
