/*
 * Routes a sealed package's carrying entry through a SealedOutput, and keeps that output's
 * progress counts once the package has ended.
 */
#include "engine/sealed/unsealing_extractor.h"

#include "engine/sealed/sealed_format.h"

namespace pixcrate {

UnsealingExtractor::UnsealingExtractor(PackageScanner& scanner, Keystreams& keystreams)
    : Extractor(scanner, keystreams) {
  // Sealed reading is on from construction.
  setSealedReading(true);
}

bool UnsealingExtractor::Unsealer::carries(const std::u16string& storedPassword) const {
  return isSealedPasswordMarker(storedPassword);
}

RestoreOutput& UnsealingExtractor::Unsealer::open(RestoreOutput& inner,
                                                  const std::u16string& password,
                                                  const PackageIdBytes& id, uint16_t pieceCount) {
  output.open(inner, password, id, pieceCount);
  return output;
}

void UnsealingExtractor::Unsealer::packageEnded() {
  // Copied when the package ends, so they can still be read after it.
  entriesDone = output.entriesDone();
  entryCount = output.entryCount();
  pending = output.pendingEntry();
}

void UnsealingExtractor::Unsealer::reset() {
  // Back to the values that mean no sealed stream was opened.
  entriesDone = 0;
  entryCount = -1;
  pending.clear();
}

}  // namespace pixcrate
