// PackageWriter: turns a table of files and folders into package pngs.
//
// Calling order: createEntryTable, addEntry once per slot, beginPackage
// (once or more), writeRows until the last piece reports PieceFinished,
// releaseWriter. The stream is produced incrementally: each writeRows call
// lays the next rows of the current piece, and the writer remembers exactly
// where it stopped (entry, offset in its record, offset in its file, piece,
// row). Memory is bounded by one call's rows plus the entry table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/carried_entries.h"
#include "engine/package/content_read_ahead.h"
#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/png/png_write.h"
#include "platform/platform.h"

namespace pixcrate {

struct EntryInfo {
  std::u16string path;  // full path; a folder's path ends with a separator
  uint16_t nameOffset = 0;
  uint16_t nameLength = 0;
  int64_t size = 0;  // 0 for folders and for files that failed to open
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint32_t attributes = 0;
  std::vector<uint8_t> record;  // the EntryRecord in clear; empty when never built
};

enum class WriteResult : int {
  RowsWritten = 0,
  PieceFinished = 1,
  HeaderTooLarge = 2,
  InputOpenFailed = 3,
  OutOfMemory = 4,
  OutputUnavailable = 5,
  PngWriterFailed = 6,  // structures not created, or the library failed mid-piece
  NoRows = 7,
  OutputWriteFailed = 8,  // the piece file refused bytes (for example a full disk)
  OutputExists = 9,       // a finished png would replace a file of the same name
};

// Short English text for a result, for front ends.
const char* writeResultText(WriteResult result);

// Why addEntry left a slot unfilled (Added when it did not).
enum class EntryStatus : int {
  Added = 0,
  NoSuchSlot,      // index or prefix out of range
  NameUnstorable,  // the stored name would be empty or too long
  Unreadable,      // the path cannot be queried (gone, no permission, too long)
  Special,         // a pipe, socket or device: never opened
  BrokenLink,      // a link whose target is missing, or a loop of links
  OpenFailed,      // a file that cannot be opened
  OutOfMemory,
};

// A file whose content did not match the size the table planned: it
// delivered fewer bytes (the missing ones were written as zeros), or it was
// longer when its last planned byte was read (the rest was not stored).
struct ShortRead {
  int entryIndex = 0;
  std::u16string path;
  int64_t expected = 0;
  int64_t delivered = 0;
  int64_t sizeNow = -1;           // the longer size; -1 when the file fell short
  bool duringCollection = false;  // its first bytes, read when the entry was added
};

// The name a piece is written under until the whole package is done.
std::u16string unfinishedPieceName(const std::u16string& pieceName);

// Sees every piece's stream bytes as the writer lays them, before the png
// encodes them: whatever is computed from the pieces (recovery parity,
// content hashes) then needs no reading back of the finished pngs.
class PieceRowObserver {
 public:
  virtual ~PieceRowObserver() = default;
  // The `length` bytes of piece `pieceIndex` (0-based) from `offset` on;
  // calls come in stream order.
  virtual void pieceRows(int pieceIndex, uint64_t offset, const uint8_t* bytes,
                         size_t length) = 0;
  // Entry `entryIndex`'s record begins at `offset` of piece `pieceIndex`'s
  // capacity stream, after `recordBytesBefore` bytes of records laid in
  // that piece since its header; told before the rows that hold that byte.
  virtual void recordStarts(int entryIndex, int pieceIndex, uint64_t offset,
                            uint32_t recordBytesBefore) {
    (void)entryIndex;
    (void)pieceIndex;
    (void)offset;
    (void)recordBytesBefore;
  }
};

class PackageWriter {
 public:
  PackageWriter(Keystreams& keystreams, platform::Clock& clock);
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Stamps the package from the local time and creates `count` empty
  // slots. False when count is not positive or the table cannot be made.
  bool createEntryTable(int count);
  // Fills slot `index` from the file or folder at `path`; its stored name is
  // `path` from unit `prefixLength` on. Anything but Added leaves the slot
  // unfilled (it is dropped when the package begins) and, where the system
  // said why, sets entryError(). A link is followed.
  EntryStatus addEntry(int prefixLength, int index, const std::u16string& path);
  // The system's error behind the last refused entry, 0 when none.
  int entryError() const { return entryError_; }
  // Fixes the package parameters, resets the stream cursor, plans the
  // pieces (planPieces) and builds the header. Slots that were never filled
  // are dropped first. An empty password is the same as none. False when
  // memory fails or the plan is out of range; a piece too small for the
  // header plans no pieces, and writeRows says HeaderTooLarge. May be
  // called again to start over with other dimensions.
  bool beginPackage(int width, int height, int lastWidth, int lastHeight, bool alpha,
                    bool sixteenBit, bool fullEncryption,
                    const std::optional<std::u16string>& password, const std::u16string& folder,
                    const std::u16string& pngName);
  // Stream bytes of the filled slots' records and contents, headers aside.
  // How the pngs are encoded (Standard until set); applies from the next
  // png opened.
  void setPngEncoding(const PngEncoding& encoding) { pngEncoding_ = encoding; }
  // Carries the table's entries inside one entry whose contents `carrier`
  // makes, from the next beginPackage on (null: an ordinary package). The
  // header then stores the carrier's marker instead of a password, and
  // beginPackage's password and full-encryption arguments are ignored. Set
  // it before totalStreamLength() is used for planning; the carrier must
  // outlive its use. Turning it off gives the entries back; releaseWriter
  // releases the carrier and forgets it.
  void setCarrier(EntryCarrier* carrier);
  bool carrying() const { return carrier_ != nullptr; }
  // Shown every piece's bytes from the next row on (null: none); the
  // observer must outlive its use. releaseWriter forgets it.
  void setRowObserver(PieceRowObserver* observer) {
    observers_.clear();
    addRowObserver(observer);
  }
  // One observer more beside those set (null: none).
  void addRowObserver(PieceRowObserver* observer) {
    if (observer) observers_.push_back(observer);
  }
  int64_t totalStreamLength() const;
  // True when the piece being written (or the first) is larger than the
  // header.
  bool canHoldHeader() const;
  // Writes the next `rows` rows of the current piece. After a failure the
  // writer refuses further rows (the same result again) until the next
  // beginPackage: the stream cannot be resumed consistently.
  //
  // Pieces are written under unfinishedPieceName() and get their own names
  // only when the last piece is done, never replacing an existing file
  // (OutputExists), so a package that stops part way leaves no png that
  // looks finished.
  WriteResult writeRows(int rows);
  // The system's error behind the last failed step (0 when none or when the
  // library failed) and the file it concerns.
  int failureError() const { return failureError_; }
  const std::u16string& failurePath() const { return failurePath_; }
  // Removes what an unfinished package wrote: its pieces and, when the
  // writer made it and it is empty, the output folder. True when anything
  // was removed. Finished packages are left alone.
  bool discardUnfinished();
  // Drops the entry table and closes any open file; an unfinished package's
  // files are discarded.
  void releaseWriter();

  // State for callers and tests.
  int entryCount() const { return entryCount_; }
  // The table's entries; for a carried package the carried ones, not the
  // carrying entry.
  const std::vector<EntryInfo>& entries() const;
  const std::u16string& idText() const { return idText_; }
  const PackageIdBytes& idBytes() const { return idBytes_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int lastWidth() const { return lastWidth_; }
  int lastHeight() const { return lastHeight_; }
  bool alpha() const { return alpha_; }
  bool sixteenBit() const { return sixteenBit_; }
  int64_t lastUsedBytes() const { return lastUsedBytes_; }
  int headerLength() const { return headerLength_; }
  int64_t pieceCount() const { return pieceCount_; }
  int pieceIndex() const { return pieceIndex_; }
  int entryIndex() const { return entryIndex_; }
  int rowsWritten() const { return rowsWritten_; }
  const std::u16string& folder() const { return folder_; }
  const std::u16string& pngName() const { return pngName_; }
  // Path of the piece being written (empty between pieces).
  const std::u16string& openPiecePath() const { return openPiecePath_; }
  const std::vector<ShortRead>& shortReads() const { return shortReads_; }
  // Pieces finished so far, by path, in order: their own names once the
  // package is complete, until then the unfinished ones.
  const std::vector<std::u16string>& finishedPieces() const { return finishedPieces_; }
  bool packageComplete() const { return packageComplete_; }

 private:
  WriteResult openPiece();
  void closePiece();
  WriteResult fail(WriteResult result, int error = 0, const std::u16string& path = {});
  WriteResult publishPieces();
  WriteResult failWrite();
  bool buildRecord(EntryInfo& entry);
  // Moves the table into the carrier and puts the carrying entry in its
  // place (once per table), then starts the carried stream.
  bool carryTable();
  bool startCarried();

  // The stream bytes [start, end) of the current piece that one writeRows
  // call lays into `bytes`; `at` is the next one to fill.
  struct Slice {
    uint8_t* bytes;
    int64_t start;
    int64_t end;
    int64_t at;
    uint8_t* here() const { return bytes + (at - start); }
  };
  // Draws the piece's seed, restarts both keystreams from it and encodes
  // the piece's header.
  void startPieceHeader();
  void layHeader(Slice& slice);
  // Records and contents from where the last call stopped.
  WriteResult layEntries(Slice& slice);
  // True once all of the entry's record is laid.
  bool layRecord(Slice& slice, const EntryInfo& entry);
  void layContents(Slice& slice, const EntryInfo& entry);
  WriteResult layCarried(Slice& slice);
  void nextEntry();
  // Small files are read ahead on a thread of their own (ContentReadAhead)
  // when the auto compression may use more than one thread.
  bool readAheadWanted() const;
  void stopReadAhead();
  // Ends the png after its last row; publishes the package after its last
  // piece.
  WriteResult finishPiece();
  void noteShortRead(int index, int64_t expected, int64_t delivered, bool duringCollection);

  Keystreams& keys_;
  platform::Clock& clock_;

  int entryCount_ = 0;
  std::vector<EntryInfo> entries_;
  std::u16string idText_;
  PackageIdBytes idBytes_{};
  int width_ = 0, height_ = 0, lastWidth_ = 0, lastHeight_ = 0;
  int64_t lastUsedBytes_ = 0;
  bool sixteenBit_ = false, alpha_ = false, fullEncryption_ = false;
  std::optional<std::u16string> password_;
  std::u16string folder_;
  std::u16string pngName_;
  platform::File inputFile_;
  platform::File outputFile_;
  uint16_t seed_ = 0;
  int64_t recordOffset_ = 0;
  uint32_t pieceRecordBytes_ = 0;  // record bytes laid in the current piece
  int entryIndex_ = 0;
  int64_t contentOffset_ = 0;
  int pieceIndex_ = 0;
  int rowsWritten_ = 0;
  int64_t pieceCount_ = 0;
  PngWriteSink sink_;
  PngWriterPtr png_;  // after sink_ and outputFile_, so that it is destroyed before them
  PieceHeader header_;
  std::vector<uint8_t> headerBytes_;  // header_ in the clear, for the piece being written
  PngEncoding pngEncoding_;
  int headerLength_ = 0;
  std::vector<uint8_t> buffer_;
  WriteResult failure_ = WriteResult::RowsWritten;
  std::u16string openPiecePath_;
  std::vector<ShortRead> shortReads_;
  std::vector<std::u16string> finishedPieces_;
  bool packageComplete_ = false;
  bool madeFolder_ = false;  // the output folder did not exist before the first piece
  int entryError_ = 0;
  EntryCarrier* carrier_ = nullptr;
  bool carriedTable_ = false;  // entries_ holds the carrying entry, carrier_ the table
  int failureError_ = 0;
  std::u16string failurePath_;
  std::vector<PieceRowObserver*> observers_;
  ContentReadAhead readAhead_;
  ContentReadAhead::File ahead_;  // the current entry's contents, when read ahead
  bool fromAhead_ = false;
};

}  // namespace pixcrate
