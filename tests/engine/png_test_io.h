// Test helpers for pngs: decode a png's raw stream bytes with libpng,
// independently of the engine's own reader; bytes to compress and zlib's
// inflate of what the engine deflated; pngs written and read through the
// engine's png room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/png/png_read.h"
#include "engine/png/png_write.h"

namespace pixcrate::testing {

struct DecodedPng {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
  size_t rowBytes = 0;
  std::vector<uint8_t> stream;  // all rows, one after another, as stored
};

DecodedPng decodePng(const std::string& utf8Path);

// Writes `stream` as a png of the given shape (rows padded with zeros).
bool encodePng(const std::string& utf8Path, uint32_t width, uint32_t height, int bitDepth,
               bool alpha, const std::vector<uint8_t>& stream);

// ---- Other forms of the same pixels -----------------------------------------

// How a png is written again, as image optimisers and converters write it.
struct PngForm {
  enum class Color {
    Same,             // RGB or RGBA as it was
    Palette,          // indexes into a palette (and tRNS for alpha), 1 to 8 bits
    Grey,             // grey, or grey with tRNS for one transparent grey (1 to 16 bits)
    GreyAlpha,        // grey and alpha
    RgbTransparency,  // RGB and tRNS for one transparent colour
  };
  Color color = Color::Same;
  bool smallestDepth = true;   // palette and grey: the fewest bits the pixels allow
  bool interlaced = false;     // Adam7
  int filters = 0;             // PNG_FILTER_* to choose from; 0: libpng's choice
  size_t idatBytes = 0;        // IDAT chunks of this many bytes; 0: libpng's
  bool text = false;           // a tEXt chunk before and one after the image data
};

enum class Recoded { Done, PixelsDoNotFit, Failed };

// Writes the png at `utf8Path` (8 or 16-bit RGB or RGBA) again in `form`
// with every pixel value kept; PixelsDoNotFit, and the file untouched,
// when its pixels allow no such form (more than 256 colours for a
// palette, a pixel that is not grey, alpha that one colour cannot carry).
Recoded recodePng(const std::string& utf8Path, const PngForm& form);

// Conversions that lose what a piece holds.
enum class Lossy {
  EightBits,     // 16 bits per channel rounded to 8
  AlphaDropped,  // RGBA to RGB
  Cropped,       // the last column and row cut off
};
bool convertPng(const std::string& utf8Path, Lossy conversion);

// ---- Bytes to deflate, and zlib's inflate -----------------------------------

// Bytes that look like noise: every block of them is stored.
std::vector<uint8_t> noiseBytes(size_t length, uint64_t seed);
// Log lines, slowly changing: they deflate well.
std::vector<uint8_t> textBytes(size_t length);
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// zlib's own inflate of a whole zlib stream, with the stream's checksum
// checked; false also when it holds more than `expectedLength` bytes.
bool inflateAll(const std::vector<uint8_t>& zlib, size_t expectedLength,
                std::vector<uint8_t>& out);
// zlib's raw inflate of `zlib` from `mark` (an empty window: any reference
// before the mark is an error) up to the checksum gives input[from, end).
bool inflatesAlone(const std::vector<uint8_t>& zlib, size_t mark,
                   const std::vector<uint8_t>& input, size_t from);

// ---- Through the engine's png room -------------------------------------------

// Writes `rows` (height rows, one after another) as a png with the engine's
// writer, `rowsPerCall` rows at a time.
bool writePngRows(const std::string& utf8Path, const PngEncoding& encoding, uint32_t width,
                  uint32_t height, int bitDepth, bool alpha, const std::vector<uint8_t>& rows,
                  size_t rowsPerCall);

// What the engine's reader made of a png.
struct PngReadOutcome {
  std::vector<uint8_t> rows;  // every row read before the first failure
  bool header = false;
  bool allRows = false;
  bool end = false;
  bool hitEndOfFile = false;
  bool usedIsal = false;
  PngImageHeader fields;  // what pngReadHeader gave
  uint32_t segmentsAccepted = 0;
  uint64_t mostInputAhead = 0;
};

// Reads the png at `path` with pngReadRows, `rowsPerCall` rows a call.
PngReadOutcome readWith(const std::u16string& path, PngInflater inflater, bool readAhead,
                        size_t rowsPerCall, const PngInflateSegments* segments = nullptr,
                        PngRgbTransparency transparency = PngRgbTransparency::Ignore);

}  // namespace pixcrate::testing
