// Unsealing on top of the extractor: a sealed package's carrying entry
// goes to a SealedOutput (engine/sealed/sealed_reader.h), which opens the
// sealed stream and restores the entries inside into the real output.
#pragma once

#include <string>

#include "engine/package/carried_entries.h"
#include "engine/package/extractor.h"
#include "engine/sealed/sealed_reader.h"

namespace pixcrate {

// An extractor that opens sealed packages too (on by default).
class UnsealingExtractor : public Extractor {
 public:
  UnsealingExtractor(PackageScanner& scanner, Keystreams& keystreams);

  // Off: read as a reader of the original format alone would, which takes
  // a sealed package's marker for its password (for compatibility tests).
  // Applies from the next package on.
  void setSealedReading(bool on) { setCarriedReader(on ? &unsealer_ : nullptr); }
  // Threads that open a sealed package's runs; 0 (the default): one per
  // core but the caller's.
  void setSealWorkers(int workers) { unsealer_.output.setWorkers(workers); }

  // Whether the package stepped now is a sealed one, and after it ended:
  // its entries the output completed, their number (-1 when the sealed
  // stream was never opened) and the one it stopped in (empty when none).
  bool sealedPackage() const { return carriedPackage(); }
  int sealedEntriesDone() const { return unsealer_.entriesDone; }
  int sealedEntryCount() const { return unsealer_.entryCount; }
  const std::u16string& sealedPendingEntry() const { return unsealer_.pending; }

 private:
  struct Unsealer final : CarriedEntriesReader {
    SealedOutput output;
    int entriesDone = 0;
    int entryCount = -1;
    std::u16string pending;

    bool carries(const std::u16string& storedPassword) const override;
    RestoreOutput& open(RestoreOutput& inner, const std::u16string& password,
                        const PackageIdBytes& id, uint16_t pieceCount) override;
    void packageEnded() override;
    void reset() override;
  };
  Unsealer unsealer_;
};

}  // namespace pixcrate
