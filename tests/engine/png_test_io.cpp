#include "png_test_io.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "platform/platform.h"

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

std::vector<uint8_t> noiseBytes(size_t length, uint64_t seed) {
  std::vector<uint8_t> out(length);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint8_t> textBytes(size_t length) {
  static const char kLine[] = "worker 3 handled request 1187 in 14 ms; queue depth 2\n";
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>(kLine[i % (sizeof kLine - 1)] + (i / 997) % 3);
  }
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool inflateAll(const std::vector<uint8_t>& zlib, size_t expectedLength,
                std::vector<uint8_t>& out) {
  out.assign(expectedLength + 1, 0);
  uLongf length = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &length, zlib.data(), static_cast<uLong>(zlib.size())) != Z_OK) {
    return false;
  }
  out.resize(length);
  return true;
}

bool inflatesAlone(const std::vector<uint8_t>& zlib, size_t mark,
                   const std::vector<uint8_t>& input, size_t from) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::vector<uint8_t> out(input.size() - from + 1);
  z.next_in = const_cast<uint8_t*>(zlib.data() + mark);
  z.avail_in = static_cast<uInt>(zlib.size() - 4 - mark);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_SYNC_FLUSH);
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  return result == Z_STREAM_END && produced == input.size() - from &&
         std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced),
                    input.begin() + static_cast<std::ptrdiff_t>(from));
}

bool writePngRows(const std::string& utf8Path, const PngEncoding& encoding, uint32_t width,
                  uint32_t height, int bitDepth, bool alpha, const std::vector<uint8_t>& rows,
                  size_t rowsPerCall) {
  const size_t rowBytes = size_t{width} * (alpha ? 4 : 3) * static_cast<size_t>(bitDepth / 8);
  if (rows.size() != rowBytes * height || rowsPerCall == 0) return false;
  std::vector<uint8_t> buffer = rows;  // pngWriteRows takes rows it may change
  platform::File file = platform::File::createAlways(platform::fromUtf8(utf8Path));
  if (!file) return false;
  PngWriteSink sink{&file, false};
  PngWriter* writer = pngCreateWriter(&sink, encoding);
  if (!writer) return false;
  bool ok = pngWriteHeader(writer, width, height, bitDepth, alpha);
  for (uint32_t y = 0; ok && y < height; y += static_cast<uint32_t>(rowsPerCall)) {
    const size_t count = std::min<size_t>(rowsPerCall, height - y);
    ok = pngWriteRows(writer, buffer.data() + y * rowBytes, count, rowBytes);
  }
  ok = ok && pngWriteEnd(writer);
  pngDestroyWriter(writer);
  file.close();
  return ok;
}

PngReadOutcome readWith(const std::u16string& path, PngInflater inflater, bool readAhead,
                        size_t rowsPerCall, const PngInflateSegments* segments) {
  PngReadOutcome out;
  platform::File file = platform::File::openRead(path);
  PngReaderPtr reader(pngCreateReader(&file, 0, inflater));
  PngImageHeader header;
  out.header = reader && pngReadHeader(reader.get(), header);
  if (!out.header) return out;
  if (segments) pngSetInflateSegments(reader.get(), *segments);
  if (readAhead) pngStartReadAhead(reader.get());
  std::vector<uint8_t> rows(header.rowBytes * rowsPerCall);
  out.allRows = true;
  for (uint32_t y = 0; y < header.height; y += static_cast<uint32_t>(rowsPerCall)) {
    const size_t count = std::min<size_t>(rowsPerCall, header.height - y);
    if (!pngReadRows(reader.get(), rows.data(), count, header.rowBytes)) {
      out.allRows = false;
      break;
    }
    out.rows.insert(out.rows.end(), rows.begin(),
                    rows.begin() + static_cast<std::ptrdiff_t>(count * header.rowBytes));
  }
  out.end = out.allRows && pngReadEnd(reader.get());
  out.hitEndOfFile = pngReaderHitEndOfFile(reader.get());
  out.usedIsal = pngReaderUsedIsal(reader.get());
  out.segmentsAccepted = pngReaderSegmentsAccepted(reader.get());
  out.mostInputAhead = pngReaderMostInputAhead(reader.get());
  return out;
}

}  // namespace pixcrate::testing
