// What a reader knows of a package's pieces from outside the package (the
// checks png, engine/recovery/checks_format.h): whether each piece is
// intact, and where the stream goes on after one that is not. The
// extractor has a PieceChecker given every byte of every piece as the png
// reader decodes it (on the reader's own thread while read-ahead runs:
// pieceBytes is then called there, and each piece's bytes are all given
// before the extractor asks about that piece), asks at each piece's end
// whether the piece is intact, and restores only the entries that lie
// wholly in intact pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pixcrate {

// Where the stream can be taken up again in a piece: at the first entry
// record that starts in it.
struct ResumePoint {
  bool any = false;       // false: no record starts in the piece
  uint64_t offset = 0;    // in the piece's capacity stream
  int entryIndex = 0;     // the entry whose record starts there
  // Record bytes of the entry before it that lie in the piece ahead of it
  // (the record keystream moves past them; the rest ahead is contents).
  uint32_t recordBytesBefore = 0;
};

class PieceChecker {
 public:
  virtual ~PieceChecker() = default;
  // The bytes of piece `pieceIndex`'s capacity stream from `offset` on, in
  // order, as the png holds them.
  virtual void pieceBytes(int pieceIndex, uint64_t offset, const uint8_t* bytes,
                          size_t length) = 0;
  // Every byte of the piece was given: true when they are the ones
  // recorded.
  virtual bool pieceIntact(int pieceIndex) = 0;
  virtual ResumePoint resumePoint(int pieceIndex) const = 0;
  // Reads the png at `path` whole, apart from the pieces being read: true
  // when it holds piece `pieceIndex` as recorded. For a header that does
  // not agree with what is asked of it (a password that does not match):
  // a damaged piece is not a wrong password.
  virtual bool pngIntact(int pieceIndex, const std::u16string& path) = 0;
};

}  // namespace pixcrate
