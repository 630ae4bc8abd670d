#include "engine/package/extractor.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>

#include "engine/package/format.h"
#include "engine/png/png_read.h"

namespace pixcrate {

namespace {

// Upper bound of one slice buffer. A caller may ask for a whole png in one
// step; the rows are then decoded and consumed in slices of at most this
// size, which changes nothing in the result but bounds the memory a huge
// png can claim.
constexpr uint64_t kMaxSliceBytes = 16u << 20;

bool isWindowsReservedChar(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' ||
         c == u'?' || c == u'*';
}

char16_t asciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript digits),
// CONIN$ and CONOUT$ name devices on Windows, with or without an
// extension, and whatever folder they appear in.
bool isWindowsDeviceName(const std::u16string& component) {
  size_t end = component.find(u'.');
  if (end == std::u16string::npos) end = component.size();
  while (end > 0 && component[end - 1] == u' ') --end;
  std::u16string base;
  for (size_t i = 0; i < end; ++i) base.push_back(asciiUpper(component[i]));
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL" || base == u"CONIN$" ||
      base == u"CONOUT$") {
    return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    return (d >= u'0' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

bool isSafeComponent(const std::u16string& component, NameRules rules) {
  if (component.empty() || component == u"." || component == u"..") return false;
  for (const char16_t c : component) {
    if (c == 0) return false;
    if (rules == NameRules::Windows && isWindowsReservedChar(c)) return false;
  }
  if (rules == NameRules::Windows) {
    // Windows drops trailing dots and spaces, so the file would not get
    // the name it was stored under.
    const char16_t last = component.back();
    if (last == u'.' || last == u' ') return false;
    if (isWindowsDeviceName(component)) return false;
  }
  return true;
}

bool isEntryFolder(const std::u16string& name) {
  return !name.empty() && platform::isSeparator(name.back());
}

// Results that damage in the piece being read can give: they stand only
// when the piece proves intact.
bool mayComeFromDamage(ExtractResult result) {
  switch (result) {
    case ExtractResult::BadRecord:
    case ExtractResult::UnsafeEntryName:
    case ExtractResult::StreamOverrun:
    case ExtractResult::TrailingData:
    case ExtractResult::SealedAltered:
    case ExtractResult::SealedUnsupported:
    case ExtractResult::WrongPassword: return true;
    default: return false;
  }
}

platform::FileTimes recordTimes(const uint8_t* fields) {
  platform::FileTimes times;
  times.creation = getU64(fields + kRecordCreationOffset);
  times.lastAccess = getU64(fields + kRecordAccessOffset);
  times.lastWrite = getU64(fields + kRecordWriteOffset);
  return times;
}

}  // namespace

bool isSafeEntryName(const std::u16string& name, NameRules rules) {
  if (name.empty() || platform::isSeparator(name.front())) return false;  // absolute or UNC
  // A drive letter is refused on every system, so that a package means the
  // same thing wherever it is restored.
  if (name.size() >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
    return false;
  }
  const size_t end = isEntryFolder(name) ? name.size() - 1 : name.size();
  size_t begin = 0;
  for (size_t i = 0; i <= end; ++i) {
    if (i < end && !platform::isSeparator(name[i])) continue;
    if (!isSafeComponent(name.substr(begin, i - begin), rules)) return false;
    begin = i + 1;
  }
  return true;
}

const char* extractResultText(ExtractResult result) {
  switch (result) {
    case ExtractResult::Continue: return "continue";
    case ExtractResult::PackageDone: return "package restored";
    case ExtractResult::WrongPassword: return "wrong password";
    case ExtractResult::PngOpenFailed: return "a package png cannot be opened";
    case ExtractResult::OutOfMemory: return "out of memory";
    case ExtractResult::OutputCreateFailed: return "a restored file or folder cannot be created";
    case ExtractResult::PngReaderFailed: return "a package png is damaged or truncated";
    case ExtractResult::PackageIncomplete: return "the package is incomplete";
    case ExtractResult::BadStep: return "invalid restore step";
    case ExtractResult::UnsafeEntryName: return "an entry name points outside the package folder";
    case ExtractResult::BadRecord: return "an entry record is damaged";
    case ExtractResult::StreamOverrun: return "the package ends before its last entry";
    case ExtractResult::OutputWriteFailed: return "writing a restored file failed";
    case ExtractResult::TrailingData: return "the package holds data after its last entry";
    case ExtractResult::SealedAltered:
      return "the sealed package was altered (changed, cut short, reordered or mixed with another "
             "package's pngs)";
    case ExtractResult::SealedUnsupported:
      return "the sealed package needs a later version of pixcrate";
    case ExtractResult::PiecesDamaged:
      return "pieces of the package are damaged or missing; the files in them were not restored";
  }
  return "unknown result";
}

Extractor::Extractor(PackageScanner& scanner, Keystreams& keystreams)
    : scanner_(scanner), keys_(keystreams) {}

Extractor::~Extractor() { closePiece(); }

void Extractor::setOutput(RestoreOutput* output) { nextOutput_ = output ? output : &files_; }

const std::u16string& Extractor::currentPath() const {
  return unsafeName_ ? *unsafeName_ : output_->currentPath();
}

void Extractor::closePiece() {
  png_.reset();
  pngFile_.close();
}

void Extractor::resetExtractor() {
  closePiece();
  output_->abandonEntry();
  output_ = nextOutput_;
  carriedOutput_ = nullptr;
  if (carriedReader_) carriedReader_->reset();
  carriedReader_ = nextCarriedReader_;
  checker_ = nextChecker_;
  keepDamaged_ = nextKeepDamaged_;
  passing_ = false;
  pending_ = ExtractResult::Continue;
  resyncing_ = false;
  lostFrom_ = 0;
  lostBegun_ = false;
  entryBegun_ = false;
  pieceDead_ = false;
  resumeFrom_ = 0;
  damagedPieces_.clear();
  lostEntries_.clear();
  lostNamesFromDamage_.clear();
  recordsInPiece_.clear();
  lostUnnamed_ = 0;
  grouping_ = scanner_.grouping();
  currentPackage_ = -1;
  recordLength_ = 0;
  record_.clear();
  entriesDone_ = 0;
  entryOffset_ = 0;
  contentLeft_ = 0;
  currentPiece_ = 0;
  rowsRead_ = 0;
  unsafeName_.reset();
  endError_ = 0;
  packageEnded_ = false;
  endResult_ = ExtractResult::Continue;
}

void Extractor::releaseReadState() {
  scanner_.releaseAll();
  resetExtractor();
  record_.shrink_to_fit();
}

ExtractResult Extractor::endPackage(ExtractResult result, int error) {
  closePiece();
  // A file cut short is not left behind: its earlier copy, if any, stays.
  // (A carried package first restores what it was handed, so it hears
  // of the end after.)
  output_->abandonEntry();
  // Entries held and never proved intact are not left behind.
  if (checker_) output_->discardHeld(false);
  if (carriedPackage()) carriedReader_->packageEnded();
  if (endError_ == 0) endError_ = error;
  record_.clear();
  currentPiece_ = 0;
  rowsRead_ = 0;
  packageEnded_ = true;
  endResult_ = result;
  return result;
}

ExtractResult Extractor::fromOutput(OutputStep step) {
  if (step != OutputStep::Stop) return ExtractResult::Continue;
  endError_ = output_->stopError();
  return output_->stopResult();
}

ExtractResult Extractor::finishEntry() {
  const ExtractResult result = fromOutput(output_->endEntry());
  record_.clear();
  recordLength_ = 0;
  entryOffset_ = 0;
  contentLeft_ = 0;
  ++entriesDone_;
  entryBegun_ = false;
  return result;
}

ExtractResult Extractor::openPiece(const PieceInfo& piece) {
  pngFile_ = platform::File::openRead(piece.path);
  if (!pngFile_) {
    endError_ = platform::lastError();
    return ExtractResult::PngOpenFailed;
  }
  png_.reset(pngCreateReader(&pngFile_, 0));
  if (!png_) return ExtractResult::PngReaderFailed;
  // The file may have changed since it was scanned; rows are only read
  // into buffers sized from the scan, so the image must still match it.
  // It is read as the scan read it: the same form expanded to the same
  // kind of rows.
  PngImageHeader ihdr;
  const PngRgbTransparency transparency = piece.transparencyAsAlpha
                                              ? PngRgbTransparency::AsAlpha
                                              : PngRgbTransparency::Ignore;
  if (!pngReadHeader(png_.get(), ihdr, transparency) || ihdr.width != piece.width ||
      ihdr.height != piece.height || ihdr.rowBytes != piece.rowBytes ||
      ihdr.rowBitDepth != piece.bitDepth || ihdr.rowAlpha != piece.alpha || ihdr.tooLarge) {
    return ExtractResult::PngReaderFailed;
  }
  rowsRead_ = 0;
  recordsInPiece_.clear();
  if (checker_) {
    // The checker hashes the rows where they are decoded: on the read-ahead
    // thread, beside this one.
    PieceChecker* const checker = checker_;
    const int index = currentPiece_;
    pngSetRowTap(png_.get(), [checker, index, offset = uint64_t{0}](const uint8_t* rows,
                                                                    size_t bytes) mutable {
      checker->pieceBytes(index, offset, rows, bytes);
      offset += bytes;
    });
  }
  // Rows are inflated on a second thread while this one restores; without
  // a thread they are read here, with the same results.
  pngStartReadAhead(png_.get());
  keys_.RecordKeystream.Seed(piece.seed);
  // The header's scrambled bytes, from the magic to the end of the password.
  const int headerDraws = headerLength(piece.passwordLength) - static_cast<int>(kHeaderMagicOffset);
  for (int k = 0; k < headerDraws; ++k) keys_.RecordKeystream.Next();
  keys_.ContentKeystream.Seed(piece.seed);
  if (resyncing_) resumeIn(piece);
  return ExtractResult::Continue;
}

bool Extractor::opensWith(const PieceInfo& piece,
                          const std::optional<std::u16string>& password) const {
  if (piece.passwordLength == 0) return true;
  if (!piece.password) return false;
  if (carriedReader_ && carriedReader_->carries(*piece.password)) return true;
  return password && *password == *piece.password;
}

ExtractResult Extractor::openingPiece(const PackageInfo& package, int first,
                                      const std::optional<std::u16string>& password,
                                      const PieceInfo*& opening) {
  const PieceInfo& piece = *package.pieces[static_cast<size_t>(first)];
  opening = &piece;
  // Without checks, or when the png is the piece recorded, its header
  // says how the package opens.
  if (opensWith(piece, password) || !checker_ || checker_->pngIntact(first, piece.path)) {
    return ExtractResult::Continue;
  }
  // Its header is damaged: another piece says how the package opens (the
  // damaged one is then found as it is read).
  bool others = false;
  for (const PieceInfo* other : package.pieces) {
    if (!other || other == &piece) continue;
    others = true;
    if (opensWith(*other, password)) {
      opening = other;
      return ExtractResult::Continue;
    }
  }
  if (others) return ExtractResult::Continue;  // and the password is refused
  // The only piece there is is damaged: nothing of it can be restored.
  damagedPieces_.push_back(first);
  lostUnnamed_ = package.entryCount;
  return ExtractResult::PiecesDamaged;
}

void Extractor::pieceDamaged(int pieceIndex) {
  damagedPieces_.push_back(pieceIndex);
  if (!resyncing_) {
    // What is held ends in this piece, and the entry in hand touches it;
    // the entry in hand goes first, so that the folders made for it are
    // empty when the held ones go.
    output_->abandonEntry();
    std::sort(recordsInPiece_.begin(), recordsInPiece_.end());
    const auto readHere = [this](const std::u16string& name) {
      return std::binary_search(recordsInPiece_.begin(), recordsInPiece_.end(),
                                std::hash<std::u16string>{}(name));
    };
    for (std::u16string& path : output_->discardHeld(keepDamaged_)) {
      lostNamesFromDamage_.push_back(readHere(path));
      lostEntries_.push_back(std::move(path));
    }
    lostFrom_ = entriesDone_;
    lostBegun_ = entryBegun_;
    if (entryBegun_) {
      lostNamesFromDamage_.push_back(readHere(entryName_));
      lostEntries_.push_back(entryName_);
    }
    resyncing_ = true;
  }
  record_.clear();
  recordLength_ = 0;
  entryOffset_ = 0;
  contentLeft_ = 0;
  entryBegun_ = false;
  passing_ = true;
  pending_ = ExtractResult::Continue;
}

void Extractor::resumeIn(const PieceInfo& piece) {
  passing_ = true;  // unless the checker knows where a record starts here
  const ResumePoint at = checker_->resumePoint(currentPiece_);
  const uint64_t headerEnd = kHeaderFixedLength + 2u * piece.passwordLength;
  const uint64_t capacity = static_cast<uint64_t>(piece.rowBytes) * piece.height;
  if (!at.any || at.offset < headerEnd || at.offset >= capacity ||
      at.recordBytesBefore > at.offset - headerEnd || at.entryIndex < lostFrom_) {
    return;
  }
  for (uint32_t k = 0; k < at.recordBytesBefore; ++k) keys_.RecordKeystream.Next();
  if (piece.flags & kFlagFullEncryption) {
    // The contents ahead of the record moved the content keystream.
    uint64_t left = at.offset - headerEnd - at.recordBytesBefore;
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(left, 64u << 10)));
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
      keys_.ContentKeystream.SubtractKeystream(scratch.data(), n);
      left -= n;
    }
  }
  lostUnnamed_ += std::max(0, at.entryIndex - lostFrom_ - (lostBegun_ ? 1 : 0));
  entriesDone_ = at.entryIndex;
  resumeFrom_ = at.offset;
  resyncing_ = false;
  passing_ = false;
}

ExtractResult Extractor::endChecked(const PackageInfo& package) {
  if (resyncing_) {
    lostUnnamed_ += std::max(0, package.entryCount - lostFrom_ - (lostBegun_ ? 1 : 0));
    resyncing_ = false;
  }
  return ExtractResult::PiecesDamaged;
}

ExtractResult Extractor::pieceEnded(const PackageInfo& package) {
  bool intact = !pieceDead_;
  // The rest of the png to its end: a damaged chunk after the rows counts.
  if (intact) intact = pngReadEnd(png_.get());
  if (intact) intact = checker_->pieceIntact(currentPiece_);
  if (!intact && !pieceDead_) pieceDamaged(currentPiece_);
  if (intact && !resyncing_) {
    output_->commitHeld();
    if (pending_ != ExtractResult::Continue) return pending_;
  }
  recordsInPiece_.clear();
  closePiece();
  pieceDead_ = false;
  passing_ = false;
  pending_ = ExtractResult::Continue;
  const bool last = currentPiece_ + 1 >= package.pieceCount;
  if (damagedPieces_.empty()) {
    if (entriesDone_ >= package.entryCount) {
      // A piece past the one the stream ends in holds nothing it should.
      return last ? ExtractResult::PackageDone : ExtractResult::TrailingData;
    }
    if (last) return ExtractResult::StreamOverrun;
  } else if (last) {
    return endChecked(package);
  }
  nextPiece();
  return ExtractResult::Continue;
}

void Extractor::nextPiece() {
  ++currentPiece_;
  rowsRead_ = 0;
  resumeFrom_ = 0;
}

ExtractResult Extractor::missingPiece(const PackageInfo& package) {
  pieceDamaged(currentPiece_);
  passing_ = false;
  if (currentPiece_ + 1 >= package.pieceCount) return endPackage(endChecked(package));
  nextPiece();
  return ExtractResult::Continue;
}

ExtractResult Extractor::extractStep(int packageIndex, int pieceIndex, int rowCount,
                                     const std::optional<std::u16string>& password) {
  // The scanner regrouped its pieces since: the package stepped so far is
  // gone.
  if (grouping_ != scanner_.grouping()) resetExtractor();
  if (packageIndex < 0 || packageIndex >= scanner_.packageCount() || !scanner_.destination()) {
    return ExtractResult::BadStep;
  }
  const PackageInfo& package = scanner_.package(packageIndex);
  const bool switched = packageIndex != currentPackage_;
  // Only a checked package is read with pieces missing.
  if (!package.complete() && !(switched ? nextChecker_ : checker_)) {
    return ExtractResult::PackageIncomplete;
  }
  if (switched) {
    resetExtractor();
    currentPackage_ = packageIndex;
  }
  if (packageEnded_) return endResult_;

  if (package.pieces.empty() || pieceIndex < 0 || pieceIndex != currentPiece_ ||
      static_cast<size_t>(pieceIndex) >= package.pieces.size() ||
      (!package.pieces[static_cast<size_t>(pieceIndex)] && !checker_)) {
    return endPackage(ExtractResult::BadStep);
  }
  const PieceInfo* const present = package.pieces[static_cast<size_t>(pieceIndex)];

  if (switched) {
    // The header of the first piece there is says how the package opens.
    const int first = scanner_.firstPresentPiece(packageIndex);
    if (first < 0) return endPackage(ExtractResult::PackageIncomplete);
    const PieceInfo* opening = nullptr;
    const ExtractResult refused = openingPiece(package, first, password, opening);
    if (refused != ExtractResult::Continue) return endPackage(refused);
    const PieceInfo& piece = *opening;
    if (carriedReader_ && piece.password && carriedReader_->carries(*piece.password)) {
      // The marker itself is no password of a carried package: the one
      // given is checked by its reader.
      if (!password) return endPackage(ExtractResult::WrongPassword);
      output_ = &carriedReader_->open(*output_, *password, package.idBytes,
                                      static_cast<uint16_t>(package.pieceCount));
      carriedOutput_ = output_;
    } else if (piece.passwordLength != 0 &&
               (!password || !piece.password || *password != *piece.password)) {
      // Compared whole, not up to a first NUL: an empty password must never
      // match a stored one, however the stored one begins.
      return endPackage(ExtractResult::WrongPassword);
    }
    output_->beginPackage(*scanner_.destination() + package.id);
    output_->holdEntries(checker_ != nullptr);
  }

  if (!present) return missingPiece(package);
  const PieceInfo& piece = *present;
  if (piece.height <= rowsRead_ || rowCount < 1) return endPackage(ExtractResult::BadStep);
  const uint32_t rows = std::min(static_cast<uint32_t>(rowCount), piece.height - rowsRead_);
  const uint32_t rowsBefore = rowsRead_;

  if (!pngFile_ && !pieceDead_) {
    const ExtractResult opened = openPiece(piece);
    if (opened != ExtractResult::Continue) {
      if (!checker_ || (opened != ExtractResult::PngOpenFailed &&
                        opened != ExtractResult::PngReaderFailed)) {
        return endPackage(opened);
      }
      // A png that cannot be read is a damaged piece: its rows are passed
      // over.
      closePiece();
      pieceDamaged(currentPiece_);
      pieceDead_ = true;
    }
  }
  if (!pieceDead_) {
    const ExtractResult consumed = consumeRows(package, piece, rows);
    if (consumed != ExtractResult::Continue) {
      if (!checker_ || consumed != ExtractResult::PngReaderFailed) return endPackage(consumed);
      closePiece();
      pieceDamaged(currentPiece_);
      pieceDead_ = true;
    }
  }
  if (pieceDead_) rowsRead_ = rowsBefore + rows;
  return afterRows(package, piece);
}

ExtractResult Extractor::consumeRows(const PackageInfo& package, const PieceInfo& piece,
                                     uint32_t rows) {
  const uint64_t rowBytes = piece.rowBytes;
  const uint32_t sliceRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kMaxSliceBytes / rowBytes, 1, rows));
  for (uint32_t left = rows; left > 0;) {
    const bool entriesLeft = entriesDone_ < package.entryCount;
    if (!entriesLeft && !readToEnd_ && !checker_) break;
    // The reader's own rows, descrambled and written in place: no copy.
    uint8_t* slice = nullptr;
    size_t given = 0;
    if (!pngBorrowRows(png_.get(), std::min(left, sliceRows), static_cast<size_t>(rowBytes), slice,
                       given)) {
      return ExtractResult::PngReaderFailed;
    }
    const uint32_t count = static_cast<uint32_t>(given);
    const uint64_t start = rowsRead_ * rowBytes;
    const uint64_t end = start + count * rowBytes;
    rowsRead_ += count;
    left -= count;
    if (passing_) continue;
    uint64_t streamEnd = start;
    if (entriesLeft) {
      const ExtractResult consumed = consumeSlice(package, piece, slice, start, end);
      if (consumed != ExtractResult::Continue) {
        if (!checker_ || !mayComeFromDamage(consumed)) return consumed;
        // Whether it stands is known at the piece's end.
        pending_ = consumed;
        passing_ = true;
        continue;
      }
      streamEnd = streamEnd_;
    }
    // Checking to the end: what follows the last entry was written as zeros.
    if ((readToEnd_ || checker_) && entriesDone_ >= package.entryCount &&
        std::any_of(slice + (std::max(streamEnd, start) - start), slice + (end - start),
                    [](uint8_t b) { return b != 0; })) {
      if (!checker_) return ExtractResult::TrailingData;
      pending_ = ExtractResult::TrailingData;
      passing_ = true;
    }
  }
  return ExtractResult::Continue;
}

ExtractResult Extractor::afterRows(const PackageInfo& package, const PieceInfo& piece) {
  if (checker_) {
    if (rowsRead_ < piece.height) return ExtractResult::Continue;
    const ExtractResult ended = pieceEnded(package);
    return ended == ExtractResult::Continue ? ended : endPackage(ended);
  }
  if (entriesDone_ >= package.entryCount) {
    if (!readToEnd_) return endPackage(ExtractResult::PackageDone);
    if (rowsRead_ < piece.height) return ExtractResult::Continue;
    if (!pngReadEnd(png_.get())) return endPackage(ExtractResult::PngReaderFailed);
    // A piece past the one the stream ends in holds nothing it should.
    if (currentPiece_ + 1 < package.pieceCount) return endPackage(ExtractResult::TrailingData);
    return endPackage(ExtractResult::PackageDone);
  }
  if (rowsRead_ >= piece.height) {
    if (readToEnd_ && !pngReadEnd(png_.get())) return endPackage(ExtractResult::PngReaderFailed);
    closePiece();
    // The stream has nowhere left to go: the entry count promised more
    // than the pieces hold.
    if (currentPiece_ + 1 >= package.pieceCount) return endPackage(ExtractResult::StreamOverrun);
    ++currentPiece_;
    rowsRead_ = 0;
  }
  return ExtractResult::Continue;
}

ExtractResult Extractor::consumeSlice(const PackageInfo& package, const PieceInfo& piece,
                                      uint8_t* slice, uint64_t start, uint64_t end) {
  KeystreamGenerator& record = keys_.RecordKeystream;
  const uint64_t headerEnd = kHeaderFixedLength + 2u * piece.passwordLength;
  uint64_t p = std::min(std::max({start, headerEnd, resumeFrom_}), end);
  while (p < end && entriesDone_ < package.entryCount) {
    uint8_t* const at = slice + (p - start);
    if (entryOffset_ == 0) {
      recordLength_ = static_cast<uint8_t>(*at - record.Next()) << 8;
      entryOffset_ = 1;
      ++p;
    } else if (entryOffset_ == 1) {
      recordLength_ |= static_cast<uint8_t>(*at - record.Next());
      entryOffset_ = 2;
      ++p;
      // Every record holds its fixed fields and whole UTF-16 units; the
      // 16-bit length itself bounds the buffer to 64 KiB.
      if (recordLength_ < kRecordFixedLength || recordLength_ % 2 != 0) {
        return ExtractResult::BadRecord;
      }
      try {
        record_.assign(recordLength_, 0);
      } catch (const std::bad_alloc&) {
        return ExtractResult::OutOfMemory;
      }
      putU16(record_.data(), static_cast<uint16_t>(recordLength_));
    } else if (entryOffset_ < recordLength_) {
      const uint64_t take = std::min<uint64_t>(recordLength_ - entryOffset_, end - p);
      uint8_t* const into = record_.data() + entryOffset_;
      for (uint64_t k = 0; k < take; ++k) into[k] = static_cast<uint8_t>(at[k] - record.Next());
      entryOffset_ += static_cast<int64_t>(take);
      p += take;
      if (entryOffset_ == recordLength_) {
        const ExtractResult completed = completeRecord();
        if (completed != ExtractResult::Continue) return completed;
      }
    } else {
      uint64_t taken = 0;
      const ExtractResult written = writeContent(piece, at, end - p, taken);
      if (written != ExtractResult::Continue) return written;
      p += taken;
    }
  }
  streamEnd_ = p;
  return ExtractResult::Continue;
}

ExtractResult Extractor::completeRecord() {
  const size_t nameLength = (recordLength_ - kRecordFixedLength) / 2;
  const uint8_t* const r = record_.data();
  EntryMeta meta;
  try {
    meta.name = getUtf16le(r + 2, nameLength);
  } catch (const std::bad_alloc&) {
    return ExtractResult::OutOfMemory;
  }
  if (!isSafeEntryName(meta.name)) {
    unsafeName_ = std::move(meta.name);
    return ExtractResult::UnsafeEntryName;
  }
  const uint8_t* const fields = r + 2 + 2 * nameLength;
  meta.folder = isEntryFolder(meta.name);
  meta.size = getU64(fields + kRecordSizeOffset);
  meta.times = recordTimes(fields);
  meta.attributes = getU32(fields + kRecordAttributesOffset);
  // Only a file longer than 32 bytes has contents after its record.
  contentLeft_ = !meta.folder && meta.size > kFirstBytesLength ? meta.size - kFirstBytesLength : 0;
  const size_t firstLength =
      meta.folder ? 0 : static_cast<size_t>(std::min<uint64_t>(meta.size, kFirstBytesLength));
  const OutputStep step = output_->beginEntry(meta, fields + kRecordFirstBytesOffset, firstLength);
  if (step == OutputStep::Stop) return fromOutput(step);
  entryBegun_ = true;
  if (checker_) {
    entryName_ = meta.name;
    recordsInPiece_.push_back(std::hash<std::u16string>{}(meta.name));
  }
  if (contentLeft_ == 0) return finishEntry();
  return ExtractResult::Continue;
}

ExtractResult Extractor::writeContent(const PieceInfo& piece, uint8_t* bytes, uint64_t available,
                                      uint64_t& taken) {
  // Unsigned throughout: a hostile size near 2^64 must not wrap; `left` is
  // at least 1 here, since an entry without contents ends with its record.
  if (contentLeft_ == 0) return ExtractResult::BadRecord;
  taken = std::min(contentLeft_, available);
  // Descrambled even when the output skips the entry: the keystream must
  // move past the bytes.
  if (piece.flags & kFlagFullEncryption) {
    keys_.ContentKeystream.SubtractKeystream(bytes, static_cast<size_t>(taken));
  }
  const ExtractResult written = fromOutput(output_->write(bytes, static_cast<size_t>(taken)));
  if (written != ExtractResult::Continue) return written;
  contentLeft_ -= taken;
  if (contentLeft_ != 0) return ExtractResult::Continue;
  return finishEntry();
}

}  // namespace pixcrate
