// The writing side of a sealed package: turns the entry table into the
// sealed stream that the package writer lays as the one carrying entry's
// contents (PackageSealer in engine/sealed/sealing_writer.h hands it over). Worker threads (one per core but the caller's, at least one)
// take the segments (version 2's runs) in turn: each fills the next
// segment's plaintext from the files, in order and one worker at a time,
// then seals it on its own beside the others, into a ring of a few
// segments per worker that read() takes them from in order. So the
// encryption runs beside the png work on every core there is; the ring
// bounds the memory (about 2 MiB of plaintext and ciphertext per segment
// slot at the default lengths). Version 1, one stream, has one worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/sealed/sealed_format.h"
#include "platform/platform.h"

namespace pixcrate {

struct EntryInfo;
struct ShortRead;

enum class SealReadStatus { Ok, InputOpenFailed, CryptoFailed };

class SealedStreamSource {
 public:
  SealedStreamSource();
  ~SealedStreamSource();
  SealedStreamSource(const SealedStreamSource&) = delete;
  SealedStreamSource& operator=(const SealedStreamSource&) = delete;

  // The entries to seal (their records built, unfilled slots dropped).
  void setEntries(std::vector<EntryInfo> entries);
  const std::vector<EntryInfo>& entries() const { return entries_; }
  // Stops the stream and gives the entries back.
  std::vector<EntryInfo> releaseEntries();
  // Stream bytes of the entries' records and contents, as an ordinary
  // package would lay them.
  int64_t innerEntriesLength() const;
  // Chunks and total length of the sealed stream for the current entries.
  uint32_t chunkCount(const SealParams& params) const;
  // Waits for `keys` (their salt and costs go into the header), starts the
  // sealing thread and the stream from its first byte after the 32 the
  // carrying record holds. False when the key derivation or the library
  // failed or memory runs out.
  bool start(SealKeyTask& keys, const SealParams& params, const PackageIdBytes& id,
             uint16_t pieceCount);
  // The seal header (sealHeaderLength(params.version) bytes) after start().
  const uint8_t* header() const { return header_; }
  // The next `size` bytes of the sealed stream. Files that deliver fewer
  // bytes than planned are padded with zeros and noted in `shortReads`.
  SealReadStatus read(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads);
  // After InputOpenFailed: the file and the system's error.
  const std::u16string& failurePath() const { return failurePath_; }
  int failureError() const { return failureError_; }
  // Stops the sealing thread, closes the open file and wipes the stream
  // state.
  void stop();

 private:
  struct State;
  // Seals the filled segment `segment` in its slot of the ring.
  SealReadStatus sealSegment(uint32_t segment);
  void runWorker();
  // Waits until segment `segment`'s ciphertext is ready (or, with no
  // worker, fills and seals it here); hands over the short reads noted so
  // far.
  SealReadStatus acquire(uint32_t segment, std::vector<ShortRead>& shortReads);
  // The plain bytes of `segment` into its slot, from the inner stream: by
  // one thread at a time, in segment order.
  bool fillSlot(uint32_t segment, std::vector<ShortRead>& shortReads);
  bool fillPlain(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads);

  std::vector<EntryInfo> entries_;
  std::unique_ptr<State> state_;
  uint8_t header_[kSealMaxHeaderLength] = {};
  std::u16string failurePath_;
  int failureError_ = 0;
};

}  // namespace pixcrate
