/*
 * Gathers per-piece checks while a package is written and stores them as a checks png.
 * PackageChecksBuilder hashes each piece's rows, which pieceRows must receive in piece order and
 * at offsets that continue with no gap. recordStarts keeps the first record start in each piece.
 * Any input out of order marks the builder broken, and complete tells whether the checks cover
 * exactly pieceCount pieces. writeChecksPng writes the encoded stream, padded with zeros to whole
 * rows, to a .part file and moves it to the path, giving Exists instead of replacing a file
 * already there.
 */
#include "engine/recovery/checks_writer.h"

#include <algorithm>
#include <new>

#include "engine/recovery/recovery_format.h"
#include "platform/platform.h"

namespace pixcrate {

void PackageChecksBuilder::clear() {
  pieces_.clear();
  seen_.clear();
  broken_ = false;
}

void PackageChecksBuilder::pieceRows(int pieceIndex, uint64_t offset, const uint8_t* bytes,
                                     size_t length) {
  // Piece 0 at offset 0 means writing began again, so earlier state is dropped.
  if (pieceIndex == 0 && offset == 0) clear();  // the writer started (over)
  if (broken_) return;
  const size_t piece = static_cast<size_t>(pieceIndex);
  // A piece may only be the current one or the next; skipping one breaks the builder.
  if (pieceIndex < 0 || piece > seen_.size()) {
    broken_ = true;
    return;
  }
  try {
    if (piece == seen_.size()) {
      seen_.push_back(0);
      // pieces_ may already be longer when recordStarts saw the piece first, so it only grows.
      pieces_.resize(std::max(pieces_.size(), piece + 1));
    }
  } catch (const std::bad_alloc&) {
    broken_ = true;
    return;
  }
  // Bytes must continue exactly where this piece's last call ended.
  if (offset != seen_[piece]) {
    broken_ = true;
    return;
  }
  pieces_[piece].hash = recoveryHash(pieces_[piece].hash, bytes, length);
  seen_[piece] += length;
}

void PackageChecksBuilder::recordStarts(int entryIndex, int pieceIndex, uint64_t offset,
                                        uint32_t recordBytesBefore) {
  if (broken_ || pieceIndex < 0) return;
  const size_t piece = static_cast<size_t>(pieceIndex);
  try {
    // A record can be reported for a piece before any of its rows, so this grows pieces_ too.
    if (piece >= pieces_.size()) pieces_.resize(piece + 1);
  } catch (const std::bad_alloc&) {
    broken_ = true;
    return;
  }
  PieceCheck& check = pieces_[piece];
  // Only the first record in each piece is kept; an offset at or above kNoRecordStarts cannot be
  // stored and is ignored.
  if (check.firstRecord == kNoRecordStarts && offset < kNoRecordStarts) {
    check.firstRecord = static_cast<uint32_t>(offset);
    check.firstEntry = static_cast<uint16_t>(entryIndex);
    check.recordBytesBefore = static_cast<uint16_t>(recordBytesBefore);
  }
}

bool PackageChecksBuilder::complete(int pieceCount) const {
  // pieces_ longer than seen_ means recordStarts named a piece whose rows never came, which fails.
  return !broken_ && pieceCount >= 1 && seen_.size() == static_cast<size_t>(pieceCount) &&
         pieces_.size() == seen_.size();
}

ChecksWriteResult writeChecksPng(const std::u16string& path, const ChecksHeader& header,
                                 const std::vector<PieceCheck>& pieces,
                                 const PngEncoding& encoding, int& error) {
  error = 0;
  const uint32_t height = checksPngHeight(header);
  // Unusable for a header that gives no png height or a piece list of the wrong length.
  if (height == 0 || pieces.size() != header.pieceCount) return ChecksWriteResult::Unusable;
  const uint64_t rowBytes = recoveryPieceCapacity(header.width, 1, header.bitDepth, header.alpha);
  std::vector<uint8_t> rows;
  try {
    rows = encodeChecksStream(header, pieces);
    // Pads the stream to whole rows with zeros, which readChecksPng requires.
    rows.resize(static_cast<size_t>(rowBytes) * height, 0);
  } catch (const std::bad_alloc&) {
    return ChecksWriteResult::Failed;
  }
  // Anything already at path is left alone and reported as Exists.
  if (platform::queryPath(path).kind != platform::PathKind::Unreadable) {
    return ChecksWriteResult::Exists;
  }
  const std::u16string part = path + u".part";
  bool written = false;
  {
    platform::File file = platform::File::createAlways(part);
    if (!file) {
      error = platform::lastError();
      return ChecksWriteResult::Failed;
    }
    PngWriteSink sink{&file, false};
    PngWriterPtr png(pngCreateWriter(&sink, encoding));
    written = png && pngWriteHeader(png.get(), header.width, height, header.bitDepth, header.alpha) &&
              pngWriteRows(png.get(), rows.data(), height, static_cast<size_t>(rowBytes)) &&
              pngWriteEnd(png.get());
    // error holds a system error only when the file write failed; library errors leave it 0.
    if (!written && sink.writeFailed) error = sink.error;
  }
  // When the move fails, the .part file is removed, and a file now at path is reported as Exists
  // rather than Failed.
  if (written && !platform::moveFile(part, path, false)) {
    error = platform::lastError();
    written = false;
    platform::removeFile(part);
    return platform::queryPath(path).kind != platform::PathKind::Unreadable
               ? ChecksWriteResult::Exists
               : ChecksWriteResult::Failed;
  }
  // A failed write leaves no .part file behind.
  if (!written) {
    platform::removeFile(part);
    return ChecksWriteResult::Failed;
  }
  return ChecksWriteResult::Written;
}

}  // namespace pixcrate
