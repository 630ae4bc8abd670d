/*
 * Packs a table of files and folders into one or more png pieces whose pixel bytes carry a package
 * stream. Each entry's record (its length, its UTF-16LE name, size, times, attributes and a file's
 * first bytes) is built once when the entry is added. Each writeRows call then lays the next rows:
 * the piece's header, then records and remaining contents in order. Record-keystream bytes are
 * added to header and records, and with full encryption the content keystream goes over contents.
 * A cursor of entry, record offset, content offset, piece and row lets every call resume where the
 * last stopped; with a carrier, the whole table travels inside one carrying entry. Pieces keep the
 * unfinished suffix until the last one ends, and then all of them are renamed together.
 */
#include "engine/package/package_writer.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <thread>

namespace pixcrate {

namespace {

// An entry's name as stored: folders are always separated with a
// backslash, whatever system wrote them. May throw std::bad_alloc.
std::u16string storedName(const EntryInfo& e) {
  // The stored name is the nameLength units from nameOffset. For a folder that count includes the
  // separator addEntry appended, so "/data/pics" with prefix 6 gives "pics/", stored as "pics\".
  std::u16string name = e.path.substr(e.nameOffset, e.nameLength);
  std::replace(name.begin(), name.end(), u'/', u'\\');
  return name;
}

}  // namespace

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

namespace {
// publishPieces strips exactly this many units from each finished path, so every name in
// finishedPieces_ must have been made by unfinishedPieceName.
constexpr std::u16string_view kUnfinishedSuffix = u".part";
}  // namespace

std::u16string unfinishedPieceName(const std::u16string& pieceName) {
  return pieceName + std::u16string(kUnfinishedSuffix);
}

PackageWriter::PackageWriter(Keystreams& keystreams, platform::Clock& clock)
    : keys_(keystreams), clock_(clock) {}

PackageWriter::~PackageWriter() { releaseWriter(); }

void PackageWriter::setCarrier(EntryCarrier* carrier) {
  // Setting the same carrier again leaves any carried table as it is.
  if (carrier == carrier_) return;
  // Switching away while the table is carried first takes the entries back from the old carrier,
  // so entries_ once more holds the table rather than the lone carrying entry.
  if (carriedTable_) {
    entries_ = carrier_->giveBackEntries();  // carrying was turned off since
    carriedTable_ = false;
  }
  carrier_ = carrier;
}

// While carried, entries_ holds only the carrying entry, so the table is read from the carrier.
const std::vector<EntryInfo>& PackageWriter::entries() const {
  return carriedTable_ ? carrier_->entries() : entries_;
}

bool PackageWriter::carryTable() {
  // Only the first call per table moves it: the carrier takes entries_ and one default entry is
  // left as the carrying slot. A bad_alloc here leaves carriedTable_ false. Later calls, as on a
  // repeated beginPackage, only rebuild the carrying entry.
  if (!carriedTable_) {
    try {
      carrier_->takeEntries(entries_);
      entries_.assign(1, EntryInfo{});
    } catch (const std::bad_alloc&) {
      return false;
    }
    carriedTable_ = true;
  }
  if (!carrier_->canCarry()) return false;
  // The carrying entry reveals nothing: the carrier's name, no times, the
  // carrier's attributes.
  EntryInfo& e = entries_.front();
  e = EntryInfo{};
  e.path = carrier_->carryingName();
  // nameOffset stays 0 from the reset above, so the whole carrying name is the stored name.
  e.nameLength = static_cast<uint16_t>(e.path.size());
  e.size = carrier_->carryingSize(carrier_->innerLength());
  e.attributes = carrier_->carryingAttributes();
  return buildRecord(e);
}

// Hands the carrier the id, the piece count and a pointer to the carrying record's first-bytes
// field. That field sits past 2 bytes of record length and 2 bytes per name unit, the same spot
// addEntry reads a file's first bytes into. pieceCount_ must already be planned, so this runs last
// in beginPackage.
bool PackageWriter::startCarried() {
  EntryInfo& e = entries_.front();
  return carrier_->start(idBytes_, static_cast<uint16_t>(pieceCount_),
                         e.record.data() + 2 + 2 * e.nameLength + kRecordFirstBytesOffset);
}

// Each call stamps a new id and throws away the previous table and every short read, including
// those noted while adding entries. A non-positive count, or a failed resize, leaves an empty
// table with entryCount_ 0.
bool PackageWriter::createEntryTable(int count) {
  const platform::LocalTime now = clock_.localTime();
  idBytes_ = stampPackageId(now);
  idText_ = formatLocalTimeId(now);
  // Read-ahead was started from the old table, so it stops before that table is cleared.
  stopReadAhead();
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

// Builds the record in the clear: a u16 total length, the name as UTF-16LE, then the fixed fields;
// for a 5-unit name the length is kRecordFixedLength + 10. The first-bytes field stays zero here
// and addEntry fills it afterwards. On failure the name span is zeroed and the record left empty,
// so beginPackage drops the slot.
bool PackageWriter::buildRecord(EntryInfo& e) {
  // Cleared first so that a failed build leaves the empty record that marks an unfilled slot.
  e.record.clear();
  const size_t length = kRecordFixedLength + 2u * e.nameLength;
  std::u16string name;
  try {
    name = storedName(e);
    e.record.assign(length, 0);
  } catch (const std::bad_alloc&) {
    e.nameOffset = 0;
    e.nameLength = 0;
    return false;
  }
  uint8_t* r = e.record.data();
  putU16(r, static_cast<uint16_t>(length));
  putUtf16le(r + 2, name);
  uint8_t* fields = r + 2 + 2 * e.nameLength;
  putU64(fields + kRecordSizeOffset, static_cast<uint64_t>(e.size));
  putU64(fields + kRecordCreationOffset, e.creationTime);
  putU64(fields + kRecordAccessOffset, e.lastAccessTime);
  putU64(fields + kRecordWriteOffset, e.lastWriteTime);
  putU32(fields + kRecordAttributesOffset, e.attributes);
  return true;
}

EntryStatus PackageWriter::addEntry(int prefixLength, int index, const std::u16string& path) {
  entryError_ = 0;
  // Both entryCount_ and the vector's size bound the index, so a slot outside either is refused.
  if (index < 0 || index >= entryCount_ || static_cast<size_t>(index) >= entries_.size()) {
    return EntryStatus::NoSuchSlot;
  }
  if (prefixLength < 0 || static_cast<size_t>(prefixLength) > path.size()) {
    return EntryStatus::NoSuchSlot;
  }
  // Read-ahead may be reading from the table being changed, so it stops first.
  stopReadAhead();
  EntryInfo& e = entries_[static_cast<size_t>(index)];
  // Resetting the slot first means every early return below leaves an empty record, and the slot
  // is dropped later.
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
  // Refused when the prefix covers the whole path, when the name exceeds kMaxNameLength, or when
  // the prefix does not fit the u16 nameOffset.
  if (nameLength == 0 || nameLength > kMaxNameLength ||
      static_cast<size_t>(prefixLength) > 0xFFFF) {
    return EntryStatus::NameUnstorable;
  }

  platform::FileTimes times;
  // A folder keeps size 0 and no first bytes. Times that cannot be read stay 0.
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

  // This open serves only for the size, times and first bytes. layEntries reads the contents past
  // the first bytes later, from its own open or from read-ahead.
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
  // Only min(size, kFirstBytesLength) bytes are read, so a 10-byte file fills 10 bytes of the
  // field and its record holds the whole file. Bytes that a short read missed stay zero, and size
  // is not reduced, so the planned layout holds.
  if (e.size != 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(e.size, kFirstBytesLength));
    uint8_t* firstBytes = e.record.data() + 2 + 2 * e.nameLength + kRecordFirstBytesOffset;
    const size_t got = file.read(firstBytes, want);
    if (got < want) noteShortRead(index, e.size, static_cast<int64_t>(got), true);
  }
  return EntryStatus::Added;
}

bool PackageWriter::beginPackage(int width, int height, int lastWidth, int lastHeight,
                                 bool alpha, bool sixteenBit, bool fullEncryption,
                                 const std::optional<std::u16string>& password,
                                 const std::u16string& folder, const std::u16string& pngName) {
  // A new attempt starts from nothing: whatever an earlier unfinished one
  // wrote goes first.
  discardUnfinished();
  stopReadAhead();
  // Slots that never got a record cannot be written: drop them so that the
  // header's entry count matches what the stream holds.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const EntryInfo& e) { return e.record.empty(); }),
                 entries_.end());
  // carryTable runs before entryCount_ is taken and before planning. A carried package's header
  // therefore counts one entry, and its stream length is that of the carrying entry.
  if (carrier_ && !carryTable()) return false;
  entryCount_ = static_cast<int>(entries_.size());

  width_ = width;
  height_ = height;
  lastWidth_ = lastWidth;
  lastHeight_ = lastHeight;
  alpha_ = alpha;
  sixteenBit_ = sixteenBit;
  // With a carrier, full encryption is off and the carrier's stored password replaces whatever the
  // caller passed.
  fullEncryption_ = fullEncryption && !carrier_;
  password_ = carrier_ ? std::optional<std::u16string>(carrier_->storedPassword()) : password;
  // Piece paths are joined onto folder_, so it always ends with a separator.
  folder_ = platform::withTrailingSeparator(folder);
  pngName_ = pngName;

  closePiece();
  inputFile_.close();
  // Clearing the failure lets a writer that failed on an earlier attempt accept rows again.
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

  // The record keystream is seeded from the tick count and seed_ is its first draw.
  // startPieceHeader then draws each piece's own seed from that stream.
  keys_.RecordKeystream.Seed(clock_.tickCount());
  seed_ = static_cast<uint16_t>(keys_.RecordKeystream.Next());
  recordOffset_ = 0;
  entryIndex_ = 0;
  contentOffset_ = 0;
  pieceIndex_ = 0;
  rowsWritten_ = 0;
  // The plan's values are stored before the range check, so the accessors show even a refused
  // plan. The password's length in units is passed to the plan.
  const PiecePlan plan = planPieces(totalStreamLength(), width_, height_, alpha_, sixteenBit_,
                                    password_ ? password_->size() : 0);
  headerLength_ = plan.headerLength;
  pieceCount_ = plan.pieceCount;
  lastUsedBytes_ = plan.lastUsedBytes;
  // Only OutOfRange fails here. A piece too small for the header is left for writeRows to report
  // as HeaderTooLarge.
  if (plan.fit == PieceFit::OutOfRange) return false;

  // The seed and the piece number are filled in as each piece starts.
  try {
    header_ = PieceHeader{};
    header_.flags = fullEncryption_ ? kFlagFullEncryption : 0;
    header_.id = idBytes_;
    header_.entryCount = static_cast<uint16_t>(entryCount_);
    header_.pieceCount = static_cast<uint16_t>(pieceCount_);
    if (password_) header_.password = *password_;
    // Sized once per attempt; startPieceHeader re-encodes it for each piece.
    headerBytes_.assign(static_cast<size_t>(headerLength_), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return !carrier_ || startCarried();
}

int64_t PackageWriter::totalStreamLength() const {
  // Counts only entries with a built record, matching the slots beginPackage keeps.
  int64_t total = 0;
  for (const EntryInfo& e : entries_) {
    if (!e.record.empty()) total += entryStreamLength(e.nameLength, e.size);
  }
  // With a carrier set but the table not yet carried, the answer is the length of the single
  // carrying entry, sized by the carrier from the table's total. This lets a caller plan before
  // beginPackage.
  if (carrier_ && !carriedTable_) {
    return entryStreamLength(static_cast<int>(carrier_->carryingName().size()),
                             carrier_->carryingSize(total));
  }
  return total;
}

bool PackageWriter::canHoldHeader() const {
  // An empty stream fits exactly when the header does.
  return planPieces(0, width_, height_, alpha_, sixteenBit_, password_ ? password_->size() : 0)
             .fit == PieceFit::Fits;
}

void PackageWriter::noteShortRead(int index, int64_t expected, int64_t delivered,
                                  bool duringCollection) {
  ShortRead s;
  s.duringCollection = duringCollection;
  s.entryIndex = index;
  // The path is copied from entries_ at index, so index must be valid in the current table.
  s.path = entries_[static_cast<size_t>(index)].path;
  s.expected = expected;
  s.delivered = delivered;
  shortReads_.push_back(std::move(s));
}

void PackageWriter::closePiece() {
  // The png writer goes before the file its sink writes into.
  png_.reset();
  outputFile_.close();
  openPiecePath_.clear();
}

WriteResult PackageWriter::fail(WriteResult result, int error, const std::u16string& path) {
  // Only the first failure's system error and path are kept, while failure_ takes the latest
  // result. writeRows then returns failure_ until beginPackage runs again.
  if (failure_ == WriteResult::RowsWritten) {
    failureError_ = error;
    failurePath_ = path;
  }
  closePiece();
  inputFile_.close();
  stopReadAhead();
  failure_ = result;
  return result;
}

bool PackageWriter::discardUnfinished() {
  // A complete package is never touched.
  if (packageComplete_) return false;
  closePiece();
  inputFile_.close();
  bool removed = false;
  // closePiece has just cleared openPiecePath_, so the piece in progress is found by name from
  // pieceIndex_. Once pieceIndex_ reaches pieceCount_ there is none.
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
  // Only a folder this writer created is removed. Trailing separators are trimmed first, keeping
  // at least one unit so a root like "/" stays intact.
  if (madeFolder_ && !folder_.empty()) {
    std::u16string folder = folder_;
    while (folder.size() > 1 && platform::isSeparator(folder.back())) folder.pop_back();
    platform::removeFolder(folder);  // only when empty
    madeFolder_ = false;
  }
  return removed;
}

WriteResult PackageWriter::publishPieces() {
  // Until now every piece had its unfinished name; a name that is taken
  // (another package of the same id, or any other file) is never replaced.
  std::vector<std::u16string> names;
  // Each final name is the path minus the suffix. If a move fails, the earlier moves are undone,
  // so finishedPieces_ still names unfinished files and discardUnfinished can remove them.
  for (const std::u16string& piece : finishedPieces_) {
    names.push_back(piece.substr(0, piece.size() - kUnfinishedSuffix.size()));
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (!platform::moveFile(finishedPieces_[k], names[k], false)) {
      const int error = platform::lastError();
      // A taken name gives OutputExists; any other move failure gives OutputUnavailable.
      const WriteResult result =
          platform::isAlreadyExists(error) ? WriteResult::OutputExists : WriteResult::OutputUnavailable;
      // The ones already moved go back, so that the package stays whole
      // under one kind of name and can be discarded.
      for (size_t j = 0; j < k; ++j) platform::moveFile(names[j], finishedPieces_[j], false);
      return fail(result, error, names[k]);
    }
  }
  // From here finishedPieces_ holds the final names, and packageComplete_ keeps discardUnfinished
  // away from them.
  finishedPieces_ = std::move(names);
  packageComplete_ = true;
  return WriteResult::PieceFinished;
}

WriteResult PackageWriter::openPiece() {
  // Whether the folder was missing is recorded on the first piece, before makeDirectories creates
  // it. A folder that cannot be made shows up as the piece file failing to open.
  if (pieceIndex_ == 0 && !madeFolder_) {
    madeFolder_ = platform::getAttributes(folder_) == platform::kInvalidAttributes;
  }
  platform::makeDirectories(folder_);
  const std::u16string name = unfinishedPieceName(
      pieceFileName(folder_, pngName_, pieceIndex_ + 1, static_cast<int>(pieceCount_)));
  outputFile_ = platform::File::createAlways(name);
  if (!outputFile_) return fail(WriteResult::OutputUnavailable, platform::lastError(), name);
  openPiecePath_ = name;
  rowsWritten_ = 0;
  // The sink points at outputFile_, so the file must stay in place while png_ lives; closePiece
  // resets png_ first.
  sink_ = PngWriteSink{&outputFile_, false};
  PngEncoding encoding = pngEncoding_;
  // Applies only when the caller left threads at 0. With 8 cores there are 7 threads; if
  // hardware_concurrency reports 0, the max gives 1.
  if (carriedTable_ && carrier_->busiesACore() && encoding.threads == 0) {
    // The carrier's thread keeps one core busy: the deflate workers take
    // the others, rather than every core and a wait for the slowest.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    encoding.threads = std::max(1, cores - 1);
  }
  png_.reset(pngCreateWriter(&sink_, encoding));
  if (!png_) return fail(WriteResult::PngWriterFailed);
  // Nonzero lastWidth_/lastHeight_ replace the size for the last piece. They stay in
  // width_/height_ until beginPackage sets them again.
  if (pieceIndex_ == pieceCount_ - 1) {
    if (lastWidth_ != 0) width_ = lastWidth_;
    if (lastHeight_ != 0) height_ = lastHeight_;
  }
  if (!pngWriteHeader(png_.get(), static_cast<uint32_t>(width_), static_cast<uint32_t>(height_),
                      sixteenBit_ ? 16 : 8, alpha_)) {
    return failWrite();
  }
  return WriteResult::RowsWritten;
}

WriteResult PackageWriter::writeRows(int rows) {
  // This check comes before the failure check, so a too-small piece reports HeaderTooLarge even
  // after another failure.
  if (!canHoldHeader()) return WriteResult::HeaderTooLarge;
  if (rows < 1) return WriteResult::NoRows;
  if (failure_ != WriteResult::RowsWritten) return failure_;
  // A piece is opened on the first call after the previous one ended. Once every piece is done, no
  // file is open and OutputUnavailable comes back.
  if (!outputFile_ && pieceIndex_ < pieceCount_) {
    const WriteResult opened = openPiece();
    if (opened != WriteResult::RowsWritten) return opened;
    if (!canHoldHeader()) return fail(WriteResult::HeaderTooLarge);
  }
  if (!outputFile_) return WriteResult::OutputUnavailable;

  // Rows are capped at what the piece has left: with height 100, 90 written and 32 asked, 10 are
  // written.
  rows = std::min(rows, height_ - rowsWritten_);
  const int64_t rowBytes = rowLength(width_, alpha_, sixteenBit_);
  try {
    // Zero-filled so that stream bytes past the data, such as the last piece's unused tail, are
    // written as zeros.
    buffer_.assign(static_cast<size_t>(rowBytes * rows), 0);
  } catch (const std::bad_alloc&) {
    return fail(WriteResult::OutOfMemory);
  }
  // Slice offsets are byte positions within the piece's stream; with rowBytes 300 and 10 rows
  // written, the slice begins at 3000.
  const int64_t start = static_cast<int64_t>(rowsWritten_) * rowBytes;
  Slice slice{buffer_.data(), start, start + rowBytes * rows, start};
  // Only the call that lays the piece's first row draws its seed and encodes its header.
  if (start == 0) startPieceHeader();
  layHeader(slice);
  const WriteResult laid = layEntries(slice);
  if (laid != WriteResult::RowsWritten) return laid;

  for (PieceRowObserver* observer : observers_) {
    observer->pieceRows(pieceIndex_, static_cast<uint64_t>(start), buffer_.data(),
                        static_cast<size_t>(rowBytes * rows));
  }
  if (!pngWriteRows(png_.get(), buffer_.data(), static_cast<size_t>(rows),
                    static_cast<size_t>(rowBytes))) {
    return failWrite();
  }
  rowsWritten_ += rows;
  // The piece is ended as soon as its last row is written, so the next call opens the next piece.
  if (rowsWritten_ < height_) return WriteResult::RowsWritten;
  return finishPiece();
}

void PackageWriter::startPieceHeader() {
  // Every piece draws a seed of its own from the record keystream, which
  // then restarts from it, as the content keystream does.
  KeystreamGenerator& record = keys_.RecordKeystream;
  seed_ = static_cast<uint16_t>(record.Next());
  record.Seed(seed_);
  keys_.ContentKeystream.Seed(seed_);
  header_.seed = seed_;
  header_.pieceNumber = static_cast<uint16_t>(pieceIndex_ + 1);
  // Restarts at 0 because recordStarts reports record bytes laid within the current piece.
  pieceRecordBytes_ = 0;
  encodePieceHeader(header_, headerBytes_.data());
}

void PackageWriter::layHeader(Slice& slice) {
  // The seed stays in the clear; everything after it is scrambled.
  KeystreamGenerator& record = keys_.RecordKeystream;
  // slice.at is an absolute offset in the piece, so a header longer than one call's rows continues
  // where the last call stopped. Scrambled bytes get a keystream byte added modulo 256.
  for (; slice.at < headerLength_ && slice.at < slice.end; ++slice.at) {
    uint8_t byte = headerBytes_[static_cast<size_t>(slice.at)];
    if (slice.at >= static_cast<int64_t>(kHeaderMagicOffset)) {
      byte = static_cast<uint8_t>(byte + record.Next());
    }
    *slice.here() = byte;
  }
}

WriteResult PackageWriter::layEntries(Slice& slice) {
  // Each pass lays or continues one entry. recordOffset_ and contentOffset_ keep the place when a
  // slice ends mid-entry, even into the next piece.
  while (slice.at < slice.end && entryIndex_ < entryCount_) {
    const EntryInfo& e = entries_[static_cast<size_t>(entryIndex_)];
    if (!layRecord(slice, e)) break;  // the record goes on in the next rows
    // A file of fewer than 32 bytes is all in its record's first bytes.
    if (e.size < static_cast<int64_t>(kFirstBytesLength)) {
      nextEntry();
      continue;
    }
    // In a carried package the only entry is the carrying one, whose contents come from the
    // carrier rather than a file.
    if (carriedTable_) {
      if (slice.at == slice.end) break;
      const WriteResult carried = layCarried(slice);
      if (carried != WriteResult::RowsWritten) return carried;
      continue;
    }
    // An open inputFile_ or taken read-ahead bytes persist across calls until layContents finishes
    // the entry, so the input is set up once per entry.
    if (!inputFile_ && !fromAhead_) {
      if (readAheadWanted() && ContentReadAhead::takes(e)) {
        if (!readAhead_.running()) readAhead_.start(entries_, entryIndex_);
        // If take yields nothing, the file is opened directly below. A read-ahead file that failed
        // to open fails the package just as a direct open would.
        fromAhead_ = readAhead_.take(entryIndex_, ahead_);
        if (fromAhead_ && !ahead_.opened) {
          fromAhead_ = false;
          return fail(WriteResult::InputOpenFailed, ahead_.error, e.path);
        }
        // Contents resume after the first kFirstBytesLength bytes, which the record already holds.
        contentOffset_ = kFirstBytesLength;
      }
      if (!fromAhead_) {
        inputFile_ = platform::File::openRead(e.path);
        if (!inputFile_) return fail(WriteResult::InputOpenFailed, platform::lastError(), e.path);
        contentOffset_ = kFirstBytesLength;
        inputFile_.seek(kFirstBytesLength);
      }
    }
    // Checked after opening, so a slice that the record filled exactly leaves the input ready for
    // the next call.
    if (slice.at == slice.end) break;
    layContents(slice, e);
  }
  return WriteResult::RowsWritten;
}

bool PackageWriter::layRecord(Slice& slice, const EntryInfo& e) {
  KeystreamGenerator& record = keys_.RecordKeystream;
  const int64_t length = static_cast<int64_t>(e.record.size());
  // recordStarts fires once per record, on the call that lays its first byte, and only when the
  // slice has room for that byte.
  if (recordOffset_ == 0 && slice.at < slice.end) {
    for (PieceRowObserver* observer : observers_) {
      observer->recordStarts(entryIndex_, pieceIndex_, static_cast<uint64_t>(slice.at),
                             pieceRecordBytes_);
    }
  }
  for (; recordOffset_ < length && slice.at < slice.end; ++recordOffset_, ++slice.at) {
    *slice.here() =
        static_cast<uint8_t>(e.record[static_cast<size_t>(recordOffset_)] + record.Next());
    ++pieceRecordBytes_;
  }
  return recordOffset_ == length;
}

void PackageWriter::layContents(Slice& slice, const EntryInfo& e) {
  // take is the smaller of what the file has left and what the slice holds.
  const int64_t left = e.size - contentOffset_;
  const int64_t space = slice.end - slice.at;
  const int64_t take = std::min(left, space);
  uint8_t* const at = slice.here();
  size_t got = 0;
  if (fromAhead_) {
    // ahead_.bytes[0] holds file byte kFirstBytesLength. With contentOffset_ 32 and delivered 100,
    // up to 68 bytes are copied from index 0.
    const int64_t have = std::max<int64_t>(0, ahead_.delivered - contentOffset_);
    got = static_cast<size_t>(std::min(take, have));
    std::copy_n(ahead_.bytes.data() + (contentOffset_ - static_cast<int64_t>(kFirstBytesLength)),
                got, at);
  } else {
    got = inputFile_.read(at, static_cast<size_t>(take));
  }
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
  // The keystream covers all take bytes, the zero-filled missing ones too, so its position follows
  // the planned layout.
  if (fullEncryption_) keys_.ContentKeystream.AddKeystream(at, static_cast<size_t>(take));
  slice.at += take;
  // The file continues past this slice: the offset advances and the input stays open for the next
  // call.
  if (left > space) {
    contentOffset_ += space;
    return;
  }
  // A file that grew while it was read keeps only its planned bytes in
  // the package: the caller hears of it.
  uint64_t sizeNow = 0;
  // Growth is checked only when every planned byte arrived. A negative sizeNow from read-ahead
  // counts as unknown.
  const bool sized = fromAhead_ ? ahead_.sizeNow >= 0 : inputFile_.size(sizeNow);
  if (fromAhead_) sizeNow = static_cast<uint64_t>(std::max<int64_t>(0, ahead_.sizeNow));
  if (static_cast<int64_t>(got) == take && sized && static_cast<int64_t>(sizeNow) > e.size) {
    // The report gives the planned size as both expected and delivered, with the longer size in
    // sizeNow.
    noteShortRead(entryIndex_, e.size, e.size, false);
    shortReads_.back().sizeNow = static_cast<int64_t>(sizeNow);
  }
  inputFile_.close();
  fromAhead_ = false;
  ahead_.bytes.clear();
  nextEntry();
}

WriteResult PackageWriter::layCarried(Slice& slice) {
  const EntryInfo& e = entries_.front();
  // Reached only after the carrying record is laid and for a carrying size of at least
  // kFirstBytesLength. The offset then skips the first bytes held in the record.
  if (contentOffset_ < static_cast<int64_t>(kFirstBytesLength)) contentOffset_ = kFirstBytesLength;
  const int64_t take = std::min(e.size - contentOffset_, slice.end - slice.at);
  // Ciphertext: its blocks need no test for whether they might compress.
  if (carrier_->incompressible()) {
    // The hint covers offsets [at, at + take) of the piece.
    pngRowsWithoutRedundancy(png_.get(), static_cast<uint64_t>(slice.at),
                             static_cast<uint64_t>(slice.at + take));
  }
  // An open failure keeps the carrier's error and path; any other failure is reported as
  // OutOfMemory.
  switch (carrier_->read(slice.here(), static_cast<size_t>(take), shortReads_)) {
    case CarriedReadStatus::Ok: break;
    case CarriedReadStatus::InputOpenFailed:
      return fail(WriteResult::InputOpenFailed, carrier_->failureError(), carrier_->failurePath());
    case CarriedReadStatus::Failed: return fail(WriteResult::OutOfMemory);
  }
  slice.at += take;
  contentOffset_ += take;
  if (contentOffset_ == e.size) nextEntry();
  return WriteResult::RowsWritten;
}

bool PackageWriter::readAheadWanted() const {
  // The core count is asked once per process. Read-ahead is off for carried packages, for any
  // compression but Auto, and when the encoder is held to one thread.
  static const bool manyCores = std::thread::hardware_concurrency() > 1;  // asked once
  return manyCores && !carriedTable_ && pngEncoding_.compression == PngCompression::Auto &&
         pngEncoding_.threads != 1;
}

void PackageWriter::stopReadAhead() {
  readAhead_.stop();
  fromAhead_ = false;
  // Resetting ahead_ drops any bytes taken for the current entry.
  ahead_ = ContentReadAhead::File{};
}

void PackageWriter::nextEntry() {
  ++entryIndex_;
  recordOffset_ = 0;
  // layEntries raises contentOffset_ to kFirstBytesLength when it sets up the next file.
  contentOffset_ = 0;
}

WriteResult PackageWriter::finishPiece() {
  if (!pngWriteEnd(png_.get())) return failWrite();
  // Saved before closePiece clears openPiecePath_.
  finishedPieces_.push_back(openPiecePath_);
  closePiece();
  rowsWritten_ = 0;
  ++pieceIndex_;
  // After the last piece every piece is renamed. Otherwise PieceFinished tells the caller to keep
  // calling writeRows for the next piece.
  if (pieceIndex_ == pieceCount_) return publishPieces();
  return WriteResult::PieceFinished;
}

WriteResult PackageWriter::failWrite() {
  // A write the sink's file refused gives OutputWriteFailed with the system error. Otherwise the
  // png library failed, and no error code is kept.
  if (sink_.writeFailed) return fail(WriteResult::OutputWriteFailed, sink_.error, openPiecePath_);
  return fail(WriteResult::PngWriterFailed, 0, openPiecePath_);
}

void PackageWriter::releaseWriter() {
  // Runs first because it needs folder_, pngName_, pieceIndex_ and finishedPieces_, which are
  // cleared below.
  discardUnfinished();
  stopReadAhead();
  if (carrier_) carrier_->release();
  carrier_ = nullptr;
  // The carrier is released and forgotten without giving the entries back, since the table is
  // dropped anyway.
  carriedTable_ = false;
  entries_.clear();
  entries_.shrink_to_fit();
  entryCount_ = 0;
  folder_.clear();
  pngName_.clear();
  inputFile_.close();
  closePiece();
  buffer_.clear();
  buffer_.shrink_to_fit();
  observers_.clear();
}

}  // namespace pixcrate
