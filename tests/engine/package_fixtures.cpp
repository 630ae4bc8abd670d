/*
 * Test helpers that build and inspect packages on disk: making folder links and removing trees
 * through folder handles, building a file tree with set write times and reading it back, packing
 * dropped paths through PackageWriter with a fixed clock, restoring each scanned package step by
 * step through Extractor, and encoding raw byte streams as PNG with libpng. PieceStream writes a
 * piece's byte stream by hand. Its header bytes after the first two are added to the record
 * keystream, records continue that keystream, and content is added to the content keystream only
 * under full encryption. Both keystreams are seeded once from the header's seed, so PieceStream's
 * calls must follow stream order.
 */
#include "package_fixtures.h"

#include <png.h>

#include <algorithm>

#include "engine/package/package_writer.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include <cstring>

namespace pixcrate::testing {

namespace {

// Days from 1601-01-01 to the given date (proleptic Gregorian calendar).
int64_t daysSince1601(int year, int month, int day) {
  // January and February count as the end of the previous year, so the leap day falls last; era
  // counts whole 400-year cycles and floors for negative years.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // The day of the year counts from 1 March: March 1 gives (153*0+2)/5 + 0 = 0, and February 1
  // gives (153*11+2)/5 + 0 = 337.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysSince1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return daysSince1970 + 134774;  // 1601-01-01 to 1970-01-01
}

// Forward slashes make names compare the same on every system.
std::u16string treeName(const std::u16string& relative) {
  std::u16string out = relative;
  std::replace(out.begin(), out.end(), u'\\', u'/');
  return out;
}

}  // namespace

#ifdef _WIN32
namespace {
// A junction: a mount-point reparse point on an empty folder.
bool makeJunction(const std::filesystem::path& target, const std::filesystem::path& link,
                  std::string& why) {
  std::error_code ec;
  if (!std::filesystem::create_directory(link, ec)) {
    why = ec.message();
    return false;
  }
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  // Both names are stored with their terminating nulls, hence the extra unit each; 8 bytes of tag
  // and length and 8 bytes of name offsets and lengths come before them.
  const size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<uint8_t> buffer(8 + 8 + pathBytes);
  auto put16 = [&](size_t at, size_t value) {
    buffer[at] = static_cast<uint8_t>(value & 0xFF);
    buffer[at + 1] = static_cast<uint8_t>(value >> 8);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  // The data length counts everything after the first 8 bytes, while the stored name lengths leave
  // out the nulls.
  put16(4, 8 + pathBytes);                                   // ReparseDataLength
  put16(8, 0);                                               // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));            // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));      // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));                 // PrintNameLength
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  // The folder must already exist; it is opened as a reparse point itself, and backup semantics
  // are required to open a folder at all.
  HANDLE h = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot open the folder for a junction: error " + std::to_string(GetLastError());
    std::filesystem::remove(link, ec);
    return false;
  }
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // The error is read before CloseHandle, which could otherwise replace it.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    // Appends to the reason left by the failed symbolic link attempt, so both failures are
    // reported.
    why += "; no junction either: error " + std::to_string(error);
    std::filesystem::remove(link, ec);
    return false;
  }
  return true;
}
}  // namespace
#endif

// Makes link point to the folder target and returns true on success, leaving the reason in why on
// failure. On Windows, a symbolic link is tried without privilege and then checked on disk, with a
// junction as the fallback.
bool makeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string& why) {
#ifdef _WIN32
  // The library's symlink calls are not implemented for this system.
  // Some systems say yes and make nothing: the link must be there after.
  const BOOL made = CreateSymbolicLinkW(link.wstring().c_str(),
                                        std::filesystem::absolute(target).wstring().c_str(),
                                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* without privilege */);
  const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
  if (made && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return true;
  }
  why = made ? "a symbolic link was reported made but is not there"
             : "no symbolic link: error " + std::to_string(GetLastError());
  // Whatever stands at link without being a reparse point is removed, because makeJunction must
  // create the folder afresh.
  if (attributes != INVALID_FILE_ATTRIBUTES) RemoveDirectoryW(link.wstring().c_str());
  return makeJunction(target, link, why);
#else
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  why = ec.message();
  return !ec;
#endif
}

// Deletes a tree depth-first through open folder handles: at each level, items are removed one by
// one until a real folder is entered. Folders marked as reparse points are removed as items, not
// entered. When nothing is left to enter, the chain leaves that folder and its parent removes it
// by name. At depth 0 the chain is released and the root is removed by path.
void removeTreeByHandles(const std::u16string& path) {
  platform::FolderChain chain(platform::Folder::open(path));
  if (!chain.valid()) return;
  for (;;) {
    int error = 0;
    const platform::Folder* top = chain.top(error);
    if (!top) return;
    std::vector<platform::FolderItem> items;
    top->list(items);
    bool entered = false;
    for (const platform::FolderItem& item : items) {
      platform::PathInfo info;
      if (item.kind == platform::PathKind::Folder &&
          (item.attributes & platform::kAttrReparsePoint) == 0 &&
          chain.enter(item.name, false, info, error)) {
        entered = true;
        break;
      }
      top->remove(item.name);
    }
    // After entering, the loop restarts at the new top; the parent's remaining items are listed
    // again when control returns to it.
    if (entered) continue;
    if (chain.depth() == 0) break;
    const std::u16string name = chain.name(chain.depth());
    chain.leave();
    top = chain.top(error);
    if (!top) return;
    top->remove(name);
  }
  // The chain's handles are dropped first, so no handle from the chain is open on the root when it
  // is removed.
  chain = platform::FolderChain{};
  platform::removeFolder(path);
}

namespace {

// Folders are listed with a trailing slash before their contents, and files are listed with their
// bytes; lastWrite keeps its default when the times cannot be read.
void readTreeInto(const std::u16string& folder, const std::u16string& prefix,
                  std::vector<TreeEntry>& out) {
  std::vector<platform::FolderItem> items;
  platform::listFolder(folder, items);
  for (const platform::FolderItem& item : items) {
    const std::u16string path = platform::joinPath(folder, item.name);
    TreeEntry entry;
    platform::FileTimes times;
    if (platform::getTimes(path, times)) entry.lastWrite = times.lastWrite;
    if (isFolder(path)) {
      entry.name = prefix + item.name + u"/";
      out.push_back(entry);
      readTreeInto(path, entry.name, out);
    } else {
      entry.name = prefix + item.name;
      entry.content = readBytes(std::filesystem::path(path));
      out.push_back(std::move(entry));
    }
  }
}

// Each folder's items are sorted by name, and children are appended before the folder itself, so a
// folder always follows everything in it; every path keeps the prefix length of the dropped item
// it came from.
void collectInto(const std::u16string& path, int prefixLength,
                 std::vector<std::pair<int, std::u16string>>& out) {
  if (isFolder(path)) {
    std::vector<platform::FolderItem> items;
    platform::listFolder(path, items);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const platform::FolderItem& item : items) {
      collectInto(platform::joinPath(path, item.name), prefixLength, out);
    }
  }
  out.emplace_back(prefixLength, path);
}

// libpng's write callback appends each chunk to the vector registered as the I/O pointer.
void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

// An error jumps back to the setjmp in encodeInto, which destroys the write struct and returns
// false; warnings are ignored.
void onPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void onPngWarning(png_structp, png_const_charp) {}

// No object with a destructor lives in this frame: libpng may longjmp out
// of any call below.
bool encodeInto(std::vector<uint8_t>* out, const PngShape* shape, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError,
                                            onPngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  static png_color palette[256] = {};
  png_set_write_fn(png, out, appendBytes, noFlush);
  png_set_IHDR(png, info, shape->width, shape->height, shape->bitDepth, shape->colorType,
               shape->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (shape->colorType == PNG_COLOR_TYPE_PALETTE) {
    // 1 << min(bitDepth, 8) entries: 16 for 4-bit and 256 for 8-bit palette images.
    png_set_PLTE(png, info, palette, 1 << std::min(shape->bitDepth, 8));
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Every separator the platform accepts becomes the native one, so a name written with '/' works on
// any system.
std::u16string nativePath(const std::u16string& path) {
  std::u16string out = path;
  for (char16_t& c : out) {
    if (platform::isSeparator(c)) c = platform::kNativeSeparator;
  }
  return out;
}

std::u16string pathIn(const TempDir& dir, const std::u16string& relative) {
  return platform::joinPath(dir.path().u16string(), nativePath(relative));
}

bool pathExists(const std::u16string& path) {
  return platform::getAttributes(path) != platform::kInvalidAttributes;
}

std::vector<std::u16string> namesIn(const std::u16string& folder) {
  std::vector<platform::FolderItem> items;
  platform::listFolder(folder, items);
  std::vector<std::u16string> names;
  for (const platform::FolderItem& item : items) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

bool isFolder(const std::u16string& path) {
  const uint32_t attributes = platform::getAttributes(path);
  return attributes != platform::kInvalidAttributes && (attributes & platform::kAttrDirectory);
}

std::string narrow(const std::u16string& text) { return platform::toUtf8(text); }

// Content is shown as a size and a 32-bit hash, so a failed tree comparison prints a short
// fingerprint instead of every byte.
std::ostream& operator<<(std::ostream& out, const TreeEntry& entry) {
  uint32_t hash = 2166136261u;
  for (uint8_t b : entry.content) hash = (hash ^ b) * 16777619u;
  return out << '{' << narrow(entry.name) << ", " << entry.content.size() << " bytes (hash "
             << hash << "), written " << entry.lastWrite << '}';
}

// Counts 100-nanosecond ticks since 1601-01-01 in 64 bits: 1601-01-02 00:00:00 gives 86400
// seconds, which is 864000000000 ticks.
platform::FileTime fileTime(int year, int month, int day, int hour, int minute, int second) {
  const int64_t seconds = daysSince1601(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<platform::FileTime>(seconds) * 10000000u;
}

// Entries ending in '/' become folders and all others are written as files; write times are then
// set, and an entry with lastWrite 0 keeps the time the file system gave it.
void makeTree(const std::u16string& root, const std::vector<TreeEntry>& entries) {
  for (const TreeEntry& entry : entries) {
    const std::u16string path = platform::joinPath(root, nativePath(entry.name));
    platform::makeDirectories(path);
    if (!entry.name.empty() && entry.name.back() != u'/') {
      writeBytes(std::filesystem::path(path), entry.content);
    }
  }
  std::vector<const TreeEntry*> byDepth;
  for (const TreeEntry& entry : entries) byDepth.push_back(&entry);
  // Files first, then folders from the deepest up: setting a folder's time
  // must come after everything inside it was created.
  std::stable_sort(byDepth.begin(), byDepth.end(), [](const TreeEntry* a, const TreeEntry* b) {
    // Files sort before folders; within each group, names with more slashes (the deeper ones) come
    // first, and stable_sort keeps the input order for ties.
    const bool aFolder = a->name.back() == u'/';
    const bool bFolder = b->name.back() == u'/';
    if (aFolder != bFolder) return !aFolder;
    return std::count(a->name.begin(), a->name.end(), u'/') >
           std::count(b->name.begin(), b->name.end(), u'/');
  });
  for (const TreeEntry* entry : byDepth) {
    if (entry->lastWrite == 0) continue;
    platform::FileTimes times;
    const std::u16string path = platform::joinPath(root, nativePath(entry->name));
    // The other times are read first, so setTimes changes only the write time.
    platform::getTimes(path, times);
    times.lastWrite = entry->lastWrite;
    platform::setTimes(path, times);
  }
}

// Entries are sorted by their names as read, with native separators, and only then are the
// separators turned into '/'.
std::vector<TreeEntry> readTree(const std::u16string& root) {
  std::vector<TreeEntry> entries;
  readTreeInto(root, u"", entries);
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  for (TreeEntry& entry : entries) entry.name = treeName(entry.name);
  return entries;
}

// Collects each dropped path with its children, adds them as entries in collection order, then
// writes rows until every piece is finished. Any refused step returns packed as it was
// default-made; ok becomes true only when at least one piece was planned.
Packed packItems(Keystreams& keys, const std::vector<std::u16string>& dropped,
                 const std::u16string& outFolder, const PackOptions& options) {
  std::vector<std::pair<int, std::u16string>> entries;
  for (const std::u16string& path : dropped) {
    // Each collected item carries the name offset of the dropped path it came from, which becomes
    // addEntry's first argument.
    collectInto(path, static_cast<int>(platform::nameOffset(path)), entries);
  }
  platform::FixedClock clock(options.time, options.ticks);
  PackageWriter writer(keys, clock);
  Packed packed;
  if (!writer.createEntryTable(static_cast<int>(entries.size()))) return packed;
  writer.setPngEncoding(options.encoding);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (writer.addEntry(entries[i].first, static_cast<int>(i), entries[i].second) !=
        EntryStatus::Added) {
      return packed;
    }
  }
  if (!writer.beginPackage(options.width, options.height, options.lastWidth, options.lastHeight,
                           options.alpha, options.sixteenBit, options.fullEncryption,
                           options.password, outFolder, options.pngName)) {
    return packed;
  }
  while (writer.pieceIndex() < writer.pieceCount()) {
    const WriteResult result = writer.writeRows(options.rowsPerCall);
    // RowsWritten and PieceFinished both count as progress; any other result ends packing.
    if (result != WriteResult::RowsWritten && result != WriteResult::PieceFinished) return packed;
  }
  packed.pieces = writer.finishedPieces();
  packed.ok = writer.pieceCount() > 0;
  return packed;
}

// Returns one result per scanned package: an incomplete package gets PackageIncomplete without
// extraction, and every other package is extracted piece by piece in row steps until a result
// other than Continue appears.
std::vector<ExtractResult> restorePackages(PackageScanner& scanner, Extractor& extractor,
                                           const RestoreOptions& options) {
  std::vector<ExtractResult> results;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    if (!package.complete()) {
      results.push_back(ExtractResult::PackageIncomplete);
      continue;
    }
    ExtractResult result = ExtractResult::Continue;
    for (int j = 0; j < package.pieceCount && result == ExtractResult::Continue; ++j) {
      const PieceInfo& piece = *package.pieces[static_cast<size_t>(j)];
      const int height = static_cast<int>(piece.height);
      const int rows = options.wholePng ? height : options.rowsPerStep;
      // This is ceiling division: a 10-row piece in 4-row steps takes (10+3)/4 = 3 steps, while
      // wholePng covers the whole height in one step.
      const int64_t steps = (int64_t{height} + rows - 1) / rows;
      for (int64_t k = 0; k < steps && result == ExtractResult::Continue; ++k) {
        result = extractor.extractStep(i, j, rows, options.password);
      }
    }
    results.push_back(result);
  }
  return results;
}

// Channels follow the PNG colour type: grey (0) and palette (3) have one, grey with alpha (4) two,
// RGBA (6) four, and anything else three. For example, width 5 RGB at 8 bits gives (5*3*8+7)/8 =
// 15 bytes, and width 3 grey at 1 bit gives (3+7)/8 = 1.
size_t shapeRowBytes(const PngShape& shape) {
  int channels = 3;
  switch (shape.colorType) {
    case 0: channels = 1; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: break;
  }
  return (static_cast<size_t>(shape.width) * channels * shape.bitDepth + 7) / 8;
}

std::vector<uint8_t> encodePng(const PngShape& shape, const std::vector<uint8_t>& stream) {
  const size_t rowBytes = shapeRowBytes(shape);
  // Stream bytes fill the rows in order; a short stream leaves trailing zeros and a long one is
  // cut off.
  std::vector<uint8_t> pixels(rowBytes * shape.height, 0);
  std::copy_n(stream.begin(), std::min(stream.size(), pixels.size()), pixels.begin());
  std::vector<png_bytep> rows(shape.height);
  for (uint32_t r = 0; r < shape.height; ++r) rows[r] = pixels.data() + r * rowBytes;
  std::vector<uint8_t> png;
  if (!encodeInto(&png, &shape, rows.data())) return {};
  return png;
}

// Builds a plain record: a two-byte length, the name as UTF-16 low byte first starting at offset
// 2, then the fixed fields placed after the name. The length defaults to the record's own size; a
// 3-unit name, for example, gives kRecordFixedLength + 6. firstBytes longer than kFirstBytesLength
// are cut, and shorter ones leave zeros.
std::vector<uint8_t> makeRecord(const RecordFields& f) {
  const size_t n = f.name.size();
  std::vector<uint8_t> r(kRecordFixedLength + 2 * n, 0);
  putU16(r.data(), f.length.value_or(static_cast<uint16_t>(r.size())));
  for (size_t k = 0; k < n; ++k) {
    r[2 + 2 * k] = static_cast<uint8_t>(f.name[k] & 0xFF);
    r[3 + 2 * k] = static_cast<uint8_t>(f.name[k] >> 8);
  }
  uint8_t* fields = r.data() + 2 + 2 * n;
  putU64(fields + kRecordSizeOffset, f.size);
  putU64(fields + kRecordCreationOffset, f.creation);
  putU64(fields + kRecordAccessOffset, f.lastAccess);
  putU64(fields + kRecordWriteOffset, f.lastWrite);
  putU32(fields + kRecordAttributesOffset, f.attributes);
  std::copy_n(f.firstBytes.begin(), std::min<size_t>(f.firstBytes.size(), kFirstBytesLength),
              fields + kRecordFirstBytesOffset);
  return r;
}

// Lays out the header as the format does, but takes the magic bytes and an optional password
// length from the fields, so malformed headers can be built. The two seed bytes stay as they are,
// and each later byte has one record keystream output added to it, modulo 256.
PieceStream::PieceStream(const PieceHeader& h) : full_((h.flags & kFlagFullEncryption) != 0) {
  // An explicit passwordLength may disagree with the number of units actually written.
  const uint16_t passwordLength = h.passwordLength.value_or(static_cast<uint16_t>(h.password.size()));
  std::vector<uint8_t> header(kHeaderFixedLength + 2 * h.password.size(), 0);
  putU16(&header[kHeaderSeedOffset], h.seed);
  header[kHeaderMagicOffset] = h.magic0;
  header[kHeaderMagicOffset + 1] = h.magic1;
  putU16(&header[kHeaderFlagsOffset], h.flags);
  std::copy(h.id.begin(), h.id.end(), header.begin() + kHeaderIdOffset);
  putU16(&header[kHeaderEntryCountOffset], h.entryCount);
  putU16(&header[kHeaderPieceNumberOffset], h.pieceNumber);
  putU16(&header[kHeaderPieceCountOffset], h.pieceCount);
  putU16(&header[kHeaderPasswordLengthOffset], passwordLength);
  for (size_t k = 0; k < h.password.size(); ++k) {
    header[kHeaderPasswordOffset + 2 * k] = static_cast<uint8_t>(h.password[k] & 0xFF);
    header[kHeaderPasswordOffset + 2 * k + 1] = static_cast<uint8_t>(h.password[k] >> 8);
  }
  keys_.RecordKeystream.Seed(h.seed);
  keys_.ContentKeystream.Seed(h.seed);
  for (size_t k = 0; k < header.size(); ++k) {
    bytes_.push_back(k < 2 ? header[k]
                           : static_cast<uint8_t>(header[k] + keys_.RecordKeystream.Next()));
  }
}

// Continues the record keystream from where the header or the previous record left it, so records
// must be appended in stream order.
PieceStream& PieceStream::record(const std::vector<uint8_t>& plain) {
  for (uint8_t b : plain) bytes_.push_back(static_cast<uint8_t>(b + keys_.RecordKeystream.Next()));
  return *this;
}

// Content is appended unchanged unless the header set full encryption, in which case it continues
// the content keystream.
PieceStream& PieceStream::content(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> bytes = plain;
  if (full_) keys_.ContentKeystream.AddKeystream(bytes.data(), bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The record carries the first kFirstBytesLength bytes of the file; only the rest, if any, follows
// as content, so a file no longer than that adds no content at all.
PieceStream& PieceStream::file(const std::u16string& name, const std::vector<uint8_t>& content) {
  RecordFields fields;
  fields.name = name;
  fields.size = content.size();
  fields.firstBytes.assign(content.begin(),
                           content.begin() + std::min<size_t>(content.size(), kFirstBytesLength));
  record(makeRecord(fields));
  if (content.size() > kFirstBytesLength) {
    this->content(std::vector<uint8_t>(content.begin() + kFirstBytesLength, content.end()));
  }
  return *this;
}

// A folder is a record only, with the directory attribute, zero size and no content.
PieceStream& PieceStream::folder(const std::u16string& name) {
  RecordFields fields;
  fields.name = name;
  fields.attributes = platform::kAttrDirectory;
  return record(makeRecord(fields));
}

// Returns false when PNG encoding fails or when the file is not found after it was written.
bool writePiece(const std::u16string& path, const PngShape& shape,
                const std::vector<uint8_t>& stream) {
  const std::vector<uint8_t> png = encodePng(shape, stream);
  if (png.empty()) return false;
  writeBytes(std::filesystem::path(path), png);
  return pathExists(path);
}

}  // namespace pixcrate::testing
