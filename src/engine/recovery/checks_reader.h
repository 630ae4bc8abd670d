// Reading a package's checks png and checking its pieces against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/piece_checks.h"
#include "engine/recovery/checks_format.h"

namespace pixcrate {

enum class ChecksPngStatus {
  NotChecks,  // not a checks png (or one of a later version)
  Damaged,    // its header is one, but its piece checks are damaged or cut short
  Intact,
};

// Reads the png at `path` whole. NotChecks leaves the outputs alone;
// Damaged fills `header` only.
ChecksPngStatus readChecksPng(const std::u16string& path, ChecksHeader& header,
                              std::vector<PieceCheck>& pieces);

// The hash of a piece png's capacity stream (its rows, as a checks png
// records it), read to its IEND; false when the png cannot be read whole.
bool pieceStreamHash(const std::u16string& path, uint64_t& hash);

// Checks each piece's stream against the recorded hashes (a PieceChecker
// for the extractor).
class ChecksVerifier final : public PieceChecker {
 public:
  ChecksVerifier(const ChecksHeader& header, std::vector<PieceCheck> pieces);

  void pieceBytes(int pieceIndex, uint64_t offset, const uint8_t* bytes, size_t length) override;
  bool pieceIntact(int pieceIndex) override;
  ResumePoint resumePoint(int pieceIndex) const override;
  bool pngIntact(int pieceIndex, const std::u16string& path) override;

 private:
  ChecksHeader header_;
  std::vector<PieceCheck> pieces_;
  int piece_ = -1;  // the piece being hashed
  uint64_t hash_ = 0;
  uint64_t seen_ = 0;
  bool inOrder_ = true;
};

}  // namespace pixcrate
