#include "png_test_io.h"

#include <png.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace pixcrate::testing {

namespace {

// Frames that arm setjmp hold no objects with destructors.
bool decodeInto(FILE* f, DecodedPng* out, std::vector<uint8_t>* stream) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->colorType = png_get_color_type(png, info);
  out->rowBytes = png_get_rowbytes(png, info);
  stream->resize(out->rowBytes * out->height);
  for (uint32_t y = 0; y < out->height; ++y) {
    png_read_row(png, stream->data() + y * out->rowBytes, nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encodeFrom(FILE* f, uint32_t width, uint32_t height, int bitDepth, bool alpha,
                const uint8_t* rows, size_t rowBytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, bitDepth,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows + y * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

DecodedPng decodePng(const std::string& utf8Path) {
  DecodedPng out;
  FILE* f = std::fopen(utf8Path.c_str(), "rb");
  if (!f) return out;
  std::vector<uint8_t> stream;
  out.ok = decodeInto(f, &out, &stream);
  std::fclose(f);
  out.stream = std::move(stream);
  return out;
}

bool encodePng(const std::string& utf8Path, uint32_t width, uint32_t height, int bitDepth,
               bool alpha, const std::vector<uint8_t>& stream) {
  const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3) * (bitDepth == 16 ? 2 : 1);
  std::vector<uint8_t> rows(rowBytes * height, 0);
  std::memcpy(rows.data(), stream.data(), std::min(rows.size(), stream.size()));
  FILE* f = std::fopen(utf8Path.c_str(), "wb");
  if (!f) return false;
  const bool ok = encodeFrom(f, width, height, bitDepth, alpha, rows.data(), rowBytes);
  return std::fclose(f) == 0 && ok;
}

}  // namespace pixcrate::testing
