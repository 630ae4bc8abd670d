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
  uint32_t segmentsAccepted = 0;
  uint64_t mostInputAhead = 0;
};

// Reads the png at `path` with pngReadRows, `rowsPerCall` rows a call.
PngReadOutcome readWith(const std::u16string& path, PngInflater inflater, bool readAhead,
                        size_t rowsPerCall, const PngInflateSegments* segments = nullptr);

}  // namespace pixcrate::testing
