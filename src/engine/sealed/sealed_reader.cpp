/*
 * Reads the single carrying entry of a sealed package and replays the hidden inner stream's
 * entries into an inner RestoreOutput. beginEntry checks the carrying entry's record and keeps its
 * first bytes. write() then completes the seal header, and openStream sets up a ring of segment
 * slots and worker threads. Later bytes fill one slot per segment, and handOver passes each full
 * slot to the workers, or opens it on the caller's thread when no worker could start. decodeOpened
 * feeds the authenticated plaintext, in segment order, to decode. decode parses the inner header,
 * records and contents and drives the inner output through completeRecord and finishEntry. The
 * counters handed, nextOpen and decoded, the key state and each slot's done flag are shared under
 * one mutex, and haltWorkers must run before the State goes.
 */
#include "engine/sealed/sealed_reader.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/package/extractor.h"

namespace pixcrate {

namespace {
// Segment slots beyond one per worker: one being filled, one opened and
// waiting to be decoded.
constexpr size_t kSpareSlots = 2;
// The ring never holds more than this (plaintext and ciphertext), whatever
// run length a header asks for; at least one segment is always held.
constexpr size_t kRingBudget = 64u << 20;

// Moves bytes from the front of `bytes` into `buffer` until it holds
// `capacity`; true once it does.
bool fillBuffer(uint8_t* buffer, size_t capacity, size_t& filled, const uint8_t*& bytes,
                size_t& size) {
  // Copies only what fits: with capacity 104, filled 30 and size 200, take is 74, the buffer is
  // then full, and 126 bytes remain for the caller.
  const size_t take = std::min(size, capacity - filled);
  std::memcpy(buffer + filled, bytes, take);
  filled += take;
  bytes += take;
  size -= take;
  return filled == capacity;
}

// Pending until a worker claims the derivation, Deriving while that worker runs it off the lock,
// then Ready or Failed; with no worker, openStream moves it straight from Pending to Ready or
// Failed.
enum class KeyState { Pending, Deriving, Ready, Failed };
}  // namespace

// Everything belonging to one carrying entry: beginEntry creates it, and open() drops it only
// after haltWorkers, because workers reach it through state_.
struct SealedOutput::State {
  struct Slot {
    std::vector<uint8_t> cipher;
    std::vector<uint8_t> plain;
    uint32_t chunks = 0;  // handed over (fewer than the segment's when cut short)
    uint32_t opened = 0;  // authenticated, from the first
    ExtractResult result = ExtractResult::Continue;
    bool done = false;  // opened and result are the worker's answer
  };
  // Sized for the longer version 1 header, so either version's header fits while it is being
  // collected.
  uint8_t headerBytes[kSealMaxHeaderLength] = {};
  size_t headerLength = 0;
  size_t headerFilled = 0;
  SealHeader header;
  SealSegments geometry;
  // Built once in openStream before any worker starts; workers only read it afterwards, for every
  // chunk they open.
  uint8_t additional[kSealMaxAdditionalLength] = {};
  size_t additionalLength = 0;
  std::vector<Slot> slots;  // segment k in slot k % slots.size()
  size_t cipherFilled = 0;  // of segment `handed`, by the caller's thread
  // The password until the keys are derived, the keys, and version 1's
  // one stream (opened by its one worker, in order).
  std::u16string password;
  SealKeys keys;
  // Version 1's single pull state: it is used by the one worker, or by the caller when there is
  // none, and segments reach it in order because nextOpen only grows.
  crypto_secretstream_xchacha20poly1305_state stream;
  std::vector<std::thread> workers;
  // Between the caller and the workers, under `mutex`: segments [decoded,
  // handed) are handed over; [nextOpen, handed) wait for a worker; a slot
  // says when its segment is done.
  std::mutex mutex;
  std::condition_variable changed;
  // decoded <= nextOpen <= handed always holds: a segment is decoded only once its slot is done,
  // and a slot is done only after a worker (or handOver) has claimed it.
  uint32_t handed = 0;
  uint32_t nextOpen = 0;
  uint32_t decoded = 0;
  KeyState keyState = KeyState::Pending;
  ExtractResult keyResult = ExtractResult::Continue;
  bool stopping = false;
  // The inner stream's cursor.
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t innerHeaderFilled = 0;
  uint32_t entriesDecoded = 0;
  size_t recordFilled = 0;
  size_t recordLength = 0;
  std::vector<uint8_t> record;
  // Content bytes still expected after those the record itself carries.
  uint64_t contentLeft = 0;
  bool inEntry = false;

  // Zeroed at once so the destructor's wipe touches defined bytes, even when version 1's stream
  // was never initialised.
  State() { sodium_memzero(&stream, sizeof stream); }
  // The keys wipe themselves in SealKeys' destructor; here the stream state, any password left
  // over and every slot's plaintext are overwritten.
  ~State() {
    sodium_memzero(&stream, sizeof stream);
    wipePassword(password);
    for (Slot& slot : slots) {
      if (!slot.plain.empty()) sodium_memzero(slot.plain.data(), slot.plain.size());
    }
  }
};

SealedOutput::SealedOutput() = default;

// Workers first: they dereference state_, which is destroyed after this body.
SealedOutput::~SealedOutput() {
  haltWorkers();
  wipePassword(password_);
}

// A worker that is deriving keys or opening a segment finishes that work before it sees stopping,
// so this can take as long as one derivation.
void SealedOutput::haltWorkers() {
  if (!state_) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  // The workers reach the state through state_: they end before the state
  // may go.
  for (std::thread& worker : s.workers) {
    if (worker.joinable()) worker.join();
  }
  s.workers.clear();
}

// Resets for a new package. The password is kept in password_ until openStream moves it into the
// State and wipes this copy.
void SealedOutput::open(RestoreOutput& inner, const std::u16string& password,
                        const PackageIdBytes& id, uint16_t pieceCount) {
  haltWorkers();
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

// Once the inner output has stopped, its own reason is reported instead of this object's.
ExtractResult SealedOutput::stopResult() const {
  return innerStopped_ ? inner_->stopResult() : stopResult_;
}

int SealedOutput::stopError() const { return innerStopped_ ? inner_->stopError() : 0; }

// An unsafe name is rejected before the inner output sees the entry, so the name is reported from
// here.
const std::u16string& SealedOutput::currentPath() const {
  if (!unsafeName_.empty()) return unsafeName_;
  return inner_->currentPath();
}

void SealedOutput::abandonEntry() {
  // What was handed over, and the whole chunks of a segment cut short, are
  // still authenticated and decoded, as they would have been had the
  // decryption kept pace; the entries they complete are restored.
  if (state_ && state_->headerLength > 0 && state_->headerFilled == state_->headerLength &&
      stopResult_ == ExtractResult::Continue && !innerStopped_) {
    State& s = *state_;
    bool go = true;
    // Only whole chunks count. With chunkLength 65536 (chunkBytes 65553) and cipherFilled 24 +
    // 2·65553 + 100, body is 131206 and two chunks are handed over.
    if (s.handed < s.geometry.segmentCount &&
        s.cipherFilled >= s.geometry.streamHeaderLength + s.geometry.chunkBytes()) {
      const size_t body = s.cipherFilled - s.geometry.streamHeaderLength;
      const uint32_t whole = static_cast<uint32_t>(body / s.geometry.chunkBytes());
      go = handOver(whole) == OutputStep::Continue;
    }
    if (go) decodeOpened(s.handed);
  }
  haltWorkers();
  // The inner output is told to abandon only when a record had begun an entry that was never
  // ended.
  if (inner_ && state_ && state_->inEntry) inner_->abandonEntry();
  if (state_) state_->inEntry = false;
}

// Only the first bytes of the seal header arrive here; write() collects the rest, and openStream
// checks it against outerSize_.
OutputStep SealedOutput::beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                                    size_t firstLength) {
  // One carrying entry, exactly as a writer makes it; anything else is a
  // changed header or record.
  if (state_ || entry.folder || entry.name != kSealedEntryName ||
      entry.attributes != kSealedEntryAttributes || entry.times.creation != 0 ||
      entry.times.lastAccess != 0 || entry.times.lastWrite != 0 ||
      entry.size < kSealHeaderLengthV2 || firstLength != kFirstBytesLength) {
    return stop(ExtractResult::SealedAltered);
  }
  if (std::memcmp(firstBytes, kSealMagic, sizeof kSealMagic) != 0) {
    return stop(ExtractResult::SealedAltered);
  }
  // The version gives the header's length; a version this reader does not know leaves 0 and is
  // reported as unsupported, not as altered.
  const size_t headerLength = sealHeaderLength(sealHeaderVersion(firstBytes));
  if (headerLength == 0) return stop(ExtractResult::SealedUnsupported);
  if (entry.size < headerLength) return stop(ExtractResult::SealedAltered);
  try {
    state_ = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return stop(ExtractResult::OutOfMemory);
  }
  outerSize_ = entry.size;
  state_->headerLength = headerLength;
  std::memcpy(state_->headerBytes, firstBytes, kFirstBytesLength);
  state_->headerFilled = kFirstBytesLength;
  return OutputStep::Continue;
}

OutputStep SealedOutput::openStream() {
  State& s = *state_;
  // outerSize_ is the carrying entry's size, so a header whose fields give another stream length
  // is reported as altered.
  switch (parseSealHeader(s.headerBytes, s.header, static_cast<int64_t>(outerSize_))) {
    case SealHeaderStatus::Ok: break;
    case SealHeaderStatus::NotSealed:
    case SealHeaderStatus::Altered: return stop(ExtractResult::SealedAltered);
    case SealHeaderStatus::Unsupported: return stop(ExtractResult::SealedUnsupported);
  }
  s.geometry = sealSegments(s.header);
  const SealSegments& g = s.geometry;
  const size_t plainBytes = static_cast<size_t>(g.segmentChunks) * g.chunkLength;
  const size_t slotBytes = plainBytes + g.fullCipherBytes();
  // Ring sizing, default costs with 4 workers: a slot holds about 1 MiB of plaintext and a bit
  // over 1 MiB of ciphertext. The 64 MiB budget therefore allows 31 slots and 4 + 2 are wanted, so
  // 6 slots are used, or fewer when the stream has fewer segments.
  const size_t wanted = g.independent ? static_cast<size_t>(sealWorkerCount(workers_)) + kSpareSlots
                                      : kSpareSlots;
  const size_t slots = std::max<size_t>(
      1, std::min({wanted, kRingBudget / slotBytes, static_cast<size_t>(g.segmentCount)}));
  // Version 1 is one stream that must be opened in order, so it gets one worker however many slots
  // there are.
  const size_t workers =
      g.independent ? std::min(slots, static_cast<size_t>(sealWorkerCount(workers_))) : 1;
  try {
    s.slots.resize(slots);
    for (State::Slot& slot : s.slots) {
      slot.cipher.resize(g.fullCipherBytes());
      slot.plain.resize(plainBytes);
    }
    s.password = password_;
  } catch (const std::bad_alloc&) {
    wipePassword(password_);
    return stop(ExtractResult::OutOfMemory);
  }
  // The caller's copy is wiped on both paths; from here on, only the State holds the password,
  // until openKeys wipes it.
  wipePassword(password_);
  s.additionalLength =
      sealAdditionalData(s.headerBytes, s.headerLength, id_, pieceCount_, s.additional);
  // Some threads may fail to start; the ones that did are enough, and only a total failure falls
  // back to opening on the caller's thread.
  for (size_t k = 0; k < workers; ++k) {
    try {
      s.workers.emplace_back(&SealedOutput::runWorker, this);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (s.workers.empty()) {
    // No thread: the keys are derived here and each segment is opened when
    // it is handed over.
    s.keyResult = openKeys();
    s.keyState = s.keyResult == ExtractResult::Continue ? KeyState::Ready : KeyState::Failed;
    if (s.keyResult != ExtractResult::Continue) return stop(s.keyResult);
  }
  return OutputStep::Continue;
}

// The password is wiped whether or not derivation succeeds. A derivation the library refuses is
// reported as out of memory, and the check is compared in constant time.
ExtractResult SealedOutput::openKeys() {
  State& s = *state_;
  const bool derived = deriveSealKeys(s.password, s.header, s.keys);
  wipePassword(s.password);
  if (!derived) return ExtractResult::OutOfMemory;
  if (sodium_memcmp(s.keys.check.data(), s.header.check.data(), s.keys.check.size()) != 0) {
    return ExtractResult::WrongPassword;
  }
  // Version 2 starts a stream per run in openSegment instead.
  if (!s.geometry.independent &&
      crypto_secretstream_xchacha20poly1305_init_pull(&s.stream, s.header.streamHeader.data(),
                                                      s.keys.streamKey.data()) != 0) {
    return ExtractResult::SealedAltered;
  }
  return ExtractResult::Continue;
}

// Decrypts the first `chunks` chunks of a segment's slot. Chunk i's ciphertext is read at
// i·chunkBytes and its plaintext written at i·chunkLength. `opened` counts the chunks that passed,
// so a failure still leaves the earlier ones decodable.
ExtractResult SealedOutput::openSegment(uint32_t segment, uint32_t chunks, uint32_t& opened) {
  State& s = *state_;
  const SealSegments& g = s.geometry;
  State::Slot& slot = s.slots[segment % s.slots.size()];
  const uint8_t* in = slot.cipher.data();
  crypto_secretstream_xchacha20poly1305_state runStream;
  crypto_secretstream_xchacha20poly1305_state* stream = &s.stream;
  opened = 0;
  if (g.independent) {
    // The run's own key: a run from another place or another package
    // fails its first chunk.
    uint8_t key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    sealRunKey(s.keys, segment, key);
    const int started = crypto_secretstream_xchacha20poly1305_init_pull(&runStream, in, key);
    sodium_memzero(key, sizeof key);
    if (started != 0) return ExtractResult::SealedAltered;
    in += g.streamHeaderLength;
    stream = &runStream;
  }
  ExtractResult result = ExtractResult::Continue;
  // With segmentChunks 16, segment 2 holds stream chunks 32 to 47, which tagOf needs in order to
  // know where a run ends.
  const uint32_t first = segment * g.segmentChunks;
  for (uint32_t i = 0; i < chunks; ++i) {
    unsigned long long length = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            stream, slot.plain.data() + static_cast<size_t>(i) * g.chunkLength, &length, &tag,
            in + static_cast<size_t>(i) * g.chunkBytes(), g.chunkBytes(), s.additional,
            s.additionalLength) != 0) {
      result = ExtractResult::SealedAltered;
      break;
    }
    // Exactly the tag a writer gives this chunk: a stream cut at a run's
    // end or before the last chunk, or one with chunks appended, fails.
    if (tag != g.tagOf(first + i) || length != g.chunkLength) {
      result = ExtractResult::SealedAltered;
      break;
    }
    ++opened;
  }
  if (g.independent) sodium_memzero(&runStream, sizeof runStream);
  return result;
}

void SealedOutput::runWorker() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    // Wakes to stop, to claim the derivation, to leave after a failed derivation, or when a handed
    // segment is waiting to be claimed.
    s.changed.wait(lock, [&] {
      return s.stopping || s.keyState == KeyState::Pending || s.keyState == KeyState::Failed ||
             (s.keyState == KeyState::Ready && s.nextOpen < s.handed);
    });
    if (s.stopping || s.keyState == KeyState::Failed) return;
    if (s.keyState == KeyState::Pending) {
      // The first worker derives the keys; the others wait for them.
      s.keyState = KeyState::Deriving;
      lock.unlock();
      const ExtractResult keys = openKeys();
      lock.lock();
      s.keyResult = keys;
      s.keyState = keys == ExtractResult::Continue ? KeyState::Ready : KeyState::Failed;
      s.changed.notify_all();
      continue;
    }
    // Claimed under the lock; the slot is then opened without the lock, since the caller does not
    // refill it until this segment is decoded.
    const uint32_t segment = s.nextOpen++;
    State::Slot& slot = s.slots[segment % s.slots.size()];
    const uint32_t chunks = slot.chunks;
    lock.unlock();
    uint32_t opened = 0;
    const ExtractResult result = openSegment(segment, chunks, opened);
    lock.lock();
    slot.opened = opened;
    slot.result = result;
    slot.done = true;
    s.changed.notify_all();
  }
}

// Publishes the segment just filled. It then blocks until the next segment's slot has been freed,
// so write() can fill it.
OutputStep SealedOutput::handOver(uint32_t chunks) {
  State& s = *state_;
  // Reset first, so the next segment starts filling at the beginning of its slot.
  s.cipherFilled = 0;
  if (s.handed >= s.geometry.segmentCount) return stop(ExtractResult::SealedAltered);
  State::Slot& slot = s.slots[s.handed % s.slots.size()];
  // No workers: the segment is opened and decoded here at once, and nextOpen follows handed to
  // keep the counters' order.
  if (s.workers.empty()) {
    slot.chunks = chunks;
    slot.result = openSegment(s.handed, chunks, slot.opened);
    slot.done = true;
    ++s.handed;
    s.nextOpen = s.handed;
    return decodeOpened(s.handed);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    slot.chunks = chunks;
    slot.opened = 0;
    slot.result = ExtractResult::Continue;
    slot.done = false;
    ++s.handed;
  }
  s.changed.notify_all();
  // The next segment's slot is free once the segment it held is decoded.
  const uint32_t slots = static_cast<uint32_t>(s.slots.size());
  // With 6 slots and handed 8, this waits until decoded reaches 3, so segment 2 has left slot 2,
  // which segment 8 will use.
  return decodeOpened(s.handed >= slots ? s.handed - slots + 1 : 0);
}

// Decodes every done segment at the front, in order, but blocks only while decoded is below
// `until`. A key failure is reported only when nothing decodable is waiting.
OutputStep SealedOutput::decodeOpened(uint32_t until) {
  State& s = *state_;
  const SealSegments& g = s.geometry;
  for (;;) {
    bool ready = false;
    ExtractResult keyFailure = ExtractResult::Continue;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      const auto doneNext = [&] {
        return s.decoded < s.handed && s.slots[s.decoded % s.slots.size()].done;
      };
      s.changed.wait(lock, [&] {
        return doneNext() || s.decoded >= until || s.keyState == KeyState::Failed ||
               s.stopping || s.workers.empty();
      });
      ready = doneNext();
      if (s.keyState == KeyState::Failed) keyFailure = s.keyResult;
    }
    if (!ready) {
      if (keyFailure != ExtractResult::Continue) return stop(keyFailure);
      return OutputStep::Continue;
    }
    // Only what the worker authenticated, in order; then its result.
    State::Slot& slot = s.slots[s.decoded % s.slots.size()];
    for (uint32_t i = 0; i < slot.opened; ++i) {
      const OutputStep step =
          decode(slot.plain.data() + static_cast<size_t>(i) * g.chunkLength, g.chunkLength);
      if (step == OutputStep::Stop) return step;
    }
    // The chunks that passed were decoded first, so a failure inside a segment is reported only
    // after the entries those chunks complete.
    if (slot.result != ExtractResult::Continue) return stop(slot.result);
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      ++s.decoded;
    }
    s.changed.notify_all();
  }
}

// The bytes go first into the header and then into one segment slot after another. A segment is
// handed over once it holds its full cipherBytes (the last segment may be shorter).
OutputStep SealedOutput::write(const uint8_t* bytes, size_t size) {
  if (!state_) return stop(ExtractResult::SealedAltered);
  State& s = *state_;
  while (size > 0) {
    if (s.headerFilled < s.headerLength) {
      if (fillBuffer(s.headerBytes, s.headerLength, s.headerFilled, bytes, size)) {
        const OutputStep opened = openStream();
        if (opened != OutputStep::Continue) return opened;
      }
      continue;
    }
    // More bytes than the header's segments hold.
    if (s.handed >= s.geometry.segmentCount) return stop(ExtractResult::SealedAltered);
    State::Slot& slot = s.slots[s.handed % s.slots.size()];
    if (fillBuffer(slot.cipher.data(), s.geometry.cipherBytes(s.handed), s.cipherFilled, bytes,
                   size)) {
      const OutputStep handed = handOver(s.geometry.chunksOf(s.handed));
      if (handed != OutputStep::Continue) return handed;
    }
  }
  return OutputStep::Continue;
}

// Succeeds only when every segment was decoded, no entry is left open, the inner header was read
// and all the entries it counted were ended.
OutputStep SealedOutput::endEntry() {
  if (!state_ || state_->headerLength == 0 || state_->headerFilled < state_->headerLength) {
    return stop(ExtractResult::SealedAltered);
  }
  const OutputStep drained = decodeOpened(state_->handed);
  if (drained != OutputStep::Continue) return drained;
  if (state_->decoded != state_->geometry.segmentCount || state_->inEntry ||
      entryCount_ < 0 || state_->entriesDecoded < static_cast<uint32_t>(entryCount_)) {
    return stop(ExtractResult::SealedAltered);
  }
  return OutputStep::Continue;
}

OutputStep SealedOutput::decode(const uint8_t* bytes, size_t size) {
  State& s = *state_;
  while (size > 0) {
    if (s.innerHeaderFilled < kSealInnerHeaderLength) {
      if (fillBuffer(s.innerHeader, kSealInnerHeaderLength, s.innerHeaderFilled, bytes, size)) {
        const uint32_t count = getU32(s.innerHeader);
        // The count must stay within kMaxEntries, and the next four bytes must be zero.
        if (count > static_cast<uint32_t>(kMaxEntries) || getU32(s.innerHeader + 4) != 0) {
          return stop(ExtractResult::BadRecord);
        }
        entryCount_ = static_cast<int>(count);
      }
      continue;
    }
    // A count of 0 makes all the plaintext after the inner header padding.
    if (s.entriesDecoded >= static_cast<uint32_t>(entryCount_)) {
      // The padding after the last entry was written as zeros.
      if (std::any_of(bytes, bytes + size, [](uint8_t b) { return b != 0; })) {
        return stop(ExtractResult::TrailingData);
      }
      return OutputStep::Continue;
    }
    // The record length is read high byte first, one byte per pass, because a chunk may end
    // between the two bytes: bytes 0x00 0x5A give 90.
    if (s.recordFilled < 2) {
      s.recordLength = (s.recordLength << 8) | *bytes;
      ++s.recordFilled;
      ++bytes;
      --size;
      if (s.recordFilled == 2) {
        // The name is in UTF-16 units, so the part beyond the fixed fields must be even.
        if (s.recordLength < kRecordFixedLength || s.recordLength % 2 != 0) {
          return stop(ExtractResult::BadRecord);
        }
        try {
          s.record.assign(s.recordLength, 0);
        } catch (const std::bad_alloc&) {
          return stop(ExtractResult::OutOfMemory);
        }
        // The length is written back into the buffer so that the name and the fields sit at their
        // offsets from the record's start.
        putU16(s.record.data(), static_cast<uint16_t>(s.recordLength));
      }
      continue;
    }
    if (s.recordFilled < s.recordLength) {
      if (fillBuffer(s.record.data(), s.recordLength, s.recordFilled, bytes, size)) {
        const OutputStep completed = completeRecord();
        if (completed == OutputStep::Stop) return completed;
      }
      continue;
    }
    // Content is forwarded as it arrives; an entry's content may span many chunks and segments.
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
  // A record of kRecordFixedLength + 20 bytes holds a 10-unit name starting after the length
  // bytes.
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
  // A name ending in either slash marks a folder, which carries no first bytes and no content.
  meta.folder = !meta.name.empty() && (meta.name.back() == u'\\' || meta.name.back() == u'/');
  meta.size = getU64(fields + kRecordSizeOffset);
  meta.times.creation = getU64(fields + kRecordCreationOffset);
  meta.times.lastAccess = getU64(fields + kRecordAccessOffset);
  meta.times.lastWrite = getU64(fields + kRecordWriteOffset);
  meta.attributes = getU32(fields + kRecordAttributesOffset);
  // A file no larger than kFirstBytesLength has all its bytes inside the record, so it ends at
  // once below.
  s.contentLeft =
      !meta.folder && meta.size > kFirstBytesLength ? meta.size - kFirstBytesLength : 0;
  const size_t firstLength =
      meta.folder ? 0 : static_cast<size_t>(std::min<uint64_t>(meta.size, kFirstBytesLength));
  // Names the entry that has begun but not yet ended; finishEntry clears it once the inner output
  // accepts the end.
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
  // The cursor is reset even when the inner output stops. entriesDecoded counts every entry whose
  // end was reached, while entriesDone_ counts only those the inner output accepted.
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
