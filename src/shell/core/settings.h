// The desktop program's options and their file, options.txt.
//
// Portable code: no window system here, so the file format is tested on
// every build. The file is UTF-16LE without a byte-order mark, ten fields
// each ended by "/", then the remembered password to the end of the file:
//
//   P/C/J/4/S/1/1/0/640/480/secret
//   mode/view/language/memory level/shape/alpha/16 bit/full/width/height/
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/core/package_ini.h"

namespace pixcrate::shell {

enum class Mode : int32_t { FileToPng = 0, PngToFile = 1, PngAnalysis = 2 };
// Same numbers as the planner's ShapeMode.
enum class Shape : int32_t { Square = 0, NearSquare = 1, FixedWidth = 2, FixedHeight = 3, FixedSize = 4 };
enum class Language : uint8_t { English = 0, Japanese = 1 };
enum class View : uint8_t { Large = 0, Compact = 1 };

constexpr int32_t kMaxDimension = 20480;
constexpr int32_t kDefaultMemoryLevel = 4;
constexpr int32_t kMaxMemoryLevel = 8;  // "MAX": the whole image at once

struct Settings {
  Mode mode = Mode::FileToPng;
  Shape shapeMode = Shape::Square;
  int32_t width = 640;
  int32_t height = 480;
  // Worked out by planning for each drop; loading sets them to width and
  // height. Never written to the file.
  int32_t outputWidth = 640;
  int32_t outputHeight = 480;
  bool alpha = true;
  bool sixteenBit = true;
  bool fullEncryption = false;
  // Absent and empty differ only in memory: both are written as nothing.
  std::optional<std::u16string> password;
  int32_t memoryLevel = kDefaultMemoryLevel;
  Language language = Language::Japanese;
  View view = View::Compact;
  // Base name typed for the current drop; never written to the file.
  std::optional<std::u16string> pngName;
  // Recovery pngs, sealing and the checks png: kept in pixcrate.ini beside
  // options.txt, never in options.txt.
  PackageIni package;

  bool operator==(const Settings&) const = default;
};

// The output options back to their defaults, those of pixcrate.ini too;
// mode, language, view, password and png name stay.
void resetOptionDefaults(Settings& settings);

// Decimal text read from its last code unit to its first, every code unit
// counting as (c - '0') times its place value, in wrapping 32-bit
// arithmetic. Nothing is rejected: "" gives 0, "-1" gives -29.
int32_t parseDecimal(std::u16string_view text);

// 0 becomes 1 and anything above 20480, read as unsigned (so every negative
// value too), becomes 20480.
int32_t clampDimension(int32_t value);

// The whole file content as code units, exactly as written to disk.
std::u16string encodeSettings(const Settings& settings);

// Applies the defaults, then every field the code units hold, in place.
// A short text sets the fields it reaches; an unknown letter leaves its
// field alone; numbers are clamped, never rejected.
void decodeSettings(std::u16string_view text, Settings& settings);

// File content (bytes) to code units, low byte first; an odd last byte is
// dropped.
std::u16string codeUnitsFromBytes(const void* bytes, size_t size);

// Where options.txt lies, chosen once at start and kept for the whole run:
// the program's own folder when it was started with paths (how the system
// starts it for files dropped on its icon or sent to it, from any current
// folder), otherwise the current directory. Joined with one separator.
std::u16string settingsFilePath(bool startedWithPaths, std::u16string_view programFolder,
                                std::u16string_view currentDirectory);

// Reads options.txt at `path` into `settings` (defaults first; a missing
// or unreadable file leaves the defaults). Files larger than
// kMaxSettingsFileBytes are read only up to that size.
void loadSettings(const std::u16string& path, Settings& settings);
constexpr size_t kMaxSettingsFileBytes = 16u << 20;

// Rewrites options.txt at `path`. False when the file could not be
// created or written; callers ignore that, the settings in memory stay.
bool saveSettings(const std::u16string& path, const Settings& settings);

// The Options dialog's per-png estimate, "2.3MB/png" for 640 x 480 with
// alpha and 16 bit: the package bytes one png of the typed size holds,
// from the edit texts as typed (parsed, not clamped).
std::u16string capacityEstimateText(std::u16string_view widthText, std::u16string_view heightText,
                                    bool alpha, bool sixteenBit);

// The line under the recovery pngs' edit: what they cost. A percentage
// takes its share of every png, so the files get about
// 100 / (100 + percent) of the estimate per png ("files: 2.0MB/png with
// the recovery pngs"); a count adds that many pngs of the same size; a
// text that is no recovery amount says what to type.
std::u16string recoveryEstimateText(std::u16string_view widthText, std::u16string_view heightText,
                                    bool alpha, bool sixteenBit, std::u16string_view recoveryTyped,
                                    Language language);

}  // namespace pixcrate::shell
