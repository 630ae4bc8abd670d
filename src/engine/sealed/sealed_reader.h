// The reading side of a sealed package: an output that takes the carrying
// entry's contents from the extractor, checks the password, authenticates
// and decrypts the sealed stream chunk by chunk, and hands the entries
// inside to the real output (the file system, a listing, a check). Nothing
// reaches the real output before the chunk that holds it is authenticated,
// so a file's last bytes, and with them its final name, wait for the chunk
// that covers its end.
//
// The key derivation and the decryption run on worker threads (one per
// core but the caller's for version 2's runs, at least one; one for version
// 1's single stream): the
// caller's thread hands whole segments of ciphertext (runs) over through a
// ring of a few per worker (about 2 MiB of ciphertext and plaintext each at
// the default lengths, 64 MiB at most) and decodes the segments the workers
// have authenticated, in order, into the real output. So the derivation
// overlaps the reading of the first rows, and the decryption the png work
// on every core there is; a result a worker finds (a wrong password, an altered
// chunk) ends the package at the next call, after every authenticated
// chunk before it was decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/restore_output.h"
#include "engine/sealed/sealed_format.h"

namespace pixcrate {

class SealedOutput : public RestoreOutput {
 public:
  SealedOutput();
  ~SealedOutput() override;
  SealedOutput(const SealedOutput&) = delete;
  SealedOutput& operator=(const SealedOutput&) = delete;

  // Threads that open runs (version 2); 0: one per core but the caller's.
  void setWorkers(int workers) { workers_ = workers; }

  // Starts a package: entries go to `inner`, `password` opens it, and the
  // id and piece count are the ones every chunk is bound to.
  void open(RestoreOutput& inner, const std::u16string& password, const PackageIdBytes& id,
            uint16_t pieceCount);

  void beginPackage(const std::u16string& folder) override;
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t* firstBytes,
                        size_t firstLength) override;
  OutputStep write(const uint8_t* bytes, size_t size) override;
  OutputStep endEntry() override;
  // Segments handed over, and the whole chunks of one cut short, are still
  // decoded (as they would have been had the decryption kept pace), then
  // the unfinished entry is dropped.
  void abandonEntry() override;
  // Holding is the real output's.
  void holdEntries(bool on) override {
    if (inner_) inner_->holdEntries(on);
  }
  void commitHeld() override {
    if (inner_) inner_->commitHeld();
  }
  std::vector<std::u16string> discardHeld(bool keepAside) override {
    return inner_ ? inner_->discardHeld(keepAside) : std::vector<std::u16string>{};
  }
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
  // The workers' side.
  void runWorker();
  ExtractResult openKeys();
  // Authenticates and decrypts the first `chunks` chunks of `segment`;
  // `opened` says how many passed.
  ExtractResult openSegment(uint32_t segment, uint32_t chunks, uint32_t& opened);
  // The caller's side: hands the filled segment (its first `chunks`
  // chunks) over; decodes what the workers have authenticated, in order
  // (waiting for it while fewer than `until` segments are decoded), and
  // ends with a worker's result once nothing before it is left.
  OutputStep handOver(uint32_t chunks);
  OutputStep decodeOpened(uint32_t until);
  void haltWorkers();
  OutputStep decode(const uint8_t* bytes, size_t size);
  OutputStep completeRecord();
  OutputStep finishEntry();

  RestoreOutput* inner_ = nullptr;
  int workers_ = 0;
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
