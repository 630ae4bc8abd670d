/*
 * Reads a checks png and judges pieces against it. readChecksPng decodes rows only until the
 * 64-byte header can be parsed. It refuses the png unless its width, depth, alpha and height match
 * what that header implies, then reads the rest, requires zero padding after the stream and parses
 * the piece checks. ChecksVerifier is fed each piece's capacity bytes in order through pieceBytes,
 * and pieceIntact compares their count and hash, then resets. pngIntact rehashes a whole piece png
 * from disk, and resumePoint gives where the first record in a piece starts.
 */
#include "engine/recovery/checks_reader.h"

#include <algorithm>
#include <new>

#include "engine/png/png_read.h"
#include "engine/recovery/recovery_format.h"
#include "platform/platform.h"

namespace pixcrate {

ChecksPngStatus readChecksPng(const std::u16string& path, ChecksHeader& header,
                              std::vector<PieceCheck>& pieces) {
  platform::File file = platform::File::openRead(path);
  if (!file) return ChecksPngStatus::NotChecks;
  uint8_t signature[8];
  if (file.read(signature, sizeof signature) != sizeof signature || !pngIsSignature(signature)) {
    return ChecksPngStatus::NotChecks;
  }
  // Read in any form a piece may take (engine/png/png_read.h): its rows are
  // 8 or 16-bit RGB or RGBA.
  PngReaderPtr png(pngCreateReader(&file, 8));
  PngImageHeader ihdr;
  if (!png || !pngReadHeader(png.get(), ihdr)) return ChecksPngStatus::NotChecks;
  if (ihdr.tooLarge || ihdr.rowBytes == 0) return ChecksPngStatus::NotChecks;
  // The fixed header first: rows enough for 64 bytes.
  const size_t rowBytes = ihdr.rowBytes;
  // Rows covering the 64 header bytes: with 24-byte rows, (64 + 23) / 24 = 3 rows.
  const uint32_t headRows = static_cast<uint32_t>((kChecksFixedLength + rowBytes - 1) / rowBytes);
  // A png shorter than that cannot hold a header.
  if (headRows > ihdr.height) return ChecksPngStatus::NotChecks;
  std::vector<uint8_t> stream;
  try {
    stream.resize(static_cast<size_t>(headRows) * rowBytes);
  } catch (const std::bad_alloc&) {
    return ChecksPngStatus::NotChecks;
  }
  if (!pngReadRows(png.get(), stream.data(), headRows, rowBytes)) return ChecksPngStatus::NotChecks;
  ChecksHeader h;
  if (!parseChecksHeader(stream.data(), h)) return ChecksPngStatus::NotChecks;
  // A checks png is of its package's kind and as tall as its layout says.
  if (ihdr.width != h.width || ihdr.rowBitDepth != h.bitDepth || ihdr.rowAlpha != h.alpha ||
      ihdr.height != checksPngHeight(h)) {
    return ChecksPngStatus::NotChecks;
  }
  // Once the header has passed, later failures report Damaged and leave header filled.
  header = h;
  try {
    // Grows the buffer in place, keeping the header rows already read at its start.
    stream.resize(static_cast<size_t>(ihdr.height) * rowBytes);
  } catch (const std::bad_alloc&) {
    return ChecksPngStatus::Damaged;
  }
  // Reads the rows after the header rows and requires the png to reach its end without error.
  if (!pngReadRows(png.get(), stream.data() + static_cast<size_t>(headRows) * rowBytes,
                   ihdr.height - headRows, rowBytes) ||
      !pngReadEnd(png.get())) {
    return ChecksPngStatus::Damaged;
  }
  // Every byte past the stream, to the end of the last row, must be zero as encodeChecksStream
  // left it.
  const size_t used = static_cast<size_t>(checksStreamLength(h));
  for (size_t k = used; k < stream.size(); ++k) {
    if (stream[k] != 0) return ChecksPngStatus::Damaged;
  }
  std::vector<PieceCheck> parsed;
  // Passes only the stream's bytes after the header, so the row padding is not counted in length.
  if (!parsePieceChecks(h, stream.data() + kChecksFixedLength, used - kChecksFixedLength, parsed)) {
    return ChecksPngStatus::Damaged;
  }
  pieces = std::move(parsed);
  return ChecksPngStatus::Intact;
}

bool pieceStreamHash(const std::u16string& path, uint64_t& hash) {
  platform::File file = platform::File::openRead(path);
  if (!file) return false;
  PngReaderPtr png(pngCreateReader(&file, 0));
  PngImageHeader ihdr;
  if (!png || !pngReadHeader(png.get(), ihdr) || ihdr.rowBytes == 0) return false;
  // A step of rows of at most about 1 MiB.
  const uint32_t step =
      static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 20) / ihdr.rowBytes));
  pngStartReadAhead(png.get());
  uint64_t h = 0;
  // Hashes rows in steps; with 3000-byte rows a step is 1048576 / 3000 = 349 rows, and the last
  // step takes only what is left.
  for (uint32_t done = 0; done < ihdr.height;) {
    const size_t want = std::min<uint32_t>(step, ihdr.height - done);
    uint8_t* rows = nullptr;
    size_t given = 0;
    // given may be fewer than want; done advances by the rows actually given.
    if (!pngBorrowRows(png.get(), want, ihdr.rowBytes, rows, given)) return false;
    h = recoveryHash(h, rows, given * ihdr.rowBytes);
    done += static_cast<uint32_t>(given);
  }
  // Requiring the end means a png damaged after its last row still fails.
  if (!pngReadEnd(png.get())) return false;
  hash = h;
  return true;
}

ChecksVerifier::ChecksVerifier(const ChecksHeader& header, std::vector<PieceCheck> pieces)
    : header_(header), pieces_(std::move(pieces)) {}

// A new piece index restarts the running hash. Bytes must arrive at offsets that continue with no
// gap; otherwise inOrder_ drops and the piece cannot pass.
void ChecksVerifier::pieceBytes(int pieceIndex, uint64_t offset, const uint8_t* bytes,
                                size_t length) {
  if (pieceIndex != piece_) {
    piece_ = pieceIndex;
    hash_ = 0;
    seen_ = 0;
    inOrder_ = true;
  }
  if (offset != seen_) inOrder_ = false;
  hash_ = recoveryHash(hash_, bytes, length);
  seen_ += length;
}

// Intact only when the piece just hashed is this one, its bytes came in order, their count equals
// the piece's capacity and the hash matches the recorded one.
bool ChecksVerifier::pieceIntact(int pieceIndex) {
  if (pieceIndex < 0 || static_cast<size_t>(pieceIndex) >= pieces_.size()) return false;
  // pieceIndex is 0-based here, so the last piece is pieceCount - 1.
  const bool last = pieceIndex + 1 == header_.pieceCount;
  const uint64_t capacity =
      recoveryPieceCapacity(last ? header_.lastWidth : header_.width,
                            last ? header_.lastHeight : header_.height, header_.bitDepth,
                            header_.alpha);
  const bool intact = pieceIndex == piece_ && inOrder_ && seen_ == capacity &&
                      hash_ == pieces_[static_cast<size_t>(pieceIndex)].hash;
  // Reset, so a second call without new bytes returns false.
  piece_ = -1;
  return intact;
}

bool ChecksVerifier::pngIntact(int pieceIndex, const std::u16string& path) {
  if (pieceIndex < 0 || static_cast<size_t>(pieceIndex) >= pieces_.size()) return false;
  uint64_t hash = 0;
  // Reads the png from disk rather than using bytes passed through pieceBytes.
  return pieceStreamHash(path, hash) && hash == pieces_[static_cast<size_t>(pieceIndex)].hash;
}

ResumePoint ChecksVerifier::resumePoint(int pieceIndex) const {
  ResumePoint at;
  if (pieceIndex < 0 || static_cast<size_t>(pieceIndex) >= pieces_.size()) return at;
  const PieceCheck& check = pieces_[static_cast<size_t>(pieceIndex)];
  // A piece holding only the inside of one entry yields a ResumePoint whose any stays false.
  if (check.firstRecord == kNoRecordStarts) return at;
  at.any = true;
  at.offset = check.firstRecord;
  at.entryIndex = check.firstEntry;
  at.recordBytesBefore = check.recordBytesBefore;
  return at;
}

}  // namespace pixcrate
