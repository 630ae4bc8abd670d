// The reading side of a sealed package: an output that takes the carrying
// entry's contents from the extractor, checks the password, authenticates
// and decrypts the sealed stream chunk by chunk, and hands the entries
// inside to the real output (the file system, a listing, a check). Nothing
// reaches the real output before the chunk that holds it is authenticated,
// so a file's last bytes, and with them its final name, wait for the chunk
// that covers its end.
//
// The key derivation and the decryption run on a thread of their own: the
// caller's thread hands whole chunks of ciphertext over through a small
// ring (a few chunks, about 1 MiB of ciphertext and as much plaintext at
// the default chunk length) and decodes the chunks the thread has
// authenticated, in order, into the real output. So the derivation
// overlaps the reading of the first rows, and the decryption the png work;
// a result the thread finds (a wrong password, an altered chunk) ends the
// package at the next call, after every chunk before it was decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/restore_output.h"
#include "engine/sealed_format.h"

namespace pixcrate {

class SealedOutput : public RestoreOutput {
 public:
  SealedOutput();
  ~SealedOutput() override;
  SealedOutput(const SealedOutput&) = delete;
  SealedOutput& operator=(const SealedOutput&) = delete;

  // Starts a package: entries go to `inner`, `password` opens it, and the
  // id and piece count are the ones every chunk is bound to.
  void open(RestoreOutput& inner, const std::u16string& password, const PackageIdBytes& id,
            uint16_t pieceCount);

  void beginPackage(const std::u16string& folder) override;
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                        size_t firstLength) override;
  OutputStep write(const uint8_t* bytes, size_t size) override;
  OutputStep endEntry() override;
  // Chunks handed over are still decoded (as they would have been had the
  // decryption kept pace), then the unfinished entry is dropped.
  void abandonEntry() override;
  ExtractResult stopResult() const override;
  int stopError() const override;
  const std::u16string& currentPath() const override;

  // Sealed entries the real output completed, and the total once known
  // (-1 before the first chunk is opened).
  int entriesDone() const { return entriesDone_; }
  int entryCount() const { return entryCount_; }
  // The entry being decoded when the package stopped (empty when none).
  const std::u16string& pendingEntry() const { return pending_; }

 private:
  struct State;
  OutputStep stop(ExtractResult result);
  OutputStep openStream();
  // The decrypting thread's side.
  void runOpener();
  ExtractResult openKeys();
  ExtractResult openChunk(uint32_t chunk);
  // The caller's side: hands the filled chunk over; decodes what the thread
  // has authenticated (waiting for it while `until` chunks are not
  // decoded), and ends with the thread's result once nothing before it is
  // left.
  OutputStep handOver();
  OutputStep decodeOpened(uint32_t until);
  void haltOpener();
  OutputStep decode(const uint8_t* bytes, size_t size);
  OutputStep completeRecord();
  OutputStep finishEntry();

  RestoreOutput* inner_ = nullptr;
  std::unique_ptr<State> state_;
  std::u16string password_;
  PackageIdBytes id_{};
  uint16_t pieceCount_ = 0;
  uint64_t outerSize_ = 0;
  ExtractResult stopResult_ = ExtractResult::Continue;
  bool innerStopped_ = false;
  int entriesDone_ = 0;
  int entryCount_ = -1;
  std::u16string pending_;
  std::u16string unsafeName_;
};

}  // namespace pixcrate
