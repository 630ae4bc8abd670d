#include "engine/extractor.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/format.h"
#include "engine/png_read.h"

namespace pixcrate {

namespace {

// Upper bound of one slice buffer. A caller may ask for a whole png in one
// step; the rows are then decoded and consumed in slices of at most this
// size, which changes nothing in the result but bounds the memory a huge
// png can claim.
constexpr uint64_t kMaxSliceBytes = 16u << 20;

// Attribute bits a restore may set; the rest (folder, reparse point,
// compression, ...) describe how the original was stored, and Windows
// refuses or ignores them.
constexpr uint32_t kRestorableAttributes = 0x01 | 0x02 | 0x04 | 0x20 | 0x100 | 0x1000 | 0x2000;
constexpr uint32_t kAttrNormal = 0x80;

uint32_t restorableAttributes(uint32_t attributes) {
  const uint32_t kept = attributes & kRestorableAttributes;
  return kept != 0 ? kept : kAttrNormal;  // Windows wants "normal" rather than no bits at all
}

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

platform::FileTimes recordTimes(const uint8_t* fields) {
  platform::FileTimes times;
  times.creation = getU64(fields + kRecordCreationOffset);
  times.lastAccess = getU64(fields + kRecordAccessOffset);
  times.lastWrite = getU64(fields + kRecordWriteOffset);
  return times;
}

std::u16string withoutTrailingSeparators(std::u16string path) {
  while (path.size() > 1 && platform::isSeparator(path.back())) path.pop_back();
  return path;
}

// Tries names until one is free: a temporary name is never one that exists.
constexpr int kTempNameAttempts = 64;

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
  }
  return "unknown result";
}

Extractor::Extractor(PackageScanner& scanner, Keystreams& keystreams)
    : scanner_(scanner), keys_(keystreams) {
  scanner_.attachExtractor(this);
}

Extractor::~Extractor() {
  closePiece();
  if (scanner_.attachedExtractor() == this) scanner_.attachExtractor(nullptr);
}

void Extractor::closePiece() {
  png_.reset();
  pngFile_.close();
}

void Extractor::abandonOutput() {
  outputFile_.close();
  if (!tempPath_.empty()) platform::removeFile(tempPath_);
  tempPath_.clear();
  skipping_ = false;
}

std::vector<SkippedEntry> Extractor::takeSkippedEntries() {
  std::vector<SkippedEntry> out;
  out.swap(skipped_);
  return out;
}

void Extractor::resetExtractor() {
  closePiece();
  abandonOutput();
  currentPackage_ = -1;
  recordLength_ = 0;
  record_.clear();
  entriesDone_ = 0;
  entryOffset_ = 0;
  currentPiece_ = 0;
  rowsRead_ = 0;
  currentPath_.clear();
  packageFolder_.clear();
  verifiedFolders_.clear();
  skipped_.clear();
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
  abandonOutput();
  if (endError_ == 0) endError_ = error;
  record_.clear();
  currentPiece_ = 0;
  rowsRead_ = 0;
  packageEnded_ = true;
  endResult_ = result;
  return result;
}

void Extractor::finishEntry() {
  record_.clear();
  recordLength_ = 0;
  entryOffset_ = 0;
  ++entriesDone_;
}

ExtractResult Extractor::openPiece(const PieceInfo& piece) {
  pngFile_ = platform::File::openRead(piece.path);
  if (!pngFile_) return ExtractResult::PngOpenFailed;
  png_.reset(pngCreateReader(&pngFile_, 0));
  if (!png_) return ExtractResult::PngReaderFailed;
  // The file may have changed since it was scanned; rows are only read
  // into buffers sized from the scan, so the image must still match it.
  PngImageHeader ihdr;
  if (!pngReadHeader(png_.get(), ihdr) || ihdr.width != piece.width ||
      ihdr.height != piece.height || ihdr.rowBytes != piece.rowBytes || ihdr.interlace != 0) {
    return ExtractResult::PngReaderFailed;
  }
  rowsRead_ = 0;
  keys_.RecordKeystream.Seed(piece.seed);
  // The header's scrambled bytes, from the magic to the end of the password.
  const int headerDraws = headerLength(piece.passwordLength) - static_cast<int>(kHeaderMagicOffset);
  for (int k = 0; k < headerDraws; ++k) keys_.RecordKeystream.Next();
  keys_.ContentKeystream.Seed(piece.seed);
  return ExtractResult::Continue;
}

ExtractResult Extractor::extractStep(int packageIndex, int pieceIndex, int rowCount,
                                     const std::optional<std::u16string>& password) {
  if (packageIndex < 0 || packageIndex >= scanner_.packageCount() || !scanner_.destination()) {
    return ExtractResult::BadStep;
  }
  PackageInfo& package = scanner_.package(packageIndex);
  if (!package.complete()) return ExtractResult::PackageIncomplete;

  const bool switched = packageIndex != currentPackage_;
  if (switched) {
    resetExtractor();
    currentPackage_ = packageIndex;
    packageFolder_ = *scanner_.destination() + package.id;
  }
  if (packageEnded_) return endResult_;

  if (package.pieces.empty() || pieceIndex < 0 || pieceIndex != currentPiece_ ||
      static_cast<size_t>(pieceIndex) >= package.pieces.size() ||
      !package.pieces[static_cast<size_t>(pieceIndex)]) {
    return endPackage(ExtractResult::BadStep);
  }
  const PieceInfo& piece = *package.pieces[static_cast<size_t>(pieceIndex)];
  if (piece.height <= rowsRead_ || rowCount < 1) return endPackage(ExtractResult::BadStep);
  const uint32_t rows = std::min(static_cast<uint32_t>(rowCount), piece.height - rowsRead_);

  if (switched && piece.passwordLength != 0 && package.result == 0) {
    // Compared whole, not up to a first NUL: an empty password must never
    // match a stored one, however the stored one begins.
    if (!password || !piece.password || *password != *piece.password) {
      return endPackage(ExtractResult::WrongPassword);
    }
  }
  if (package.result != 0) return endPackage(static_cast<ExtractResult>(package.result));

  if (!pngFile_) {
    const ExtractResult opened = openPiece(piece);
    if (opened == ExtractResult::PngOpenFailed) return endPackage(opened, platform::lastError());
    if (opened != ExtractResult::Continue) return endPackage(opened);
  }

  const uint64_t rowBytes = piece.rowBytes;
  const uint32_t sliceRows =
      static_cast<uint32_t>(std::clamp<uint64_t>(kMaxSliceBytes / rowBytes, 1, rows));
  std::vector<uint8_t> slice;
  try {
    slice.resize(static_cast<size_t>(sliceRows * rowBytes));
  } catch (const std::bad_alloc&) {
    return endPackage(ExtractResult::OutOfMemory);
  }
  for (uint32_t left = rows; left > 0 && entriesDone_ < package.entryCount;) {
    const uint32_t count = std::min(left, sliceRows);
    if (!pngReadRows(png_.get(), slice.data(), count, static_cast<size_t>(rowBytes))) {
      return endPackage(ExtractResult::PngReaderFailed);
    }
    const uint64_t start = rowsRead_ * rowBytes;
    rowsRead_ += count;
    left -= count;
    const ExtractResult consumed =
        consumeSlice(package, piece, slice.data(), start, start + count * rowBytes);
    if (consumed != ExtractResult::Continue) return endPackage(consumed);
  }

  if (entriesDone_ >= package.entryCount) return endPackage(ExtractResult::PackageDone);
  if (rowsRead_ >= piece.height) {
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
  uint64_t p = std::min(std::max(start, headerEnd), end);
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
  return ExtractResult::Continue;
}

bool Extractor::prepareFolder(const std::u16string& folder, SkippedEntry& problem) {
  // The folders from the package folder down to `folder` are created or
  // checked once each, so an entry costs time in proportion to its own
  // path and not to its depth. A link among them is never followed: the
  // restore writes inside the package folder only.
  std::vector<size_t> ends;
  size_t end = folder.size();
  while (end > 0) {
    if (verifiedFolders_.count(folder.substr(0, end)) != 0) break;
    ends.push_back(end);
    if (end <= packageFolder_.size()) break;
    size_t separator = end - 1;
    while (separator > packageFolder_.size() && !platform::isSeparator(folder[separator])) {
      --separator;
    }
    end = separator;
  }
  for (size_t k = ends.size(); k-- > 0;) {
    const std::u16string prefix = folder.substr(0, ends[k]);
    platform::PathInfo info = platform::queryPath(prefix);
    if (info.kind == platform::PathKind::Unreadable) {
      // The destination is the user's choice: its missing folders are made
      // as they are named, links and all.
      if (ends[k] == packageFolder_.size()) platform::makeDirectories(*scanner_.destination());
      if (!platform::createDirectory(prefix)) {
        const int error = platform::lastError();
        // Another restore may have made it meanwhile.
        info = platform::queryPath(prefix);
        if (info.kind == platform::PathKind::Unreadable) {
          problem = {prefix, EntryProblem::CreateFailed, error, {}};
          return false;
        }
      } else {
        info = platform::queryPath(prefix);
      }
    }
    if (info.link) {
      problem = {prefix, EntryProblem::LinkInPath, 0, {}};
      return false;
    }
    if (info.kind != platform::PathKind::Folder) {
      problem = {prefix, EntryProblem::NotAFolder, 0, {}};
      return false;
    }
    verifiedFolders_.insert(prefix);
  }
  return true;
}

ExtractResult Extractor::skipEntry(EntryProblem problem, int error) {
  // A full disk stops the package; any other refusal costs this entry only.
  if (problem == EntryProblem::CreateFailed && platform::isDiskFull(error)) {
    return ExtractResult::OutputCreateFailed;
  }
  skipped_.push_back({currentPath_, problem, error, {}});
  return ExtractResult::Continue;
}

ExtractResult Extractor::completeRecord() {
  const size_t nameLength = (recordLength_ - kRecordFixedLength) / 2;
  const uint8_t* const r = record_.data();
  std::u16string name;
  try {
    name = getUtf16le(r + 2, nameLength);
    if (!isSafeEntryName(name)) {
      currentPath_ = std::move(name);
      return ExtractResult::UnsafeEntryName;
    }
    std::u16string path = packageFolder_;
    path.push_back(platform::kNativeSeparator);
    for (const char16_t c : name) path.push_back(platform::isSeparator(c) ? platform::kNativeSeparator : c);
    currentPath_ = std::move(path);
  } catch (const std::bad_alloc&) {
    return ExtractResult::OutOfMemory;
  }

  const uint8_t* const fields = r + 2 + 2 * nameLength;
  const uint64_t size = getU64(fields + kRecordSizeOffset);
  const bool folderEntry = isEntryFolder(name);
  // Only a file longer than 32 bytes has contents after its record.
  const bool contentsFollow = !folderEntry && size > kFirstBytesLength;
  const auto skip = [&](const SkippedEntry& problem) {
    // Without its own folder nothing of the package can be restored.
    if (problem.path == packageFolder_) {
      currentPath_ = packageFolder_;
      return endPackage(ExtractResult::OutputCreateFailed, problem.error);
    }
    const ExtractResult result = skipEntry(problem.problem, problem.error);
    if (result != ExtractResult::Continue) return endPackage(result, problem.error);
    skipped_.back().blocker = problem.path;
    if (contentsFollow) {
      skipping_ = true;
    } else {
      finishEntry();
    }
    return ExtractResult::Continue;
  };

  const std::u16string target = withoutTrailingSeparators(currentPath_);
  const size_t parentEnd = platform::nameOffset(target);
  SkippedEntry problem;
  const auto depth = std::count_if(name.begin(), name.end() - (folderEntry ? 1 : 0),
                                   [](char16_t c) { return platform::isSeparator(c); });
  if (depth > kMaxEntryDepth) return skip({currentPath_, EntryProblem::TooDeep, 0, {}});
  if (!prepareFolder(folderEntry ? target : target.substr(0, parentEnd - 1), problem)) {
    return skip(problem);
  }

  if (folderEntry) {
    platform::setTimes(target, recordTimes(fields));
    platform::setAttributes(target, restorableAttributes(getU32(fields + kRecordAttributesOffset)));
    finishEntry();
    return ExtractResult::Continue;
  }

  const std::u16string folder = target.substr(0, parentEnd);
  platform::File file;
  int error = 0;
  for (int attempt = 0; attempt < kTempNameAttempts && !file; ++attempt) {
    tempPath_ = folder + u".pixcrate-" + platform::fromUtf8(std::to_string(++tempCounter_)) + u".part";
    file = platform::File::createNew(tempPath_);
    error = platform::lastError();
    if (!file && !platform::isAlreadyExists(error)) break;
  }
  if (!file) {
    tempPath_.clear();
    return skip({currentPath_, EntryProblem::CreateFailed, error, {}});
  }
  outputFile_ = std::move(file);
  const uint8_t* const firstBytes = fields + kRecordFirstBytesOffset;
  const size_t firstLength = static_cast<size_t>(std::min<uint64_t>(size, kFirstBytesLength));
  if (firstLength != 0 && !outputFile_.write(firstBytes, firstLength)) {
    return endPackage(ExtractResult::OutputWriteFailed, platform::lastError());
  }
  if (!contentsFollow) return finishFile(fields);
  return ExtractResult::Continue;
}

ExtractResult Extractor::finishFile(const uint8_t* fields) {
  // The times go on last, since every write moves the last-write time.
  outputFile_.setTimes(recordTimes(fields));
  outputFile_.close();
  if (!platform::moveFile(tempPath_, currentPath_, true)) {
    const int error = platform::lastError();
    platform::removeFile(tempPath_);
    tempPath_.clear();
    const ExtractResult result = skipEntry(EntryProblem::CreateFailed, error);
    if (result != ExtractResult::Continue) return endPackage(result, error);
    finishEntry();
    return ExtractResult::Continue;
  }
  tempPath_.clear();
  platform::setAttributes(currentPath_,
                          restorableAttributes(getU32(fields + kRecordAttributesOffset)));
  finishEntry();
  return ExtractResult::Continue;
}

ExtractResult Extractor::writeContent(const PieceInfo& piece, uint8_t* bytes, uint64_t available,
                                      uint64_t& taken) {
  // Only a file longer than 32 bytes keeps its record past its end.
  if (!outputFile_ && !skipping_) return ExtractResult::BadRecord;
  const size_t nameLength = (recordLength_ - kRecordFixedLength) / 2;
  const uint8_t* const fields = record_.data() + 2 + 2 * nameLength;
  const uint64_t size = getU64(fields + kRecordSizeOffset);
  // Unsigned throughout: a hostile size near 2^64 must not wrap. What was
  // consumed never exceeds size - 32, so `left` is at least 1 here.
  const uint64_t consumed = static_cast<uint64_t>(entryOffset_) - recordLength_;
  const uint64_t left = size - kFirstBytesLength - consumed;
  taken = std::min(left, available);
  // A skipped entry's bytes are descrambled too: the keystream must move
  // past them.
  if (piece.flags & kFlagFullEncryption) {
    keys_.ContentKeystream.SubtractKeystream(bytes, static_cast<size_t>(taken));
  }
  if (!skipping_ && !outputFile_.write(bytes, static_cast<size_t>(taken))) {
    return endPackage(ExtractResult::OutputWriteFailed, platform::lastError());
  }
  entryOffset_ += static_cast<int64_t>(taken);
  if (taken < left) return ExtractResult::Continue;
  if (skipping_) {
    skipping_ = false;
    finishEntry();
    return ExtractResult::Continue;
  }
  return finishFile(fields);
}

}  // namespace pixcrate
