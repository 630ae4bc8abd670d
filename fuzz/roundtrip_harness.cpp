/*
 * Turns fuzz bytes into a round-trip case, runs that case through the pack, restore and damage
 * jobs, and reports the first difference as text. decodeRoundTripCase reads the input once, in a
 * fixed order: format, memory levels, size, password, png name, clock, then tree items. It also
 * folds every input byte into a hash that later picks the damage. runRoundTrip writes the tree to
 * disk, then packs the dropped top-level items while building checks from the rows. It restores
 * the pngs in a rotated order, once with a wrong or declined password if asked. Finally it changes
 * one row byte of one piece and expects a checked, partial restore.
 */
#include "roundtrip_harness.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "engine/package/extractor.h"
#include "engine/sealed/unsealing_extractor.h"
#include "engine/package/format.h"
#include "engine/package/keystream.h"
#include "engine/package/package_scanner.h"
#include "engine/package/package_writer.h"
#include "engine/png/png_read.h"
#include "engine/png/png_write.h"
#include "engine/recovery/checks_reader.h"
#include "engine/recovery/checks_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/checks_job.h"
#include "jobs/encode_job.h"
#include "jobs/host.h"
#include "jobs/restore_job.h"

namespace pixcrate::fuzz {

namespace {

// Bounds that keep one input to a few milliseconds.
constexpr size_t kMaxItems = 12;
// Depth of the open-folder stack: a folder item made at this depth gets no children, and later
// entries stay in its parent.
constexpr int kMaxDepth = 4;
// Total content bytes over all files (32 KiB); once it is used up, later files get shorter or
// empty content.
constexpr size_t kMaxContentTotal = 32u << 10;
// Width and height decode to 1 through 48 pixels before any fixed-size doubling.
constexpr int kMaxSide = 48;
// Upper bound on the pieces limitFixedSizePieces lets a fixed-size pack need; it does so by
// doubling the height.
constexpr int64_t kMaxFixedSizePieces = 16;

// 1980-01-01 00:00:00 UTC as a FILETIME; times are whole seconds after it.
constexpr platform::FileTime kTimeBase = 119600064000000000ull;
// FILETIME counts 100-nanosecond ticks, so one second is ten million of them.
constexpr uint64_t kTicksPerSecond = 10000000ull;

// Sizes around the 32 bytes a record keeps for itself.
constexpr int kSmallSizes[16] = {0, 1, 2, 31, 32, 33, 34, 63, 64, 65, 3, 30, 96, 97, 127, 128};

// The one message a restore must show when the prompt got a wrong password or none.
const char16_t* const kWrongPasswordText = u"Wrong password.\nThis process is canceled.";

// Name characters: one entry may be two UTF-16 units. The POSIX-only tail
// holds what a Windows name cannot, and capitals, which Windows would fold
// onto the small letters above.
const std::u16string kNameChars[] = {
    u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j", u"k", u"l", u"m", u"n",
    u"o", u"p", u"q", u"r", u"s", u"t", u"u", u"v", u"w", u"x", u"y", u"z", u"0", u"1",
    u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"-", u"_", u" ", u".", u"~", u"+",
    u",", u";", u"=", u"@", u"#", u"[", u"]", u"(", u")", u"'", u"!", u"$", u"%", u"&",
    u"{", u"}", u"^", u"`",
    u"\u00e9", u"\u00df", u"\u00f8", u"\u0436", u"\u65e5", u"\u672c", u"\u00fc", u"\u00e7",
    u"\u00f1", u"\u03b1", u"\u0301", u"\U0001F600", u"\U00020000",
#ifndef _WIN32
    u"A", u"B", u"Z", u"\u00c9", u"\u0416", u":", u"*", u"?", u"\"", u"<", u">", u"|",
    u"\t", u"\n",
#endif
};
// Differs per build, because the POSIX-only tail is compiled out on Windows; readName reduces each
// byte modulo this count.
constexpr size_t kNameCharCount = sizeof kNameChars / sizeof kNameChars[0];

// Reads the fuzz input front to back; once it runs past the end, every read yields 0, so short
// inputs still decode to a full case.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // True once every byte was consumed, which ends the item loop in decodeRoundTripCase.
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t high = byte();
    // Big-endian: the first byte read is the high one, so bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>(high << 8 | byte());
  }
  uint32_t u32() {
    const uint32_t high = u16();
    // Two big-endian u16 reads, the first one high, so four bytes 01 02 03 04 give 0x01020304.
    return high << 16 | u16();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month is 1-based; February of a leap year gives 29, for example 2000 but not 1900.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

#ifdef _WIN32
// Matches a Windows reserved device name; only small letters are compared, which is enough because
// the Windows alphabet has no capitals.
bool isDeviceStem(const std::u16string& name) {
  // The stem ends at the first dot, so "nul.txt" and "con.a.b" both count as devices.
  size_t end = name.find(u'.');
  if (end == std::u16string::npos) end = name.size();
  while (end > 0 && name[end - 1] == u' ') --end;
  // Trailing spaces are trimmed before comparing, so "aux  .x" also matches.
  const std::u16string stem = name.substr(0, end);
  if (stem == u"con" || stem == u"prn" || stem == u"aux" || stem == u"nul" ||
      stem == u"conin$" || stem == u"conout$") {
    return true;
  }
  // COM and LPT followed by any single digit 0 through 9 match, e.g. "com0" and "lpt9", while
  // "com10" does not.
  return stem.size() == 4 && (stem.compare(0, 3, u"com") == 0 || stem.compare(0, 3, u"lpt") == 0) &&
         stem[3] >= u'0' && stem[3] <= u'9';
}
#endif

// A name of `length` alphabet characters that the system can hold as it is.
std::u16string readName(InputReader& in, int length) {
  // Callers always pass a length of at least 1, so name.back() below never runs on an empty
  // string.
  std::u16string name;
  // Each character costs one input byte, so a name of length n consumes exactly n bytes.
  for (int i = 0; i < length; ++i) name += kNameChars[in.byte() % kNameCharCount];
  // "." and ".." would name the folder itself or its parent, so an underscore makes them ordinary
  // names.
  if (name == u"." || name == u"..") name += u"_";
#ifdef _WIN32
  // Windows drops trailing dots and spaces and reserves device names.
  if (name.back() == u'.' || name.back() == u' ') name += u"_";
  // A leading underscore changes the stem, e.g. "con" becomes "_con", which no longer matches a
  // device.
  if (isDeviceStem(name)) name.insert(name.begin(), u'_');
#endif
  return name;
}

platform::FileTime readTime(InputReader& in) {
  // Two bytes give steps of 60013 seconds after the base; at most that is 65535 × 60013 ≈ 3.93e9
  // seconds, about 124.6 years, and always a whole number of seconds.
  return kTimeBase + static_cast<uint64_t>(in.u16()) * 60013u * kTicksPerSecond;
}

std::vector<uint8_t> makeContent(size_t size, uint8_t seed, size_t itemIndex) {
  // Seed 0 gives all zero bytes and seed 1 all 0xFF bytes; both return before the generator runs.
  std::vector<uint8_t> bytes(size, seed == 1 ? 0xFF : 0x00);
  if (seed <= 1) return bytes;
  // The start depends on both the seed and the item index, so two files with the same seed byte
  // still get different content.
  uint32_t x = seed * 2654435761u + static_cast<uint32_t>(itemIndex) * 40503u + 1u;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Xorshift32 steps with shifts 13, 17 and 5; each byte takes bits 11 to 18 of the state.
    b = static_cast<uint8_t>(x >> 11);
  }
  return bytes;
}

size_t readSize(InputReader& in) {
  const uint8_t s = in.byte();
  // Bytes 0-15 pick the record-edge sizes from kSmallSizes, e.g. 3 gives 31 and 4 gives 32.
  if (s < 16) return static_cast<size_t>(kSmallSizes[s]);
  // Bytes 16-239 give sizes 0 to 223 directly, e.g. 100 gives 84.
  if (s < 240) return static_cast<size_t>(s - 16);
  // Bytes 240-255 give 1024, 2024, up to 16024 bytes; the content cap can still shorten them.
  return 1024u + static_cast<size_t>(s - 240) * 1000u;
}

// With no slash, find returns npos and substr keeps the whole path, so "a" gives "a" and "a/b/c"
// gives "a".
std::u16string topName(const std::u16string& path) { return path.substr(0, path.find(u'/')); }

std::u16string nativePath(const std::u16string& root, const std::u16string& relative) {
  std::u16string path = root;
  // An empty relative path means the root itself, with no trailing separator.
  if (relative.empty()) return path;
  path.push_back(platform::kNativeSeparator);
  // Stored paths always use '/', and each one becomes the platform separator here.
  for (const char16_t c : relative) path.push_back(c == u'/' ? platform::kNativeSeparator : c);
  return path;
}

std::string hexUnits(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (const char16_t c : text) {
    std::snprintf(unit, sizeof unit, "%s%04x", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

std::string quoted(const std::u16string& text) { return "\"" + platform::toUtf8(text) + "\""; }

// Keeps the pieces of a fixed size few; a fixed size that cannot hold the
// header stays as it is, since the pack must refuse it.
void limitFixedSizePieces(RoundTripCase& c) {
  // Edits the case in place, so the options that describeCase prints are the options actually
  // packed.
  PackOptions& o = c.options;
  if (o.shapeMode != ShapeMode::FixedSize) return;
  // A missing password and an empty password both size the header as length 0.
  const size_t passwordLength = o.password ? o.password->size() : 0;
  const int64_t header = headerLength(passwordLength);
  int64_t stream = header;
  for (const TreeItem& item : c.items) {
    // Only items under a dropped top-level name go into the stream, because nothing else is
    // packed.
    if (std::find(c.dropped.begin(), c.dropped.end(), topName(item.path)) == c.dropped.end()) {
      continue;
    }
    // A folder's stored name gets one more unit, counted here as a trailing separator.
    const int nameLength = static_cast<int>(item.path.size()) + (item.folder ? 1 : 0);
    stream += entryStreamLength(nameLength, static_cast<int64_t>(item.content.size()));
  }
  for (;;) {
    const int64_t capacity = pngCapacity(o.width, o.height, o.alpha, o.sixteenBit);
    // Stops when a png cannot hold the header, since the pack must then refuse, or when the height
    // cannot grow any further.
    if (capacity <= header || o.height >= kMaxDimension) return;
    // Ceiling of stream over the payload per piece; for example, a stream of 2000 with 100 payload
    // bytes per png needs 20 pieces, more than 16, so the height doubles.
    if ((stream + capacity - header - 1) / (capacity - header) <= kMaxFixedSizePieces) return;
    // Doubling grows the capacity each round, so the loop ends within a few rounds at
    // kMaxDimension at the latest.
    o.height = std::min(o.height * 2, kMaxDimension);
  }
}

// A host that answers the password prompt and keeps every message.
class FuzzHost : public JobHost {
 public:
  // nullopt stands for declining the prompt; the packing host is built this way.
  explicit FuzzHost(std::optional<std::u16string> answer) : answer_(std::move(answer)) {}
  std::optional<std::u16string> askPassword(const std::u16string&) override {
    ++asks;
    return answer_;
  }
  void showMessage(const JobMessage& message) override { messages.push_back(message); }

  std::string messageText() const {
    std::string text;
    for (const JobMessage& m : messages) {
      // Each message goes on its own indented line, after the error or warning kind and its
      // package id when there is one, and the whole text is added to failure reports.
      text += std::string(m.kind == MessageKind::Error ? "\n  error: " : "\n  warning: ") +
              platform::toUtf8(m.packageId + (m.packageId.empty() ? u"" : u": ") + m.text);
    }
    return text;
  }

  int asks = 0;
  std::vector<JobMessage> messages;

 private:
  std::optional<std::u16string> answer_;
};

using Tree = std::map<std::u16string, TreeItem>;

// Appends the whole file to out in 16 KiB reads; only a failed open returns false, and a read of 0
// ends the loop as the end of the file.
bool readContent(const std::u16string& path, std::vector<uint8_t>& out) {
  platform::File file = platform::File::openRead(path);
  if (!file) return false;
  uint8_t chunk[16384];
  for (;;) {
    const size_t got = file.read(chunk, sizeof chunk);
    if (got == 0) return true;
    out.insert(out.end(), chunk, chunk + got);
  }
}

// Everything below `root`, by path relative to it.
bool readTree(const std::u16string& root, const std::u16string& prefix, Tree& tree,
              std::string& error) {
  std::vector<platform::FolderItem> entries;
  platform::listFolder(nativePath(root, prefix), entries);
  for (const platform::FolderItem& entry : entries) {
    TreeItem item;
    item.path = prefix.empty() ? entry.name : prefix + u"/" + entry.name;
    item.folder = (entry.attributes & platform::kAttrDirectory) != 0;
    const std::u16string path = nativePath(root, item.path);
    platform::FileTimes times;
    // A failure to read times ends the walk at once, and the error names the native path.
    if (!platform::getTimes(path, times)) {
      error = "cannot read the times of " + quoted(path);
      return false;
    }
    item.lastWrite = times.lastWrite;
    if (item.folder) {
      if (!readTree(root, item.path, tree, error)) return false;
    } else if (!readContent(path, item.content)) {
      error = "cannot read " + quoted(path);
      return false;
    }
    tree[item.path] = std::move(item);
  }
  return true;
}

// Goes over the union of both trees' paths in set order and returns only the first difference;
// folders have empty content, so for them only the kind and time are compared.
std::string compareTrees(const Tree& expected, const Tree& actual) {
  std::set<std::u16string> names;
  for (const auto& [path, item] : expected) names.insert(path);
  for (const auto& [path, item] : actual) names.insert(path);
  for (const std::u16string& path : names) {
    const auto e = expected.find(path);
    const auto a = actual.find(path);
    const std::string where = quoted(path) + " (" + hexUnits(path) + ")";
    // Missing is checked first, so a path in neither tree cannot occur, and both iterators are
    // valid past these two returns.
    if (a == actual.end()) return where + " is missing";
    if (e == expected.end()) return where + " should not be there";
    if (e->second.folder != a->second.folder) {
      return where + " is a " + (a->second.folder ? "folder" : "file") + ", not a " +
             (e->second.folder ? "folder" : "file");
    }
    const std::vector<uint8_t>& want = e->second.content;
    const std::vector<uint8_t>& got = a->second.content;
    if (want.size() != got.size()) {
      return where + " has " + std::to_string(got.size()) + " bytes, not " +
             std::to_string(want.size());
    }
    // Sizes are already equal here, so mismatch may read got with want's length.
    const auto differ = std::mismatch(want.begin(), want.end(), got.begin());
    if (differ.first != want.end()) {
      return where + " differs from byte " + std::to_string(differ.first - want.begin()) + " of " +
             std::to_string(want.size());
    }
    // Last-write times must match to the tick; this also covers folders, whose times writeTree
    // sets last.
    if (e->second.lastWrite != a->second.lastWrite) {
      return where + " was last written at " + std::to_string(a->second.lastWrite) + ", not " +
             std::to_string(e->second.lastWrite);
    }
  }
  return {};
}

// Relies on the items being in decode order, where each folder comes before everything in it, so
// each parent exists before its children are created.
bool writeTree(const std::u16string& root, const RoundTripCase& c, std::string& error) {
  if (!platform::createDirectory(root)) {
    error = "cannot create " + quoted(root);
    return false;
  }
  for (const TreeItem& item : c.items) {
    const std::u16string path = nativePath(root, item.path);
    if (item.folder) {
      if (!platform::createDirectory(path)) {
        error = "cannot create the folder " + quoted(path);
        return false;
      }
      continue;
    }
    platform::File file = platform::File::createAlways(path);
    // An empty file is never written to, only created; all three times get the item's last-write
    // value.
    if (!file || (!item.content.empty() && !file.write(item.content.data(), item.content.size())) ||
        !file.setTimes({item.lastWrite, item.lastWrite, item.lastWrite})) {
      error = "cannot write " + quoted(path);
      return false;
    }
  }
  // Folders last, deepest first, so that nothing written later moves them.
  for (size_t i = c.items.size(); i-- > 0;) {
    const TreeItem& item = c.items[i];
    if (item.folder &&
        !platform::setTimes(nativePath(root, item.path),
                            {item.lastWrite, item.lastWrite, item.lastWrite})) {
      error = "cannot set the times of " + quoted(item.path);
      return false;
    }
  }
  return true;
}

// Sorted names of one folder's direct entries, so the result compares equal whatever order the
// platform lists them in.
std::vector<std::u16string> folderNames(const std::u16string& folder) {
  std::vector<std::u16string> names;
  std::vector<platform::FolderItem> items;
  platform::listFolder(folder, items);
  for (const platform::FolderItem& item : items) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string nameList(const std::vector<std::u16string>& names) {
  std::string text;
  // Quotes each name and joins them with commas, so {"a","b"} gives ["a", "b"].
  for (const std::u16string& name : names) text += (text.empty() ? "" : ", ") + quoted(name);
  return "[" + text + "]";
}

struct Restored {
  // Empty when the scan passed; when it is set, outcome stays default and the job never ran.
  std::string failure;  // the scan did not find the one complete package
  RestoreOutcome outcome;
};

// `pxc unpack --destination out PIECES...`, with a host that answers the
// prompt with `answer`.
Restored restore(const std::vector<std::u16string>& pieces, const std::u16string& destination,
                 const std::u16string& id, int memoryLevel, FuzzHost& host,
                 const ReadChecks* checks) {
  // Each call builds its own keystreams, scanner and extractor, so the wrong-password attempt
  // shares no state with the real restore.
  Restored restored;
  Keystreams keystreams;
  PackageScanner scanner(keystreams);
  UnsealingExtractor extractor(scanner, keystreams);
  scanner.scanDroppedPngs(pieces);
  scanner.groupPieces(destination);
  // Any dropped png that the scanner did not take as a piece fails at once, with that png's status
  // text.
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (!piece.isPiece) {
      restored.failure = quoted(piece.path) + " is not a piece: " + pieceStatusText(piece.status);
      return restored;
    }
  }
  // A restore without damage must find exactly one package, complete and carrying the packed id.
  if (scanner.packageCount() != 1 || !scanner.package(0).complete() ||
      scanner.package(0).id != id) {
    restored.failure = "the scan found " + std::to_string(scanner.packageCount()) +
                       " packages, not the one complete package " + quoted(id);
    return restored;
  }
  const RestoreStepPlan steps = planRestoreSteps(scanner, memoryLevel);
  // The progress range must be set from the restore plan before the job runs.
  host.setProgressRange(steps.barRange);
  restored.outcome = runRestoreJob(scanner, extractor, memoryLevel, host, kStepChunkBytes, checks);
  return restored;
}

// Changes the bits `mask` of row byte `at` (modulo the rows' length) of the
// png at `path` and writes it again, a valid png of the same kind: what a
// bit flip in transit followed by a re-encode leaves.
bool changeRowByte(const std::u16string& path, uint64_t at, uint8_t mask) {
  PngImageHeader header;
  std::vector<uint8_t> rows;
  {
    platform::File file = platform::File::openRead(path);
    if (!file) return false;
    PngReaderPtr png(pngCreateReader(&file, 0));
    // A zero rowBytes is refused here, so rows is never empty and the modulo below never divides
    // by zero.
    if (!png || !pngReadHeader(png.get(), header) || header.rowBytes == 0) return false;
    rows.resize(size_t{header.height} * header.rowBytes);
    if (!pngReadRows(png.get(), rows.data(), header.height, header.rowBytes)) return false;
  }
  // Flips the masked bits of one byte; for example, at 1000 in rows of 300 bytes touches byte 100
  // of the fourth row.
  rows[static_cast<size_t>(at % rows.size())] ^= mask;
  platform::File file = platform::File::createAlways(path);
  if (!file) return false;
  PngWriteSink sink;
  sink.file = &file;
  PngWriterPtr writer(pngCreateWriter(&sink));
  // The png is written again with the header read above, so the changed file keeps its width,
  // height, depth and alpha.
  return writer &&
         pngWriteHeader(writer.get(), header.width, header.height, header.rowBitDepth,
                        header.rowAlpha) &&
         pngWriteRows(writer.get(), rows.data(), header.height, header.rowBytes) &&
         pngWriteEnd(writer.get());
}

// Every file below `folder` whose name marks a temporary or a damaged copy.
std::vector<std::u16string> leftovers(const std::u16string& folder) {
  std::vector<std::u16string> found;
  std::vector<platform::FolderItem> items;
  platform::listFolder(folder, items);
  for (const platform::FolderItem& item : items) {
    const std::u16string path = platform::joinPath(folder, item.name);
    if ((item.attributes & platform::kAttrDirectory) != 0) {
      // Searches subfolders to any depth; a folder itself is never reported, only files inside it.
      for (const std::u16string& below : leftovers(path)) found.push_back(below);
    } else if (item.name.find(u".part") != std::u16string::npos ||
               item.name.find(u".damaged") != std::u16string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

}  // namespace

RoundTripCase decodeRoundTripCase(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  RoundTripCase c;
  // Every field set below is read from the input in this exact order, so one input byte always
  // lands in the same field.
  PackOptions& o = c.options;

  const uint8_t format = in.byte();
  o.alpha = (format & 1) != 0;
  o.sixteenBit = (format & 2) != 0;
  o.fullEncryption = (format & 4) != 0;
  // Bits 0 to 2 set alpha, 16-bit and full encryption; bit 3 is not read; the top four bits modulo
  // 5 pick one of the five shapes.
  o.shapeMode = static_cast<ShapeMode>((format >> 4) % 5);
  const uint8_t levels = in.byte();
  // The low nibble is the pack memory level and the high nibble the restore level, each reduced
  // modulo kMemoryLevelMax + 1.
  o.memoryLevel = (levels & 15) % (kMemoryLevelMax + 1);
  c.restoreMemoryLevel = (levels >> 4) % (kMemoryLevelMax + 1);
  o.width = 1 + in.byte() % kMaxSide;
  o.height = 1 + in.byte() % kMaxSide;

  const uint8_t password = in.byte();
  // A low nibble of n (1 to 15) makes a password of n - 1 UTF-16 units taken two bytes each, so n
  // = 1 sets a present but empty password; 0 means none.
  if ((password & 15) != 0) {
    std::u16string text;
    // Units are arbitrary 16-bit values, lone surrogates included.
    for (int i = 1; i < (password & 15); ++i) text.push_back(static_cast<char16_t>(in.u16()));
    o.password = text;
  }
  c.wrongPasswordFirst = (password & 0x10) != 0;
  c.declinePasswordFirst = (password & 0x20) != 0;

  // 0 leaves pngName empty, so the pngs are named after the id; 1 to 12 reads a name of that
  // length.
  const int pngNameLength = in.byte() % 13;
  if (pngNameLength > 0) o.pngName = readName(in, pngNameLength);

  c.ticks = in.u32();
  platform::LocalTime& t = c.stamp;
  // Years 1901 to 2099; the day is drawn within that month, so 29 February appears only in leap
  // years.
  t.year = 1901 + in.byte() % 199;
  t.month = 1 + in.byte() % 12;
  t.day = 1 + in.byte() % daysInMonth(t.year, t.month);
  t.hour = in.byte() % 24;
  t.minute = in.byte() % 60;
  t.second = in.byte() % 60;
  t.millisecond = in.u16() % 1000;
  // Where the pieces start when handed to the restore; it is applied modulo the piece count.
  c.pieceRotation = in.byte();

  std::vector<std::u16string> folders;  // the folder the next entries go into
  std::set<std::u16string> taken;      // paths in use
  size_t contentTotal = 0;
  // Stops at the end of the input or at 12 items; kind-3 bytes open no item and so do not count.
  while (!in.empty() && c.items.size() < kMaxItems) {
    const uint8_t op = in.byte();
    // Kinds 0 and 1 make a file, 2 a folder, and 3 closes the current folder, doing nothing at the
    // top level.
    const int kind = op & 3;
    if (kind == 3) {
      if (!folders.empty()) folders.pop_back();
      continue;
    }
    TreeItem item;
    item.folder = kind == 2;
    const std::u16string name = readName(in, 1 + in.byte() % 12);
    const std::u16string parent = folders.empty() ? std::u16string() : folders.back() + u"/";
    item.path = parent + name;
    // A duplicate gets "~2", then "~3" and so on, so "a" twice becomes "a" and "a~2".
    for (int n = 2; taken.count(item.path) != 0; ++n) {
      item.path = parent + name + u"~" + platform::fromUtf8(std::to_string(n));
    }
    if (item.folder) {
      item.lastWrite = readTime(in);
      // A folder deeper than kMaxDepth is still created, but later entries stay in its parent.
      if (folders.size() < static_cast<size_t>(kMaxDepth)) folders.push_back(item.path);
    } else {
      const size_t wanted = readSize(in);
      // Sizes are clamped to what is left of the 32 KiB, so a 16024-byte file after 20000 bytes of
      // content gets 12768.
      const size_t length = std::min(wanted, kMaxContentTotal - contentTotal);
      contentTotal += length;
      item.content = makeContent(length, in.byte(), c.items.size());
      item.lastWrite = readTime(in);
    }
    taken.insert(item.path);
    // Only top-level items can be dropped; bit 6 set keeps one on disk but out of the pack,
    // together with everything under it.
    if (parent.empty() && (op & 0x40) == 0) c.dropped.push_back(item.path);
    c.items.push_back(std::move(item));
  }
  // Something is always dropped.
  if (c.dropped.empty()) {
    // Dropping every top-level item; one exists whenever items does, because the first item opened
    // is always at the top level.
    for (const TreeItem& item : c.items) {
      if (item.path.find(u'/') == std::u16string::npos) c.dropped.push_back(item.path);
    }
  }
  // An input with no items still packs a single empty file "a".
  if (c.items.empty()) {
    TreeItem item;
    item.path = u"a";
    item.lastWrite = kTimeBase;
    c.items.push_back(item);
    c.dropped.push_back(item.path);
  }
  // This runs after dropped is final, because only dropped items count toward the stream size.
  limitFixedSizePieces(c);
  // Where a piece is changed after the round trip: from every input byte.
  uint32_t hash = 2166136261u;
  // 32-bit FNV-1a over all input bytes, including those the decoding never read.
  for (size_t k = 0; k < size; ++k) hash = (hash ^ data[k]) * 16777619u;
  c.damage = hash;
  return c;
}

std::string describeCase(const RoundTripCase& c) {
  // Indexed by the ShapeMode value, which decoding keeps in 0 to 4.
  static const char* const kShapes[] = {"square", "near square", "fixed width", "fixed height",
                                        "fixed size"};
  const PackOptions& o = c.options;
  char line[256];
  std::snprintf(line, sizeof line,
                "shape %s, %dx%d, %s, %d-bit, full encryption %s, memory level %d (restore %d)\n",
                kShapes[static_cast<int>(o.shapeMode)], o.width, o.height,
                o.alpha ? "alpha" : "no alpha", o.sixteenBit ? 16 : 8,
                o.fullEncryption ? "on" : "off", o.memoryLevel, c.restoreMemoryLevel);
  std::string text = line;
  // Shows the password as hex units, since it may hold unprintable or lone surrogate units; an
  // empty password prints as "[]".
  text += "password: " + (o.password ? "[" + hexUnits(*o.password) + "]" : std::string("none"));
  // The declined flag only counts together with wrong-first, matching how runRoundTrip uses them.
  if (c.wrongPasswordFirst) text += c.declinePasswordFirst ? ", declined first" : ", wrong first";
  text += "\npng name: " + (o.pngName.empty() ? std::string("the id") : quoted(o.pngName)) + "\n";
  std::snprintf(line, sizeof line,
                "stamp %04d-%02d-%02d %02d:%02d:%02d.%03d, ticks %u, pieces from %zu\n",
                c.stamp.year, c.stamp.month, c.stamp.day, c.stamp.hour, c.stamp.minute,
                c.stamp.second, c.stamp.millisecond, static_cast<unsigned>(c.ticks),
                c.pieceRotation);
  text += line;
  text += "dropped: " + nameList(c.dropped) + "\n";
  for (const TreeItem& item : c.items) {
    text += "  " + quoted(item.path) + (item.folder ? " folder" : " file") + " [" +
            hexUnits(item.path) + "]";
    if (!item.folder) text += ", " + std::to_string(item.content.size()) + " bytes";
    text += ", last write " + std::to_string(item.lastWrite) + "\n";
  }
  return text;
}

// Returns early at the first failed check, with failure set; refused marks a pack that was rightly
// declined; an empty failure with refused false means the whole round trip held.
RoundTripOutcome runRoundTrip(const RoundTripCase& c, const std::u16string& workDir) {
  RoundTripOutcome result;
  std::string& failure = result.failure;
  const std::u16string inputs = platform::joinPath(workDir, u"in");
  const std::u16string pngs = platform::joinPath(workDir, u"pngs");
  const std::u16string restored = platform::joinPath(workDir, u"out");

  // A dropped item named like a drive ("c:" on POSIX) is left out with a
  // report: every stored name begins with it, and no restore takes one.
  std::vector<std::u16string> stored, refusedNames;
  // Portable rules are applied on every platform, so one input gives the same split on Windows and
  // POSIX.
  for (const std::u16string& name : c.dropped) {
    (isSafeEntryName(name, NameRules::Portable) ? stored : refusedNames).push_back(name);
  }
  // The tree a correct restore must give: every item under a stored top-level name, keyed by path.
  Tree original;
  for (const TreeItem& item : c.items) {
    if (std::find(stored.begin(), stored.end(), topName(item.path)) != stored.end()) {
      original[item.path] = item;
    }
  }
  const auto onlyLeftOutReports = [&](const FuzzHost& host) {
    // Requires exactly one LeftOut message per refused name, in drop order and with its input
    // path, and no other message.
    if (host.messages.size() != refusedNames.size()) return false;
    for (size_t k = 0; k < refusedNames.size(); ++k) {
      if (host.messages[k].code != MessageCode::LeftOut ||
          host.messages[k].path != platform::joinPath(inputs, refusedNames[k])) {
        return false;
      }
    }
    return true;
  };
  {
    // The work folder itself must keep what the round trip compares.
    std::string error;
    Tree written;
    // Writes the whole tree, dropped or not, and reads it back, so a filesystem that changes names
    // or times fails as setup, before the pack runs.
    if (!writeTree(inputs, c, error) || !readTree(inputs, u"", written, error)) {
      failure = "setup: " + error;
      return result;
    }
    Tree all;
    for (const TreeItem& item : c.items) all[item.path] = item;
    const std::string differs = compareTrees(all, written);
    if (!differs.empty()) {
      failure = "setup: the input folder does not keep the tree: " + differs;
      return result;
    }
  }

  // pxc pack --output pngs [--name NAME] DROPPED...
  PackOptions options = c.options;
  options.outputParent = pngs;
  std::vector<std::u16string> paths;
  for (const std::u16string& name : c.dropped) paths.push_back(platform::joinPath(inputs, name));
  // The fixed clock makes the id and the stamps follow from the input alone, so a replay of a case
  // packs the same bytes.
  platform::FixedClock clock(c.stamp, c.ticks);
  Keystreams keystreams;
  SealingWriter writer(keystreams, clock);
  FuzzHost packHost(std::nullopt);
  PackagePlan plan;
  const PlanResult planned = planPackage(paths, options, writer, packHost, plan);

  const size_t passwordLength = options.password ? options.password->size() : 0;
  const bool tooSmall =
      options.shapeMode == ShapeMode::FixedSize &&
      pngCapacity(options.width, options.height, options.alpha, options.sixteenBit) <=
          headerLength(passwordLength);
  // A fixed size below the header must be refused as PngTooSmall, and that refusal ends the case
  // without failure.
  if (tooSmall && planned == PlanResult::PngTooSmall) {
    result.refused = true;
    return result;
  }
  // When every dropped name was refused, the plan must find nothing and report only those names.
  if (stored.empty()) {
    if (planned != PlanResult::NothingToPlan || !onlyLeftOutReports(packHost)) {
      failure = "a drop of nothing storable gave " + std::to_string(static_cast<int>(planned)) +
                packHost.messageText();
    }
    result.refused = true;
    return result;
  }
  if (planned != PlanResult::Planned || tooSmall) {
    failure = "planPackage returned " + std::to_string(static_cast<int>(planned)) +
              (tooSmall ? " for a png below the header" : "") + packHost.messageText();
    return result;
  }
  const std::u16string id = writer.idText();
  // The id must be the one formatted from the stamp, because the package folder and the png names
  // are built from it.
  if (id != formatLocalTimeId(c.stamp)) {
    failure = "the package id is " + quoted(id) + ", not that of the stamp";
    return result;
  }
  const int64_t pieceCount = writer.pieceCount();
  const EncodeStepPlan steps =
      planEncodeSteps(options.memoryLevel, plan.outputHeight, pieceCount, writer.lastHeight());
  packHost.setProgressRange(steps.barRange);
  // The checks every pack writes by default, built as the pieces are laid;
  // the restore below reads the package against them.
  PackageChecksBuilder checksBuilder;
  // The observer must be attached before runEncodeJob, so that it sees every row as it is written.
  writer.addRowObserver(&checksBuilder);
  ChecksHeader checksHeader;
  checksHeader.id = writer.idBytes();
  checksHeader.entryCount = static_cast<uint16_t>(writer.entryCount());
  checksHeader.pieceCount = static_cast<uint16_t>(pieceCount);
  // A last width or height of 0 falls back to the full piece size.
  checksHeader.lastWidth = static_cast<uint32_t>(writer.lastWidth() != 0 ? writer.lastWidth()
                                                                          : writer.width());
  checksHeader.lastHeight = static_cast<uint32_t>(writer.lastHeight() != 0 ? writer.lastHeight()
                                                                            : writer.height());
  // With one piece, that piece is the last one, so its size is the last size.
  checksHeader.width = pieceCount == 1 ? checksHeader.lastWidth : static_cast<uint32_t>(writer.width());
  checksHeader.height =
      pieceCount == 1 ? checksHeader.lastHeight : static_cast<uint32_t>(writer.height());
  checksHeader.bitDepth = writer.sixteenBit() ? 16 : 8;
  checksHeader.alpha = writer.alpha();
  const EncodeOutcome encoded = runEncodeJob(writer, steps, packHost);
  if (!encoded.completed || !onlyLeftOutReports(packHost)) {
    failure = std::string("the pack ") + (encoded.completed ? "completed" : "did not complete") +
              packHost.messageText();
    return result;
  }

  const std::u16string packageFolder = pngs + platform::kNativeSeparator + id;
  // The output folder carries a trailing separator, unlike packageFolder.
  if (plan.outputFolder != packageFolder + platform::kNativeSeparator) {
    failure = "the pngs went to " + quoted(plan.outputFolder);
    return result;
  }
  const std::u16string pngName = options.pngName.empty() ? id : options.pngName;
  std::vector<std::u16string> pieceNames;
  // Pieces are numbered from 1, and each must have been written in order under the name
  // pieceFileName gives.
  for (int64_t k = 1; k <= pieceCount; ++k) {
    const std::u16string expected = pieceFileName(plan.outputFolder, pngName, static_cast<int>(k),
                                                  static_cast<int>(pieceCount));
    if (static_cast<size_t>(k) > encoded.pieces.size() ||
        encoded.pieces[static_cast<size_t>(k - 1)] != expected) {
      failure = "png " + std::to_string(k) + " of " + std::to_string(pieceCount) +
                " should be " + quoted(expected);
      return result;
    }
    pieceNames.push_back(expected.substr(platform::nameOffset(expected)));
  }
  std::sort(pieceNames.begin(), pieceNames.end());
  // The pngs folder must hold only the package folder, and that folder only the sorted piece
  // names, with no temporary files.
  if (encoded.pieces.size() != static_cast<size_t>(pieceCount) ||
      folderNames(pngs) != std::vector<std::u16string>{id} ||
      folderNames(packageFolder) != pieceNames) {
    failure = "the package folder holds " + nameList(folderNames(packageFolder)) + ", not " +
              std::to_string(pieceCount) + " pngs " + nameList(pieceNames);
    return result;
  }

  // Every piece must have been seen whole and in order, otherwise the checks could not be used.
  if (!checksBuilder.complete(static_cast<int>(pieceCount))) {
    failure = "the checks did not see every piece whole and in order";
    return result;
  }
  ReadChecks checks;
  checks.byPackage.push_back(
      std::make_unique<ChecksVerifier>(checksHeader, checksBuilder.pieces()));

  // pxc unpack --destination out PNGS..., the pngs in any order.
  std::vector<std::u16string> pieces = encoded.pieces;
  const auto first = static_cast<std::ptrdiff_t>(c.pieceRotation % pieces.size());
  // Starting from piece first + 1 checks that the restore does not depend on the order of the
  // dropped pngs.
  std::rotate(pieces.begin(), pieces.begin() + first, pieces.end());
  // An empty password is present but never prompts, so the wrong-password round is skipped for it.
  const bool asksPassword = options.password && !options.password->empty();
  const std::u16string restoredPackage = restored + platform::kNativeSeparator + id;

  if (asksPassword && c.wrongPasswordFirst) {
    std::optional<std::u16string> wrong;
    if (!c.declinePasswordFirst) {
      wrong = *options.password;
      // Flips the low bit of the last unit, so the wrong answer differs from the right one in
      // exactly one unit.
      wrong->back() = static_cast<char16_t>(wrong->back() ^ 1);
    }
    FuzzHost host(wrong);
    const Restored attempt = restore(pieces, restored, id, c.restoreMemoryLevel, host, &checks);
    if (!attempt.failure.empty()) {
      failure = attempt.failure;
      return result;
    }
    // A refused attempt asked once, failed its one package, showed only the wrong-password text,
    // and created no package folder.
    const bool refusedRightly = attempt.outcome.restored == 0 && attempt.outcome.failed == 1 &&
                                host.asks == 1 && host.messages.size() == 1 &&
                                host.messages[0].text == kWrongPasswordText;
    if (!refusedRightly ||
        platform::getAttributes(restoredPackage) != platform::kInvalidAttributes) {
      failure = std::string("a ") + (wrong ? "wrong" : "declined") + " password restored " +
                std::to_string(attempt.outcome.restored) + " packages after " +
                std::to_string(host.asks) + " prompts" +
                (platform::getAttributes(restoredPackage) != platform::kInvalidAttributes
                     ? " and created the package folder"
                     : "") +
                host.messageText();
      return result;
    }
  }

  // This host gives the real password, and a clean restore must ask for it exactly once, or never
  // without a password.
  FuzzHost host(options.password);
  const Restored done = restore(pieces, restored, id, c.restoreMemoryLevel, host, &checks);
  if (!done.failure.empty()) {
    failure = done.failure;
    return result;
  }
  const RestoreOutcome& outcome = done.outcome;
  if (outcome.restored != 1 || outcome.failed != 0 || outcome.cancelled ||
      outcome.restoredPackages != std::vector<std::u16string>{id} || !host.messages.empty() ||
      host.asks != (asksPassword ? 1 : 0)) {
    failure = "the restore finished " + std::to_string(outcome.restored) + " packages, failed " +
              std::to_string(outcome.failed) + ", prompted " + std::to_string(host.asks) +
              " times" + host.messageText();
    return result;
  }
  // Only the package folder may appear in the destination; temporaries left there would show up
  // here.
  if (folderNames(restored) != std::vector<std::u16string>{id}) {
    failure = "the destination holds " + nameList(folderNames(restored));
    return result;
  }
  Tree copy;
  std::string error;
  // Reads below the package folder, so its keys line up with original's paths.
  if (!readTree(restoredPackage, u"", copy, error)) {
    failure = error;
    return result;
  }
  const std::string differs = compareTrees(original, copy);
  if (!differs.empty()) {
    failure = "restored tree: " + differs;
    return result;
  }

  // One byte of one piece changed, the png still valid: read against its
  // checks, the package is damaged, every file restored is the one packed,
  // and every file not restored is named (or counted, when its record lay
  // in the damage).
  const size_t victim = c.damage % encoded.pieces.size();
  if (!changeRowByte(encoded.pieces[victim], c.damage >> 8,
                     static_cast<uint8_t>(1u << ((c.damage >> 5) % 8)))) {
    failure = "cannot change a byte of " + quoted(encoded.pieces[victim]);
    return result;
  }
  // A separate destination keeps this restore apart from the clean one in "out".
  const std::u16string damagedOut = platform::joinPath(workDir, u"damaged");
  FuzzHost damagedHost(options.password);
  RestoreOutcome damaged;
  {
    Keystreams keystreams;
    PackageScanner scanner(keystreams);
    UnsealingExtractor extractor(scanner, keystreams);
    // Scans all pieces in their original order; the changed one is among them under the same name.
    scanner.scanDroppedPngs(encoded.pieces);
    scanner.groupPieces(damagedOut);
    // The checks go with the package they name, as a reader finds it by
    // its id bytes, entry count and piece count.
    ReadChecks fresh;
    bool checked = false;
    // One entry per scanned package, null where the checks do not name it, so fresh lines up with
    // the scanner's package indexes.
    for (int k = 0; k < scanner.packageCount(); ++k) {
      const PackageInfo& package = scanner.package(k);
      const bool belongs = package.idBytes == checksHeader.id &&
                           package.entryCount == checksHeader.entryCount &&
                           package.pieceCount == checksHeader.pieceCount;
      fresh.byPackage.push_back(
          belongs ? std::make_unique<ChecksVerifier>(checksHeader, checksBuilder.pieces())
                  : nullptr);
      checked |= belongs;
    }
    // A change to those fields leaves a package the checks do not name: it
    // reads as it would without them.
    if (!checked) return result;
    damaged = runRestoreJob(scanner, extractor, c.restoreMemoryLevel, damagedHost,
                            kStepChunkBytes, &fresh);
  }
  const PackageResult* verdict = nullptr;
  for (const PackageResult& r : damaged.results) {
    // The last result with the id wins, if several carry it.
    if (r.id == id) verdict = &r;
  }
  // The checked restore must both spot the damage and report that it was checked.
  if (!verdict || verdict->result != ExtractResult::PiecesDamaged || !verdict->checked) {
    failure = "with piece " + std::to_string(victim + 1) + " changed, the checked restore " +
              (verdict ? "ended " + std::string(extractResultText(verdict->result))
                       : std::string("gave no verdict")) +
              damagedHost.messageText();
    return result;
  }
  Tree partial;
  const std::u16string damagedPackage = damagedOut + platform::kNativeSeparator + id;
  // The package folder may not exist when nothing was restored; in that case partial stays empty.
  if (platform::getAttributes(damagedPackage) != platform::kInvalidAttributes &&
      !readTree(damagedPackage, u"", partial, error)) {
    failure = error;
    return result;
  }
  // A name read from the damaged piece may be garbled: one that names no
  // file left out stands for one entry not restored, as an unnamed one
  // does.
  std::vector<std::u16string> unnamed;
  // Each packed file missing from partial becomes unnamed; a missing folder is not counted, since
  // only files need a name.
  for (const auto& [path, item] : original) {
    const auto got = partial.find(path);
    if (got == partial.end()) {
      if (!item.folder) unnamed.push_back(path);
      continue;
    }
    if (item.folder) continue;
    // Compares one path at a time, so that content and time must match exactly for every file that
    // was restored.
    Tree one{{path, item}}, back{{path, got->second}};
    const std::string wrong = compareTrees(one, back);
    if (!wrong.empty()) {
      failure = "with piece " + std::to_string(victim + 1) + " changed: " + wrong;
      return result;
    }
  }
  // Unnamed losses, plus names that match nothing but were read from the damage, are each allowed
  // to cover one missing file.
  size_t unsure = static_cast<size_t>(verdict->lostUnnamed);
  for (size_t k = 0; k < verdict->lostEntries.size(); ++k) {
    std::u16string name = verdict->lostEntries[k];
    // Reported names may use backslashes or end in a separator; both are normalized to the tree's
    // form before matching.
    std::replace(name.begin(), name.end(), u'\\', u'/');
    if (!name.empty() && name.back() == u'/') name.pop_back();
    const auto match = std::find(unnamed.begin(), unnamed.end(), name);
    if (match != unnamed.end()) {
      unnamed.erase(match);
    } else if (k < verdict->lostNamesFromDamage.size() && verdict->lostNamesFromDamage[k]) {
      ++unsure;
    }
  }
  // For example, two missing files with one matched name and one garbled name leave one unnamed
  // file and one unsure count, which passes.
  if (unnamed.size() > unsure) {
    failure = "with piece " + std::to_string(victim + 1) + " changed, " + nameList(unnamed) +
              " were neither restored nor named; named: " + nameList(verdict->lostEntries) +
              damagedHost.messageText();
    return result;
  }
  // Nothing may be restored that was never packed, a garbled name included.
  for (const auto& [path, item] : partial) {
    if (original.count(path) == 0) {
      failure = "with piece " + std::to_string(victim + 1) + " changed, " + quoted(path) +
                " was restored but never packed";
      return result;
    }
  }
  const std::vector<std::u16string> left = leftovers(damagedOut);
  // Any .part or .damaged file below the damaged destination is a failure; otherwise the case
  // passed.
  if (!left.empty()) failure = "the damaged restore left " + nameList(left) + " behind";
  return result;
}

}  // namespace pixcrate::fuzz
