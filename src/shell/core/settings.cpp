/*
 * Reads and writes options.txt as slash-separated fields of UTF-16LE text. The single-letter
 * fields come first, then the memory level, then the shape and the three flags at fixed offsets,
 * then width and height, then the password. The loader resets the option defaults before decoding,
 * so a missing, short or broken file leaves defaults in every field it does not reach. The
 * capacity and recovery estimates reuse parseDecimal and parseRecoveryText on the text typed in
 * the options dialog.
 */
#include "shell/core/settings.h"

#include <cstdio>

#include "platform/platform.h"

namespace pixcrate::shell {
namespace {

char16_t modeLetter(Mode mode) {
  switch (mode) {
    case Mode::PngToFile: return u'F';
    case Mode::PngAnalysis: return u'A';
    case Mode::FileToPng: break;
  }
  // FileToPng writes 'P'; readMode maps 'P' back to it.
  return u'P';
}

char16_t shapeLetter(Shape shape) {
  switch (shape) {
    case Shape::NearSquare: return u'N';
    case Shape::FixedWidth: return u'W';
    case Shape::FixedHeight: return u'H';
    case Shape::FixedSize: return u'F';
    case Shape::Square: break;
  }
  return u'S';
}

// Only ASCII lower-case letters are folded; readMode, readView, readLanguage and readShape leave
// the field unchanged for any letter they do not know.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

void readMode(char16_t c, Settings& s) {
  switch (upper(c)) {
    case u'P': s.mode = Mode::FileToPng; break;
    case u'F': s.mode = Mode::PngToFile; break;
    case u'A': s.mode = Mode::PngAnalysis; break;
    default: break;
  }
}

void readView(char16_t c, Settings& s) {
  switch (upper(c)) {
    case u'C': s.view = View::Compact; break;
    case u'L': s.view = View::Large; break;
    default: break;
  }
}

void readLanguage(char16_t c, Settings& s) {
  switch (upper(c)) {
    case u'E': s.language = Language::English; break;
    case u'J': s.language = Language::Japanese; break;
    default: break;
  }
}

void readShape(char16_t c, Settings& s) {
  switch (upper(c)) {
    case u'S': s.shapeMode = Shape::Square; break;
    case u'N': s.shapeMode = Shape::NearSquare; break;
    case u'W': s.shapeMode = Shape::FixedWidth; break;
    case u'H': s.shapeMode = Shape::FixedHeight; break;
    case u'F': s.shapeMode = Shape::FixedSize; break;
    default: break;
  }
}

// Only "0" and "1" mean something; every other character keeps the value.
void readFlag(char16_t c, bool& flag) {
  if (c == u'0') flag = false;
  if (c == u'1') flag = true;
}

void appendNumber(std::u16string& out, int32_t value) {
  // Sixteen bytes hold any int32 in decimal, sign and terminator included.
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
  for (int i = 0; i < length; ++i) out.push_back(static_cast<char16_t>(digits[i]));
}

void appendField(std::u16string& out, char16_t letter) {
  out.push_back(letter);
  out.push_back(u'/');
}

}  // namespace

void resetOptionDefaults(Settings& s) {
  // Mode, view, language and password are not touched here; the package options go back to the
  // PackageIni defaults.
  s.shapeMode = Shape::Square;
  s.width = s.outputWidth = 640;
  s.height = s.outputHeight = 480;
  s.alpha = true;
  s.sixteenBit = true;
  s.fullEncryption = false;
  s.memoryLevel = kDefaultMemoryLevel;
  s.package = PackageIni{};
}

int32_t parseDecimal(std::u16string_view text) {
  // Unsigned arithmetic wraps where signed arithmetic would be undefined.
  uint32_t value = 0;
  uint32_t place = 1;
  for (size_t i = text.size(); i-- > 0;) {
    value += static_cast<uint32_t>(static_cast<int32_t>(text[i]) - 48) * place;
    place *= 10;
  }
  return static_cast<int32_t>(value);
}

int32_t clampDimension(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  // Through the unsigned cast, 0 becomes 1, and a negative value becomes a huge number that is
  // clamped to kMaxDimension.
  if (v == 0) return 1;
  if (v > static_cast<uint32_t>(kMaxDimension)) return kMaxDimension;
  return value;
}

std::u16string encodeSettings(const Settings& s) {
  std::u16string out;
  appendField(out, modeLetter(s.mode));
  appendField(out, s.view == View::Large ? u'L' : u'C');
  appendField(out, s.language == Language::English ? u'E' : u'J');
  appendNumber(out, s.memoryLevel);
  out.push_back(u'/');
  appendField(out, shapeLetter(s.shapeMode));
  appendField(out, s.alpha ? u'1' : u'0');
  appendField(out, s.sixteenBit ? u'1' : u'0');
  appendField(out, s.fullEncryption ? u'1' : u'0');
  appendNumber(out, s.width);
  out.push_back(u'/');
  appendNumber(out, s.height);
  out.push_back(u'/');
  // The password goes last, unescaped, so it may itself hold "/".
  if (s.password) out += *s.password;
  return out;
}

void decodeSettings(std::u16string_view text, Settings& s) {
  resetOptionDefaults(s);
  const size_t n = text.size();
  // The separators at 1, 3 and 5 (and between the flags) are never looked
  // at: fields sit at fixed offsets from the start and from the "/" that
  // ends the memory level.
  if (n < 1) return;
  readMode(text[0], s);
  if (n < 3) return;
  readView(text[2], s);
  if (n < 5) return;
  readLanguage(text[4], s);
  if (n < 7) return;

  const size_t s4 = text.find(u'/', 6);
  if (s4 == std::u16string_view::npos) return;
  const int32_t level = parseDecimal(text.substr(6, s4 - 6));
  // A level outside 0..kMaxMemoryLevel falls back to the default.
  s.memoryLevel = (level < 0 || level > kMaxMemoryLevel) ? kDefaultMemoryLevel : level;

  if (s4 + 1 < n) readShape(text[s4 + 1], s);
  if (s4 + 3 < n) readFlag(text[s4 + 3], s.alpha);
  if (s4 + 5 < n) readFlag(text[s4 + 5], s.sixteenBit);
  if (s4 + 7 < n) readFlag(text[s4 + 7], s.fullEncryption);

  const size_t t = s4 + 9;
  if (t >= n) return;
  const size_t u = text.find(u'/', t);
  if (u == std::u16string_view::npos) return;
  s.width = s.outputWidth = clampDimension(parseDecimal(text.substr(t, u - t)));

  if (u + 1 >= n) return;
  const size_t v = text.find(u'/', u + 1);
  if (v == std::u16string_view::npos) return;
  s.height = s.outputHeight = clampDimension(parseDecimal(text.substr(u + 1, v - u - 1)));

  // The password is everything after the slash that ends the height.
  if (v + 1 < n) s.password = std::u16string(text.substr(v + 1));
}

std::u16string codeUnitsFromBytes(const void* bytes, size_t size) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  // Bytes are paired little-endian into code units; an odd final byte is dropped.
  std::u16string out(size / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  return out;
}

std::u16string settingsFilePath(bool startedWithPaths, std::u16string_view programFolder,
                                std::u16string_view currentDirectory) {
  std::u16string path(startedWithPaths ? programFolder : currentDirectory);
  // A backslash is added only when the folder is not empty and does not already end in a slash; an
  // empty folder gives a bare "options.txt".
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
  path += u"options.txt";
  return path;
}

void loadSettings(const std::u16string& path, Settings& settings) {
  resetOptionDefaults(settings);
  platform::File file = platform::File::openRead(path);
  if (!file) return;
  uint64_t size = 0;
  if (!file.size(size)) return;
  // A password may be long, but not so long that a damaged or hostile file
  // could make the program ask for gigabytes at start.
  const size_t wanted = size > kMaxSettingsFileBytes ? kMaxSettingsFileBytes
                                                     : static_cast<size_t>(size);
  std::string bytes(wanted, '\0');
  const size_t got = file.read(bytes.data(), wanted);
  file.close();
  // Only the bytes actually read are decoded, which may be fewer than the size reported.
  decodeSettings(codeUnitsFromBytes(bytes.data(), got), settings);
}

// Written as UTF-16LE without a byte order mark, straight to the file rather than through a
// temporary name.
bool saveSettings(const std::u16string& path, const Settings& settings) {
  const std::u16string text = encodeSettings(settings);
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  platform::File file = platform::File::createAlways(path);
  if (!file) return false;
  return file.write(bytes.data(), bytes.size());
}

namespace {

// The package bytes one png of the typed size holds.
int64_t pngCapacity(std::u16string_view widthText, std::u16string_view heightText, bool alpha,
                    bool sixteenBit) {
  const int64_t w = parseDecimal(widthText);
  const int64_t h = parseDecimal(heightText);
  // Both factors fit in 32 bits, so the product fits in 64; the channel
  // factor (at most 8) could overflow it, hence the wrapping unsigned step.
  const uint64_t bytesPerPixel = (alpha ? 4u : 3u) * (sixteenBit ? 2u : 1u);
  // Example: 640×480 with alpha and 16-bit gives 307200 · 8 − 18 = 2457582 bytes.
  return static_cast<int64_t>(static_cast<uint64_t>(w * h) * bytesPerPixel - 18u);
}

std::u16string sizeText(int64_t n) {
  double value;
  const char* format;
  // Below 1 MiB the text is KB. Above that, the value is shifted down by 10 or 20 bits before the
  // last division, so 2457582 gives 2399 / 1024, shown as "2.3MB/png".
  if (n < (int64_t{1} << 20)) {
    value = static_cast<double>(n) / 1024;
    format = "%.1fKB/png";
  } else if (n < (int64_t{1} << 30)) {
    value = static_cast<double>(n >> 10) / 1024;
    format = "%.1fMB/png";
  } else {
    value = static_cast<double>(n >> 20) / 1024;
    format = "%.1fGB/png";
  }
  char text[64];
  const int length = std::snprintf(text, sizeof text, format, static_cast<double>(static_cast<float>(value)));
  std::u16string out;
  for (int i = 0; i < length && i < static_cast<int>(sizeof text); ++i) {
    out.push_back(static_cast<char16_t>(text[i]));
  }
  return out;
}

}  // namespace

std::u16string capacityEstimateText(std::u16string_view widthText, std::u16string_view heightText,
                                    bool alpha, bool sixteenBit) {
  return sizeText(pngCapacity(widthText, heightText, alpha, sixteenBit));
}

std::u16string recoveryEstimateText(std::u16string_view widthText, std::u16string_view heightText,
                                    bool alpha, bool sixteenBit, std::u16string_view recoveryTyped,
                                    Language language) {
  const bool ja = language == Language::Japanese;
  const std::optional<RecoveryAmount> amount = parseRecoveryText(recoveryTyped);
  if (!amount) {
    return ja ? u"0、3 のような個数、または 10% のような割合を入力してください。"
              : u"Type 0, a count such as 3, or a percentage such as 10%.";
  }
  if (amount->count > 0) {
    const std::u16string count = platform::fromUtf8(std::to_string(amount->count));
    return ja ? u"同じサイズのリカバリー png が " + count + u" 個加わります。"
              : u"Adds " + count + (amount->count == 1 ? u" recovery png" : u" recovery pngs") +
                    u" of the same size.";
  }
  if (amount->percent > 0) {
    const int64_t n = pngCapacity(widthText, heightText, alpha, sixteenBit);
    // This computes n·100/(100+p) without forming n·100. For n = 1000 and p = 10: 1000/110·100 =
    // 900, plus 1000%110·100/110 = 9, gives 909.
    const std::u16string size = sizeText(n / (100 + amount->percent) * 100 +
                                         n % (100 + amount->percent) * 100 / (100 + amount->percent));
    return ja ? u"リカバリー png 込みで、ファイルは約 " + size + u"。"
              : u"Files: about " + size + u" with the recovery pngs.";
  }
  // A parsed "0" means no recovery pngs.
  return ja ? u"リカバリー png なし。" : u"No recovery pngs.";
}

}  // namespace pixcrate::shell
