// Sealing on top of the package writer: PackageSealer takes the writer's
// table of entries and gives back the sealed stream, which the writer lays
// as the contents of the one carrying entry (engine/package/carried_entries.h);
// SealingWriter is a package writer with a sealer of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/carried_entries.h"
#include "engine/package/package_writer.h"
#include "engine/sealed/sealed_format.h"

namespace pixcrate {

class SealedStreamSource;

class PackageSealer final : public EntryCarrier {
 public:
  PackageSealer();
  ~PackageSealer() override;
  PackageSealer(const PackageSealer&) = delete;
  PackageSealer& operator=(const PackageSealer&) = delete;

  // Seals with `password` (nullopt: no sealing). The key derivation starts
  // at once on a thread of its own, so set it as early as the password is
  // known; setting the same seal again keeps it going.
  void setSeal(const std::optional<std::u16string>& password, const SealParams& params);
  bool sealing() const { return password_.has_value(); }

  void takeEntries(std::vector<EntryInfo>& entries) override;
  std::vector<EntryInfo> giveBackEntries() override;
  const std::vector<EntryInfo>& entries() const override;
  int64_t innerLength() const override;
  std::u16string carryingName() const override;
  uint32_t carryingAttributes() const override;
  int64_t carryingSize(int64_t innerLength) const override;
  bool canCarry() const override;
  std::u16string storedPassword() const override;
  bool start(const PackageIdBytes& id, uint16_t pieceCount, uint8_t* firstBytes) override;
  CarriedReadStatus read(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads) override;
  const std::u16string& failurePath() const override;
  int failureError() const override;
  bool incompressible() const override { return true; }  // ciphertext
  bool busiesACore() const override { return true; }     // the sealing workers
  void stop() override;
  void release() override;

 private:
  std::optional<std::u16string> password_;
  SealParams params_;
  std::unique_ptr<SealKeyTask> keys_;
  std::unique_ptr<SealedStreamSource> source_;
};

// A package writer that seals when asked to.
class SealingWriter : public PackageWriter {
 public:
  SealingWriter(Keystreams& keystreams, platform::Clock& clock)
      : PackageWriter(keystreams, clock) {}
  // The sealer goes before the writer's own members: release first.
  ~SealingWriter() { releaseWriter(); }

  // Seals the package with `password` from the next beginPackage on
  // (nullopt: an ordinary package). The table's entries then travel
  // encrypted inside one carrying entry, and the header stores the sealed
  // marker instead of a password (engine/sealed/sealed_format.h);
  // beginPackage's password and full-encryption arguments are ignored. Set
  // it before totalStreamLength() is used for planning, and as early as the
  // password is known (before the entries are added): the key derivation
  // starts at once; setting the same seal again keeps it going, and
  // beginPackage waits for it.
  void setSeal(const std::optional<std::u16string>& password,
               const SealParams& params = SealParams{});
  bool sealing() const { return sealer_.sealing(); }

 private:
  PackageSealer sealer_;
};

}  // namespace pixcrate
