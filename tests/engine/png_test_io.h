// Test helpers: decode a png's raw stream bytes with libpng, independently
// of the engine's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace pixcrate::testing
