/*
 * Packs a set of files and folders into one or more png pieces. createEntryTable and addEntry fill
 * a table of entry records, beginPackage fixes the image shape, plans the pieces and lays out the
 * header, and repeated writeRows calls then fill each piece's rows with the header, the records
 * and the file contents. Position in the stream (entry, record offset, content offset, piece, row)
 * lives in members, so a record or a file's contents can span calls and pieces. Pieces are written
 * under an unfinished name and get their final names only when the last one ends. The first
 * failure sticks until the next beginPackage, and discardUnfinished removes whatever a failed or
 * abandoned attempt left.
 */
#include "engine/package_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pixcrate {

namespace {

// Stored names always separate folders with a backslash, whatever system
// wrote them.
char16_t storedUnit(char16_t c) { return c == u'/' ? u'\\' : c; }

}  // namespace

// Message text for each result; a value outside the enum falls through to "unknown result".
const char* writeResultText(WriteResult result) {
  switch (result) {
    case WriteResult::RowsWritten: return "rows written";
    case WriteResult::PieceFinished: return "piece finished";
    case WriteResult::HeaderTooLarge: return "the png is too small to hold the package header";
    case WriteResult::InputOpenFailed: return "a file to be packed cannot be opened";
    case WriteResult::OutOfMemory: return "out of memory";
    case WriteResult::OutputUnavailable: return "the png file cannot be created";
    case WriteResult::PngWriterFailed: return "the png library failed";
    case WriteResult::NoRows: return "no rows requested";
    case WriteResult::OutputWriteFailed: return "writing the png file failed";
    case WriteResult::OutputExists: return "a file of that name exists already";
  }
  return "unknown result";
}

// Creates each missing folder along the path, one prefix per separator: "a\b\c" creates "a\" and
// then "a\b\", but never "c", because only prefixes ending at a separator are tried.
void makeDirectories(const std::u16string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (!platform::isSeparator(path[i])) continue;
    const std::u16string prefix = path.substr(0, i + 1);
    if (platform::getAttributes(prefix) == platform::kInvalidAttributes) {
      platform::createDirectory(prefix);  // a failure shows when the file is created
    }
  }
}

// publishPieces turns a piece back into its final name by cutting off as many units as this suffix
// adds, so the two must stay in step.
std::u16string unfinishedPieceName(const std::u16string& pieceName) {
  return pieceName + u".part";
}

// Removes the output of an unfinished attempt before the writer goes.
PackageWriter::~PackageWriter() { releaseWriter(); }

// A new table also gets a new package id from the clock. A count of zero or less, or a failed
// allocation, leaves the table empty with entryCount_ at 0 and returns false.
bool PackageWriter::createEntryTable(int count) {
  const platform::LocalTime now = clock_.localTime();
  idBytes_ = stampPackageId(now);
  idText_ = formatLocalTimeId(now);
  entries_.clear();
  entries_.shrink_to_fit();
  shortReads_.clear();
  entryCount_ = count > 0 ? count : 0;
  if (count <= 0) return false;
  try {
    entries_.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    entryCount_ = 0;
    return false;
  }
  return true;
}

// Layout: the 16-bit total length, then the name as little-endian UTF-16 with every "/" stored as
// "\", then the fixed fields. Everything else, including the first-bytes area, starts as zero. On
// a failed allocation the record stays empty, so beginPackage drops the slot.
bool PackageWriter::buildRecord(EntryInfo& e) {
  e.record.clear();
  const size_t length = kRecordFixedLength + 2u * e.nameLength;
  try {
    e.record.assign(length, 0);
  } catch (const std::bad_alloc&) {
    e.nameOffset = 0;
    e.nameLength = 0;
    return false;
  }
  uint8_t* r = e.record.data();
  putU16(r, static_cast<uint16_t>(length));
  for (size_t k = 0; k < e.nameLength; ++k) {
    const char16_t unit = storedUnit(e.path[e.nameOffset + k]);
    r[2 + 2 * k] = static_cast<uint8_t>(unit & 0xFF);
    r[3 + 2 * k] = static_cast<uint8_t>(unit >> 8);
  }
  uint8_t* fields = r + 2 + 2 * e.nameLength;
  putU64(fields + kRecordSizeOffset, static_cast<uint64_t>(e.size));
  putU64(fields + kRecordCreationOffset, e.creationTime);
  putU64(fields + kRecordAccessOffset, e.lastAccessTime);
  putU64(fields + kRecordWriteOffset, e.lastWriteTime);
  putU32(fields + kRecordAttributesOffset, e.attributes);
  return true;
}

// The first prefixLength units of the path are left out of the stored name. The slot is reset
// first, so any failure leaves it with an empty record, and beginPackage drops it.
EntryStatus PackageWriter::addEntry(int prefixLength, int index, const std::u16string& path) {
  entryError_ = 0;
  if (index < 0 || index >= entryCount_ || static_cast<size_t>(index) >= entries_.size()) {
    return EntryStatus::NoSuchSlot;
  }
  if (prefixLength < 0 || static_cast<size_t>(prefixLength) > path.size()) {
    return EntryStatus::NoSuchSlot;
  }
  EntryInfo& e = entries_[static_cast<size_t>(index)];
  e = EntryInfo{};
  const platform::PathInfo info = platform::queryPath(path);
  switch (info.kind) {
    case platform::PathKind::Unreadable: entryError_ = info.error; return EntryStatus::Unreadable;
    case platform::PathKind::BrokenLink: entryError_ = info.error; return EntryStatus::BrokenLink;
    case platform::PathKind::Special: return EntryStatus::Special;
    case platform::PathKind::File:
    case platform::PathKind::Folder: break;
  }
  const bool isFolder = info.kind == platform::PathKind::Folder;
  // A name too long for a 16-bit record length cannot be stored; the slot
  // stays unfilled and is dropped when the package begins.
  const size_t nameLength = path.size() - static_cast<size_t>(prefixLength) + (isFolder ? 1 : 0);
  // The prefix length must also fit the 16-bit nameOffset.
  if (nameLength == 0 || nameLength > kMaxNameLength ||
      static_cast<size_t>(prefixLength) > 0xFFFF) {
    return EntryStatus::NameUnstorable;
  }

  platform::FileTimes times;
  // A folder has size 0. Its times stay zero when they cannot be read.
  if (isFolder) {
    e.attributes = info.attributes;
    e.nameOffset = static_cast<uint16_t>(prefixLength);
    e.nameLength = static_cast<uint16_t>(nameLength);
    e.path = path;
    e.path.push_back(platform::kNativeSeparator);
    if (platform::getTimes(path, times)) {
      e.creationTime = times.creation;
      e.lastAccessTime = times.lastAccess;
      e.lastWriteTime = times.lastWrite;
    }
    return buildRecord(e) ? EntryStatus::Added : EntryStatus::OutOfMemory;
  }

  // The file is opened here both to read its size and times and to copy its first bytes into the
  // record. writeRows opens it again for the rest.
  platform::File file = platform::File::openRead(path);
  if (!file) {
    entryError_ = platform::lastError();
    return EntryStatus::OpenFailed;
  }
  e.attributes = info.attributes;
  e.nameOffset = static_cast<uint16_t>(prefixLength);
  e.nameLength = static_cast<uint16_t>(nameLength);
  e.path = path;
  uint64_t size = 0;
  file.size(size);
  e.size = static_cast<int64_t>(size);
  if (file.getTimes(times)) {
    e.creationTime = times.creation;
    e.lastAccessTime = times.lastAccess;
    e.lastWriteTime = times.lastWrite;
  }
  if (!buildRecord(e)) return EntryStatus::OutOfMemory;
  // Up to kFirstBytesLength bytes go into the record's first-bytes area. A short read leaves the
  // rest zero and is noted as seen during collection.
  if (e.size != 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(e.size, kFirstBytesLength));
    uint8_t* firstBytes = e.record.data() + 2 + 2 * e.nameLength + kRecordFirstBytesOffset;
    const size_t got = file.read(firstBytes, want);
    if (got < want) noteShortRead(index, e.size, static_cast<int64_t>(got), true);
  }
  return EntryStatus::Added;
}

// Prepares one attempt. The header gets its magic, flags, id, counts and password now; the seed
// and piece number are filled per piece by writeRows.
bool PackageWriter::beginPackage(int width, int height, int lastWidth, int lastHeight,
                                 bool alpha, bool sixteenBit, bool fullEncryption,
                                 const std::optional<std::u16string>& password,
                                 const std::u16string& folder, const std::u16string& pngName) {
  // A new attempt starts from nothing: whatever an earlier unfinished one
  // wrote goes first.
  discardUnfinished();
  // Slots that never got a record cannot be written: drop them so that the
  // header's entry count matches what the stream holds.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const EntryInfo& e) { return e.record.empty(); }),
                 entries_.end());
  // The header's entry count and the stream both come from this filtered table.
  entryCount_ = static_cast<int>(entries_.size());

  width_ = width;
  height_ = height;
  lastWidth_ = lastWidth;
  lastHeight_ = lastHeight;
  alpha_ = alpha;
  sixteenBit_ = sixteenBit;
  fullEncryption_ = fullEncryption;
  password_ = password;
  folder_ = platform::withTrailingSeparator(folder);
  pngName_ = pngName;

  closePiece();
  inputFile_.close();
  failure_ = WriteResult::RowsWritten;
  failureError_ = 0;
  failurePath_.clear();
  packageComplete_ = false;
  madeFolder_ = false;
  // Short reads of an earlier attempt at writing go; those seen while the
  // entries were added stay for the caller to report.
  shortReads_.erase(std::remove_if(shortReads_.begin(), shortReads_.end(),
                                   [](const ShortRead& s) { return !s.duringCollection; }),
                    shortReads_.end());
  finishedPieces_.clear();

  // Seeded from the tick count. Each piece later draws its own seed from this keystream, so seed_
  // here is replaced when the first piece starts.
  keys_.RecordKeystream.Seed(clock_.tickCount());
  seed_ = static_cast<uint16_t>(keys_.RecordKeystream.Next());
  recordOffset_ = 0;
  entryIndex_ = 0;
  contentOffset_ = 0;
  pieceIndex_ = 0;
  rowsWritten_ = 0;
  // Needs password_ and the filtered entries already in place: the header length depends on the
  // password and the total on the records.
  planPieces();

  const size_t passwordLength = password_ ? password_->size() : 0;
  try {
    header_.assign(static_cast<size_t>(headerLength_), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* h = header_.data();
  h[kHeaderMagicOffset] = kMagic0;
  h[kHeaderMagicOffset + 1] = kMagic1;
  putU16(h + kHeaderFlagsOffset, fullEncryption_ ? kFlagFullEncryption : 0);
  std::memcpy(h + kHeaderIdOffset, idBytes_.data(), idBytes_.size());
  putU16(h + kHeaderEntryCountOffset, static_cast<uint16_t>(entryCount_));
  putU16(h + kHeaderPieceCountOffset, static_cast<uint16_t>(pieceCount_));
  putU16(h + kHeaderPasswordLengthOffset, static_cast<uint16_t>(passwordLength));
  for (size_t k = 0; k < passwordLength; ++k) {
    const char16_t unit = (*password_)[k];
    h[kHeaderPasswordOffset + 2 * k] = static_cast<uint8_t>(unit & 0xFF);
    h[kHeaderPasswordOffset + 2 * k + 1] = static_cast<uint8_t>(unit >> 8);
  }
  return true;
}

// Counts only slots that hold a record, the same ones beginPackage keeps.
int64_t PackageWriter::totalStreamLength() const {
  int64_t total = 0;
  for (const EntryInfo& e : entries_) {
    if (!e.record.empty()) total += entryStreamLength(e.nameLength, e.size);
  }
  return total;
}

// Every piece carries its own header, so each holds capacity - headerLength_ stream bytes. With
// capacity 1000, header 100 and total 2000: payload 900, q 2, 1800 < 2000, so 3 pieces, and the
// last uses 100 + 200 = 300 bytes. With a total of 1800: 2 full pieces and lastUsedBytes_ 0. An
// empty stream plans no piece.
void PackageWriter::planPieces() {
  const int64_t capacity = pngCapacity(width_, height_, alpha_, sixteenBit_);
  const int64_t total = totalStreamLength();
  const size_t passwordLength = password_ ? password_->size() : 0;
  headerLength_ = pixcrate::headerLength(passwordLength);
  if (width_ <= 0 || height_ <= 0 || capacity <= headerLength_) {
    pieceCount_ = 0;
    lastUsedBytes_ = 0;
    return;
  }
  const int64_t payload = capacity - headerLength_;
  const int64_t q = total / payload;
  if (q * payload < total) {
    pieceCount_ = q + 1;
    lastUsedBytes_ = headerLength_ + (total - q * payload);
  } else {
    pieceCount_ = q;
    lastUsedBytes_ = 0;
  }
}

// Same test as planPieces. writeRows repeats it after opening a piece, because the last piece may
// switch to other dimensions.
bool PackageWriter::canHoldHeader() const {
  if (width_ <= 0 || height_ <= 0) return false;
  return pngCapacity(width_, height_, alpha_, sixteenBit_) > headerLength_;
}

// The path is copied from the slot, so the report outlives later changes to the table.
void PackageWriter::noteShortRead(int index, int64_t expected, int64_t delivered,
                                  bool duringCollection) {
  ShortRead s;
  s.duringCollection = duringCollection;
  s.entryIndex = index;
  s.path = entries_[static_cast<size_t>(index)].path;
  s.expected = expected;
  s.delivered = delivered;
  shortReads_.push_back(std::move(s));
}

// The png writer goes before the file it writes into. A piece left open keeps its unfinished name
// and is not added to finishedPieces_.
void PackageWriter::closePiece() {
  pngDestroyWriter(png_);
  png_ = nullptr;
  outputFile_.close();
  openPiecePath_.clear();
}

// The error and path of the first failure are kept; a later failure only replaces the result.
// Every open file is closed so that the pieces can be removed.
WriteResult PackageWriter::fail(WriteResult result, int error, const std::u16string& path) {
  if (failure_ == WriteResult::RowsWritten) {
    failureError_ = error;
    failurePath_ = path;
  }
  closePiece();
  inputFile_.close();
  failure_ = result;
  return result;
}

// Does nothing once the pieces have been published. Otherwise it removes the piece being written,
// if the plan still has one, and every finished piece. Returns true when any file was removed.
bool PackageWriter::discardUnfinished() {
  if (packageComplete_) return false;
  closePiece();
  inputFile_.close();
  bool removed = false;
  const std::u16string current =
      pieceIndex_ < pieceCount_
          ? unfinishedPieceName(pieceFileName(folder_, pngName_, pieceIndex_ + 1,
                                              static_cast<int>(pieceCount_)))
          : std::u16string();
  if (!current.empty() && platform::removeFile(current)) removed = true;
  for (const std::u16string& piece : finishedPieces_) {
    if (platform::removeFile(piece)) removed = true;
  }
  finishedPieces_.clear();
  // The folder is removed only when this writer created it; trailing separators are cut because
  // removeFolder takes the folder's own name.
  if (madeFolder_ && !folder_.empty()) {
    std::u16string folder = folder_;
    while (folder.size() > 1 && platform::isSeparator(folder.back())) folder.pop_back();
    platform::removeFolder(folder);  // only when empty
    madeFolder_ = false;
  }
  return removed;
}

// Runs only after the last piece ends, moving each finished piece from its unfinished name to its
// final name.
WriteResult PackageWriter::publishPieces() {
  // Until now every piece had its unfinished name; a name that is taken
  // (another package of the same id, or any other file) is never replaced.
  for (size_t k = 0; k < finishedPieces_.size(); ++k) {
    const std::u16string& from = finishedPieces_[k];
    // The final name is the unfinished one with the suffix cut off.
    const std::u16string to = from.substr(0, from.size() - unfinishedPieceName(u"").size());
    if (!platform::moveFile(from, to, false)) {
      const int error = platform::lastError();
      const WriteResult result =
          platform::isAlreadyExists(error) ? WriteResult::OutputExists : WriteResult::OutputUnavailable;
      // The ones already moved go back, so that the package stays whole
      // under one kind of name and can be discarded.
      for (size_t j = 0; j < k; ++j) {
        const std::u16string& moved = finishedPieces_[j];
        platform::moveFile(moved.substr(0, moved.size() - unfinishedPieceName(u"").size()), moved,
                           false);
      }
      return fail(result, error, to);
    }
  }
  // finishedPieces_ now holds the final names, and packageComplete_ stops discardUnfinished from
  // removing them.
  for (std::u16string& piece : finishedPieces_) {
    piece.resize(piece.size() - unfinishedPieceName(u"").size());
  }
  packageComplete_ = true;
  return WriteResult::PieceFinished;
}

// Piece numbers in names are one-based. An unfinished file of the same name is replaced, but a
// final name is not.
WriteResult PackageWriter::openPiece() {
  if (pieceIndex_ == 0 && !madeFolder_) {
    // Decided only at the first piece: the folder counts as made by this writer when it did not
    // exist before.
    madeFolder_ = platform::getAttributes(folder_) == platform::kInvalidAttributes;
  }
  makeDirectories(folder_);
  const std::u16string name = unfinishedPieceName(
      pieceFileName(folder_, pngName_, pieceIndex_ + 1, static_cast<int>(pieceCount_)));
  outputFile_ = platform::File::createAlways(name);
  if (!outputFile_) return fail(WriteResult::OutputUnavailable, platform::lastError(), name);
  openPiecePath_ = name;
  rowsWritten_ = 0;
  // sink_ is a member, so the png writer's pointer to it stays valid for the whole piece.
  sink_ = PngWriteSink{&outputFile_, false};
  png_ = pngCreateWriter(&sink_, pngEncoding_);
  if (!png_) return fail(WriteResult::PngWriterFailed);
  // The last piece may have other dimensions, when they are nonzero. width_ and height_ keep them
  // from here on.
  if (pieceIndex_ == pieceCount_ - 1) {
    if (lastWidth_ != 0) width_ = lastWidth_;
    if (lastHeight_ != 0) height_ = lastHeight_;
  }
  if (!pngWriteHeader(png_, static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                      sixteenBit_ ? 16 : 8, alpha_)) {
    return failWrite();
  }
  return WriteResult::RowsWritten;
}

// Writes up to `rows` rows of the current piece, opening it first when none is open. Returns
// PieceFinished when a piece ends, including the last one once publishPieces succeeds. After any
// failure, every call returns that failure until beginPackage runs again.
WriteResult PackageWriter::writeRows(int rows) {
  if (!canHoldHeader()) return WriteResult::HeaderTooLarge;
  if (rows < 1) return WriteResult::NoRows;
  if (failure_ != WriteResult::RowsWritten) return failure_;
  if (!outputFile_ && pieceIndex_ < pieceCount_) {
    const WriteResult opened = openPiece();
    if (opened != WriteResult::RowsWritten) return opened;
    if (!canHoldHeader()) return fail(WriteResult::HeaderTooLarge);
  }
  if (!outputFile_) return WriteResult::OutputUnavailable;

  // Clamped to what remains of the piece: with height 100, 90 rows written and 20 asked, 10 are
  // written.
  rows = std::min(rows, height_ - rowsWritten_);
  const int64_t rowBytes = rowLength(width_, alpha_, sixteenBit_);
  const int64_t bufferLength = rowBytes * rows;
  try {
    // The buffer starts as zero, so any bytes after the last entry stay zero as padding.
    buffer_.assign(static_cast<size_t>(bufferLength), 0);
  } catch (const std::bad_alloc&) {
    return fail(WriteResult::OutOfMemory);
  }
  uint8_t* const buffer = buffer_.data();
  // The buffer's place in the piece's byte stream; the header takes the first headerLength_ bytes
  // of every piece.
  const int64_t start = static_cast<int64_t>(rowsWritten_) * rowBytes;
  const int64_t end = start + bufferLength;
  int64_t h = start;

  KeystreamGenerator& record = keys_.RecordKeystream;
  // At each piece's first row, a new seed is drawn, both keystreams restart from it, and the seed
  // and piece number go into that piece's header copy.
  if (start == 0) {
    seed_ = static_cast<uint16_t>(record.Next());
    record.Seed(seed_);
    keys_.ContentKeystream.Seed(seed_);
    putU16(&header_[kHeaderSeedOffset], seed_);
    putU16(&header_[kHeaderPieceNumberOffset], static_cast<uint16_t>(pieceIndex_ + 1));
  }
  // The header can span calls when few rows are asked. The first two bytes go in as they are, and
  // every later byte has the next record-keystream byte added, modulo 256.
  for (; h < headerLength_ && h < end; ++h) {
    uint8_t byte = header_[static_cast<size_t>(h)];
    if (h >= 2) byte = static_cast<uint8_t>(byte + record.Next());
    buffer[h - start] = byte;
  }

  // A record also uses the record keystream and may stop at the end of a buffer. recordOffset_
  // then picks it up in the next call or piece.
  while (h < end && entryIndex_ < entryCount_) {
    EntryInfo& e = entries_[static_cast<size_t>(entryIndex_)];
    const int64_t length = static_cast<int64_t>(e.record.size());
    while (recordOffset_ < length && h < end) {
      buffer[h - start] =
          static_cast<uint8_t>(e.record[static_cast<size_t>(recordOffset_)] + record.Next());
      ++recordOffset_;
      ++h;
    }
    if (recordOffset_ < length) break;
    // Contents below kFirstBytesLength bytes fit wholly in the record, so the entry ends with it.
    if (e.size < static_cast<int64_t>(kFirstBytesLength)) {
      ++entryIndex_;
      recordOffset_ = 0;
      continue;
    }
    // The file is opened once per entry. Its first kFirstBytesLength bytes are already in the
    // record, so reading starts after them.
    if (!inputFile_) {
      inputFile_ = platform::File::openRead(e.path);
      if (!inputFile_) return fail(WriteResult::InputOpenFailed, platform::lastError(), e.path);
      contentOffset_ = kFirstBytesLength;
      inputFile_.seek(kFirstBytesLength);
    }
    // The record filled the buffer exactly; the open file waits for the next call.
    if (h == end) break;
    const int64_t left = e.size - contentOffset_;
    const int64_t space = end - h;
    const int64_t take = std::min(left, space);
    uint8_t* const at = buffer + (h - start);
    const size_t got = inputFile_.read(at, static_cast<size_t>(take));
    if (static_cast<int64_t>(got) < take) {
      // The missing bytes stay zero so that the stream keeps its planned
      // layout; the caller learns which file fell short.
      // One report a file: the first shortfall, whether its first bytes or
      // its contents fell short.
      const int index = entryIndex_;
      if (std::none_of(shortReads_.begin(), shortReads_.end(),
                       [index](const ShortRead& r) { return r.entryIndex == index; })) {
        noteShortRead(entryIndex_, e.size, contentOffset_ + static_cast<int64_t>(got), false);
      }
    }
    // Without full encryption the contents go in as read.
    if (fullEncryption_) keys_.ContentKeystream.AddKeystream(at, static_cast<size_t>(take));
    h += take;
    // The entry ends in this buffer. Otherwise contentOffset_ moves by the space used, and the
    // next call or piece resumes there.
    if (left <= space) {
      // A file that grew while it was read keeps only its planned bytes in
      // the package: the caller hears of it.
      uint64_t sizeNow = 0;
      // Checked only when the last read was complete, so a file is not reported twice, once short
      // and once grown.
      if (static_cast<int64_t>(got) == take && inputFile_.size(sizeNow) &&
          static_cast<int64_t>(sizeNow) > e.size) {
        noteShortRead(entryIndex_, e.size, e.size, false);
        shortReads_.back().sizeNow = static_cast<int64_t>(sizeNow);
      }
      inputFile_.close();
      ++entryIndex_;
      recordOffset_ = 0;
      contentOffset_ = 0;
    } else {
      contentOffset_ += space;
    }
  }

  if (!pngWriteRows(png_, buffer, static_cast<size_t>(rows), static_cast<size_t>(rowBytes))) {
    return failWrite();
  }
  rowsWritten_ += rows;
  // More rows remain in this piece.
  if (rowsWritten_ < height_) return WriteResult::RowsWritten;

  // The piece is ended and closed, and the next call opens the next piece with rowsWritten_ back
  // at 0.
  if (!pngWriteEnd(png_)) return failWrite();
  finishedPieces_.push_back(openPiecePath_);
  closePiece();
  rowsWritten_ = 0;
  ++pieceIndex_;
  // The last piece publishes all of them.
  if (pieceIndex_ == pieceCount_) return publishPieces();
  return WriteResult::PieceFinished;
}

// A write refused by the sink is told apart from a failure of the png library itself.
WriteResult PackageWriter::failWrite() {
  if (sink_.writeFailed) return fail(WriteResult::OutputWriteFailed, sink_.error, openPiecePath_);
  return fail(WriteResult::PngWriterFailed, 0, openPiecePath_);
}

// discardUnfinished must run before folder_ and pngName_ are cleared, because it finds the files
// by them.
void PackageWriter::releaseWriter() {
  discardUnfinished();
  entries_.clear();
  entries_.shrink_to_fit();
  entryCount_ = 0;
  folder_.clear();
  pngName_.clear();
  inputFile_.close();
  closePiece();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace pixcrate
