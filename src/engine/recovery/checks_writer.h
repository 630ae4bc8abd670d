// Writing a package's checks png: PackageChecksBuilder watches the package
// writer lay every piece (a PieceRowObserver) and keeps each piece's hash
// and where its first record starts; writeChecksPng writes the png from
// them once the package is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "engine/png/png_write.h"
#include "engine/recovery/checks_format.h"

namespace pixcrate {

class PackageChecksBuilder final : public PieceRowObserver {
 public:
  void pieceRows(int pieceIndex, uint64_t offset, const uint8_t* bytes, size_t length) override;
  void recordStarts(int entryIndex, int pieceIndex, uint64_t offset,
                    uint32_t recordBytesBefore) override;

  // True when every piece up to `pieceCount` was seen whole and in order.
  bool complete(int pieceCount) const;
  const std::vector<PieceCheck>& pieces() const { return pieces_; }
  void clear();

 private:
  std::vector<PieceCheck> pieces_;
  std::vector<uint64_t> seen_;  // stream bytes of each piece hashed so far
  bool broken_ = false;        // rows came out of order
};

enum class ChecksWriteResult { Written, Unusable, Exists, Failed };

// Writes the checks png of `header` (as `path`.part, then renamed to `path`,
// which it never replaces). `error` is the system's error of a failure.
ChecksWriteResult writeChecksPng(const std::u16string& path, const ChecksHeader& header,
                                 const std::vector<PieceCheck>& pieces,
                                 const PngEncoding& encoding, int& error);

}  // namespace pixcrate
