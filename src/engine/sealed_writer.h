// The writing side of a sealed package: turns the entry table into the
// sealed stream that the package writer lays as the one carrying entry's
// contents. It reads the files itself, one at a time, and keeps one chunk
// of plaintext and one of ciphertext.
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
  // Derives the key (a fresh salt each time) and starts the stream from its
  // first byte after the 32 the carrying record holds. False when the
  // library fails or memory runs out.
  bool start(const std::u16string& password, const SealParams& params, const PackageIdBytes& id,
             uint16_t pieceCount);
  // The seal header (kSealHeaderLength bytes) after start().
  const uint8_t* header() const { return header_; }
  // The next `size` bytes of the sealed stream. Files that deliver fewer
  // bytes than planned are padded with zeros and noted in `shortReads`.
  SealReadStatus read(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads);
  // After InputOpenFailed: the file and the system's error.
  const std::u16string& failurePath() const { return failurePath_; }
  int failureError() const { return failureError_; }
  // Closes the open file and wipes the stream state.
  void stop();

 private:
  struct State;
  bool sealChunk(std::vector<ShortRead>& shortReads);
  bool fillPlain(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads);

  std::vector<EntryInfo> entries_;
  std::unique_ptr<State> state_;
  uint8_t header_[kSealHeaderLength] = {};
  std::u16string failurePath_;
  int failureError_ = 0;
};

}  // namespace pixcrate
