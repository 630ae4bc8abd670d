// The writing side of a sealed package: turns the entry table into the
// sealed stream that the package writer lays as the one carrying entry's
// contents. A thread of its own reads the files, one at a time, and seals
// chunk after chunk into a small ring (a few chunks of plaintext and of
// ciphertext, about 2 MiB at the default chunk length) that read() takes
// them from, so the encryption runs beside the png work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/sealed_format.h"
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
  // The seal header (kSealHeaderLength bytes) after start().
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
  // Fills and seals chunk `chunk` into its slot of the ring (on the sealing
  // thread, or on the caller's when no thread could be started).
  SealReadStatus sealChunk(uint32_t chunk, std::vector<ShortRead>& shortReads);
  void runSealer();
  // Waits until chunk `chunk`'s ciphertext is ready; hands over the short
  // reads noted so far.
  SealReadStatus acquire(uint32_t chunk, std::vector<ShortRead>& shortReads);
  bool fillPlain(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads);

  std::vector<EntryInfo> entries_;
  std::unique_ptr<State> state_;
  uint8_t header_[kSealHeaderLength] = {};
  std::u16string failurePath_;
  int failureError_ = 0;
};

}  // namespace pixcrate
