/*
 * Unwraps a sealed package as a RestoreOutput between the extractor and the real output.
 * beginEntry accepts only the carrying entry. write collects the seal header, then fills ring
 * slots with whole ciphertext chunks. openStream parses the header, checks the stream length and
 * starts runOpener, which derives the keys, checks the password and authenticates chunks in order
 * as handOver releases them. decodeOpened, on the caller's thread, feeds authenticated plaintext
 * to decode, which parses the inner header, records and contents into the inner output. The
 * counters handed, opened and decoded, shared under a mutex, keep the two threads off each other's
 * slots.
 */
#include "engine/sealed_reader.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/extractor.h"

namespace pixcrate {

namespace {
// The ring holds about this many bytes of ciphertext (and as many of
// plaintext): enough to keep the decrypting thread busy while the caller's
// thread decodes, and to let the first chunks be read while the key is
// derived, without holding more of the package than that.
constexpr size_t kRingBytes = 1u << 20;
// At 64 KiB chunks 1 MiB / 65536 gives 16 slots; at 1 MiB chunks it gives 1, raised to 2 so one
// chunk can fill while another is opened; at 1 KiB chunks 1024 is cut to 16.
constexpr size_t kMinRingSlots = 2;
constexpr size_t kMaxRingSlots = 16;

// Moves bytes from the front of `bytes` into `buffer` until it holds
// `capacity`; true once it does.
bool fillBuffer(uint8_t* buffer, size_t capacity, size_t& filled, const uint8_t*& bytes,
                size_t& size) {
  // Advances `bytes` and `size` past what was taken, so the caller's loop goes on with the rest
  // for the next buffer.
  const size_t take = std::min(size, capacity - filled);
  std::memcpy(buffer + filled, bytes, take);
  filled += take;
  bytes += take;
  size -= take;
  return filled == capacity;
}
}  // namespace

// Everything for one package, created by beginEntry and dropped by open; its destructor zeroes the
// stream state, the password copy and the plaintext slots.
struct SealedOutput::State {
  struct Slot {
    std::vector<uint8_t> cipher;
    std::vector<uint8_t> plain;
  };
  uint8_t headerBytes[kSealHeaderLength] = {};
  size_t headerFilled = 0;
  SealHeader header;
  uint8_t additional[kSealAdditionalLength] = {};
  // handOver keeps the caller from refilling a slot until the chunk it held is decoded.
  std::vector<Slot> slots;  // chunk k in slot k % slots.size()
  size_t cipherFilled = 0;  // of chunk `handed`, by the caller's thread
  // The decrypting thread's own: the password until the keys are derived,
  // and the stream.
  std::u16string password;
  crypto_secretstream_xchacha20poly1305_state stream;
  std::thread opener;
  // Between the two threads, under `mutex`: chunks [decoded, opened) are
  // authenticated and wait to be decoded, [opened, handed) wait for the
  // thread. `failure` is the thread's result once it ended early.
  std::mutex mutex;
  std::condition_variable changed;
  // The counters only grow and keep decoded <= opened <= handed. Chunks below handed have their
  // ciphertext in place, those below opened are authenticated plaintext, and those below decoded
  // are done, with their slots free.
  uint32_t handed = 0;
  uint32_t opened = 0;
  uint32_t decoded = 0;
  ExtractResult failure = ExtractResult::Continue;
  // Set by haltOpener under the mutex; it ends runOpener's wait and any wait in decodeOpened.
  bool stopping = false;
  // The inner stream's cursor.
  uint8_t innerHeader[kSealInnerHeaderLength] = {};
  size_t innerHeaderFilled = 0;
  uint32_t entriesDecoded = 0;
  // The first two of recordFilled's bytes are the record length, which is built up as it arrives.
  size_t recordFilled = 0;
  size_t recordLength = 0;
  std::vector<uint8_t> record;
  // Content bytes of the current entry still to come after those the record carries.
  uint64_t contentLeft = 0;
  bool inEntry = false;

  State() { sodium_memzero(&stream, sizeof stream); }
  ~State() {
    sodium_memzero(&stream, sizeof stream);
    wipePassword(password);
    for (Slot& slot : slots) {
      if (!slot.plain.empty()) sodium_memzero(slot.plain.data(), slot.plain.size());
    }
  }
};

SealedOutput::SealedOutput() = default;

// Joins the thread before state_ goes, then wipes the password copy in case openStream never took
// it.
SealedOutput::~SealedOutput() {
  haltOpener();
  wipePassword(password_);
}

// Sets stopping and wakes both sides, then joins; a thread that already ended leaves only the
// join.
void SealedOutput::haltOpener() {
  if (!state_) return;
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  // The thread reaches the state through state_: it ends before the state
  // may go.
  if (s.opener.joinable()) s.opener.join();
}

// Halts the previous package's thread before dropping its state, because runOpener reaches the
// state through state_. Every counter is reset, so one object can read package after package.
void SealedOutput::open(RestoreOutput& inner, const std::u16string& password,
                        const PackageIdBytes& id, uint16_t pieceCount) {
  haltOpener();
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

// Records the reason; stopResult reports it unless the inner output stopped first.
OutputStep SealedOutput::stop(ExtractResult result) {
  stopResult_ = result;
  return OutputStep::Stop;
}

// When the inner output caused the stop, its own result and error are reported instead.
ExtractResult SealedOutput::stopResult() const {
  return innerStopped_ ? inner_->stopResult() : stopResult_;
}

int SealedOutput::stopError() const { return innerStopped_ ? inner_->stopError() : 0; }

// A rejected name never reached the inner output, so it is reported from here.
const std::u16string& SealedOutput::currentPath() const {
  if (!unsafeName_.empty()) return unsafeName_;
  return inner_->currentPath();
}

void SealedOutput::abandonEntry() {
  // Chunks already handed over were authenticated and decoded at once
  // before the decryption had a thread of its own; the entries they
  // complete are restored as they were then.
  if (state_ && state_->headerFilled == kSealHeaderLength &&
      stopResult_ == ExtractResult::Continue && !innerStopped_) {
    decodeOpened(state_->handed);
  }
  haltOpener();
  // The inner output hears abandonEntry only when it got a beginEntry without the matching
  // endEntry.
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
  // The entry's first bytes start the seal header; write supplies the rest.
  std::memcpy(state_->headerBytes, firstBytes, kFirstBytesLength);
  state_->headerFilled = kFirstBytesLength;
  return OutputStep::Continue;
}

// Runs once all header bytes are in. The carrying entry's size must equal the length the header
// implies, so a cut or extended stream stops here before any key work.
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
  try {
    // Never more slots than chunks: a one-chunk stream gets a single slot.
    const size_t slots = std::clamp<size_t>(kRingBytes / s.header.chunkLength, kMinRingSlots,
                                            kMaxRingSlots);
    s.slots.resize(std::min<size_t>(slots, s.header.chunkCount));
    for (State::Slot& slot : s.slots) {
      slot.cipher.resize(static_cast<size_t>(s.header.chunkLength) + kSealTagLength);
      slot.plain.resize(s.header.chunkLength);
    }
    // The password moves into the thread's copy, and the caller-side copy is wiped on both
    // outcomes.
    s.password = password_;
  } catch (const std::bad_alloc&) {
    wipePassword(password_);
    return stop(ExtractResult::OutOfMemory);
  }
  wipePassword(password_);
  // The additional data uses the header bytes as read, so any change to them fails every chunk.
  sealAdditionalData(s.headerBytes, id_, pieceCount_, s.additional);
  try {
    s.opener = std::thread(&SealedOutput::runOpener, this);
  } catch (const std::system_error&) {
    // No second thread: the keys are derived here and each chunk is opened
    // when it is handed over.
    const ExtractResult opened = openKeys();
    if (opened != ExtractResult::Continue) return stop(opened);
  }
  return OutputStep::Continue;
}

// Compares the check subkey with sodium_memcmp, which tells a wrong password from a damaged stream
// before the stream is opened. A failed derivation is reported as OutOfMemory. The keys are zeroed
// by SealKeys' destructor on every return.
ExtractResult SealedOutput::openKeys() {
  State& s = *state_;
  SealKeys keys;
  const bool derived = deriveSealKeys(s.password, s.header, keys);
  wipePassword(s.password);
  if (!derived) return ExtractResult::OutOfMemory;
  if (sodium_memcmp(keys.check.data(), s.header.check.data(), keys.check.size()) != 0) {
    return ExtractResult::WrongPassword;
  }
  if (crypto_secretstream_xchacha20poly1305_init_pull(&s.stream, s.header.streamHeader.data(),
                                                      keys.streamKey.data()) != 0) {
    return ExtractResult::SealedAltered;
  }
  return ExtractResult::Continue;
}

// The pull state advances with each chunk, so chunks must come in order. Both callers keep that
// order: runOpener loops upward, and handOver opens chunk `handed`.
ExtractResult SealedOutput::openChunk(uint32_t chunk) {
  State& s = *state_;
  State::Slot& slot = s.slots[chunk % s.slots.size()];
  unsigned long long length = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&s.stream, slot.plain.data(), &length, &tag,
                                                 slot.cipher.data(), slot.cipher.size(),
                                                 s.additional, sizeof s.additional) != 0) {
    return ExtractResult::SealedAltered;
  }
  // Only the last chunk carries the final tag: a stream cut after an
  // earlier chunk, or one with chunks appended, fails here.
  const bool last = chunk + 1 == s.header.chunkCount;
  // Every chunk, the last included, decrypts to a full chunkLength; anything shorter counts as
  // altered.
  if (last != (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) ||
      length != slot.plain.size()) {
    return ExtractResult::SealedAltered;
  }
  return ExtractResult::Continue;
}

// Waits until each chunk is handed before opening it, then publishes opened. On stopping it
// returns without recording anything. Otherwise it records the first failure, including a wrong
// password, for decodeOpened.
void SealedOutput::runOpener() {
  State& s = *state_;
  ExtractResult result = openKeys();
  for (uint32_t chunk = 0; result == ExtractResult::Continue && chunk < s.header.chunkCount;
       ++chunk) {
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stopping || chunk < s.handed; });
      if (s.stopping) return;
    }
    result = openChunk(chunk);
    if (result == ExtractResult::Continue) {
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.opened = chunk + 1;
      }
      s.changed.notify_all();
    }
  }
  if (result != ExtractResult::Continue) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.failure = result;
    }
    s.changed.notify_all();
  }
}

// Runs when a slot holds a full ciphertext chunk. With no thread, the chunk is opened and decoded
// at once, and opened jumps to handed.
OutputStep SealedOutput::handOver() {
  State& s = *state_;
  s.cipherFilled = 0;
  if (s.handed >= s.header.chunkCount) return stop(ExtractResult::SealedAltered);
  if (!s.opener.joinable()) {
    const ExtractResult opened = openChunk(s.handed);
    ++s.handed;
    if (opened != ExtractResult::Continue) return stop(opened);
    s.opened = s.handed;
    return decodeOpened(s.handed);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.handed;
  }
  s.changed.notify_all();
  // The next chunk's slot is free once the chunk it held is decoded.
  const uint32_t slots = static_cast<uint32_t>(s.slots.size());
  return decodeOpened(s.handed >= slots ? s.handed - slots + 1 : 0);
}

// Each pass waits until enough is decoded, new chunks are open, the thread has failed, stopping is
// set, or there is no thread. It then decodes every opened chunk outside the lock. With `until` at
// 0 it only drains what is ready. A failure is returned only once opened equals decoded, so chunks
// authenticated before it still reach the output.
OutputStep SealedOutput::decodeOpened(uint32_t until) {
  State& s = *state_;
  for (;;) {
    uint32_t opened = 0;
    ExtractResult failure = ExtractResult::Continue;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.changed.wait(lock, [&] {
        return s.decoded >= until || s.opened > s.decoded ||
               s.failure != ExtractResult::Continue || s.stopping || !s.opener.joinable();
      });
      opened = s.opened;
      failure = s.failure;
    }
    if (opened == s.decoded) {
      // Nothing before the thread's result is left undecoded.
      if (failure != ExtractResult::Continue) return stop(failure);
      return OutputStep::Continue;
    }
    while (s.decoded < opened) {
      const OutputStep step =
          decode(s.slots[s.decoded % s.slots.size()].plain.data(), s.header.chunkLength);
      if (step == OutputStep::Stop) return step;
      {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.decoded;
      }
      s.changed.notify_all();
    }
  }
}

// One call can finish the header and span several chunks. handOver runs each time a slot fills,
// and a partial chunk stays in cipherFilled for the next call.
OutputStep SealedOutput::write(const uint8_t* bytes, size_t size) {
  if (!state_) return stop(ExtractResult::SealedAltered);
  State& s = *state_;
  while (size > 0) {
    if (s.headerFilled < kSealHeaderLength) {
      if (fillBuffer(s.headerBytes, kSealHeaderLength, s.headerFilled, bytes, size)) {
        const OutputStep opened = openStream();
        if (opened != OutputStep::Continue) return opened;
      }
      continue;
    }
    State::Slot& slot = s.slots[s.handed % s.slots.size()];
    if (fillBuffer(slot.cipher.data(), slot.cipher.size(), s.cipherFilled, bytes, size)) {
      const OutputStep handed = handOver();
      if (handed != OutputStep::Continue) return handed;
    }
  }
  return OutputStep::Continue;
}

// Waits until every handed chunk is decoded. It then requires all chunkCount chunks, no
// half-written entry, and as many finished entries as the inner header announced.
OutputStep SealedOutput::endEntry() {
  if (!state_ || state_->headerFilled < kSealHeaderLength) {
    return stop(ExtractResult::SealedAltered);
  }
  const OutputStep drained = decodeOpened(state_->handed);
  if (drained != OutputStep::Continue) return drained;
  if (state_->decoded != state_->header.chunkCount || state_->inEntry ||
      entryCount_ < 0 || state_->entriesDecoded < static_cast<uint32_t>(entryCount_)) {
    return stop(ExtractResult::SealedAltered);
  }
  return OutputStep::Continue;
}

// A cursor resumed across chunk boundaries: the 8-byte inner header, then for each entry a 2-byte
// length, the rest of the record and the remaining contents, then zero padding once entryCount_
// entries are done.
OutputStep SealedOutput::decode(const uint8_t* bytes, size_t size) {
  State& s = *state_;
  while (size > 0) {
    if (s.innerHeaderFilled < kSealInnerHeaderLength) {
      if (fillBuffer(s.innerHeader, kSealInnerHeaderLength, s.innerHeaderFilled, bytes, size)) {
        const uint32_t count = getU32(s.innerHeader);
        // The count is capped at kMaxEntries, and the following four bytes must be zero.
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
      // The length arrives high byte first and may be split between chunks, so it is built one
      // byte per pass.
      s.recordLength = (s.recordLength << 8) | *bytes;
      ++s.recordFilled;
      ++bytes;
      --size;
      if (s.recordFilled == 2) {
        // Too short for the fixed fields, or odd, which would leave half a UTF-16 unit of name.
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
      if (fillBuffer(s.record.data(), s.recordLength, s.recordFilled, bytes, size)) {
        const OutputStep completed = completeRecord();
        if (completed == OutputStep::Stop) return completed;
      }
      continue;
    }
    // Contents go straight to the inner output, never past the entry's end; whatever follows in
    // `bytes` starts the next record.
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
  // Name length in UTF-16 units: a record of kRecordFixedLength + 20 bytes holds a 10-unit name
  // after the 2 length bytes, followed by the fixed fields.
  const size_t nameLength = (s.recordLength - kRecordFixedLength) / 2;
  const uint8_t* const r = s.record.data();
  EntryMeta meta;
  try {
    meta.name = getUtf16le(r + 2, nameLength);
  } catch (const std::bad_alloc&) {
    return stop(ExtractResult::OutOfMemory);
  }
  // The name is checked before the inner output sees it; a rejected one is kept for currentPath.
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
  // The record carries up to kFirstBytesLength bytes of the contents and a folder carries none, so
  // a file of kFirstBytesLength + 100 bytes leaves 100 to follow.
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

// Counts the entry and resets the record cursor even when the inner output stops. entriesDone_
// grows and pending_ clears only when the output accepted the entry.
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
