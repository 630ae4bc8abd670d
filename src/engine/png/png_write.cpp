/*
 * Writes a png in one of two ways: through libpng for Standard, or by building the chunks itself
 * for Auto. In Auto, pngWriteHeader writes the signature and IHDR and creates a BlockDeflater. The
 * deflater's output callback feeds takeDeflated, which cuts the stream into IDAT chunks, and its
 * restart callback endChunk closes the pending chunk early. pngWriteRows puts filter byte 0 before
 * each row, and pngWriteEnd finishes the deflater, writes the last IDAT and then IEND. Calls go in
 * order: create, header, exactly `height` rows, end. In Standard, each wrapper arms libpng's jump
 * buffer itself and turns an error into false.
 */
#include "engine/png/png_write.h"

#include <png.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/png/deflate_codec.h"
#include "engine/png/png_deflate.h"

namespace pixcrate {

namespace {

// Length of each IDAT chunk the Auto encoding writes: fixed, so that the
// chunks do not depend on the threads. The chunk before a restart point
// and the last one may be shorter: a restart block always starts an IDAT,
// and the short chunk before it is how a reader finds it.
constexpr size_t kIdatLength = size_t{1} << 20;

}  // namespace

// Only the fields of the chosen encoding are used: png and info stay null in Auto, and deflater
// stays null in Standard.
struct PngWriter {
  PngEncoding encoding;
  PngWriteSink* sink = nullptr;
  // Standard
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Auto
  std::unique_ptr<BlockDeflater> deflater;
  // After a successful takeDeflated this holds fewer than kIdatLength bytes.
  std::vector<uint8_t> idat;  // deflated bytes not yet in a chunk
  size_t rowBytes = 0;
  uint32_t height = 0;
  // pngWriteEnd requires this to equal height.
  uint32_t rowsWritten = 0;
  // Set by a failed file write or a failed allocation; once set, writeRaw refuses every write.
  bool failed = false;

  // A null file counts as a failed write, and the system error is recorded in the sink.
  bool writeRaw(const uint8_t* data, size_t length) {
    if (failed) return false;
    if (!sink->file || !sink->file->write(data, length)) {
      sink->writeFailed = true;
      sink->error = platform::lastError();
      failed = true;
    }
    return !failed;
  }

  bool writeChunk(const char* type, const uint8_t* data, size_t length) {
    // Length and type go out big-endian ahead of the data; the CRC covers the type and data but
    // not the length. For example, length 1<<20 gives the length bytes 00 10 00 00.
    uint8_t head[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length),
                       static_cast<uint8_t>(type[0]),      static_cast<uint8_t>(type[1]),
                       static_cast<uint8_t>(type[2]),      static_cast<uint8_t>(type[3])};
    uint32_t crc = codec::crc32(0, head + 4, 4);
    // Zero length skips the data, so IEND can pass nullptr.
    if (length > 0) crc = codec::crc32(crc, data, length);
    const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    return writeRaw(head, 8) && (length == 0 || writeRaw(data, length)) && writeRaw(tail, 4);
  }

  // Takes deflated bytes; writes every full IDAT chunk.
  bool takeDeflated(const uint8_t* data, size_t length) {
    try {
      idat.insert(idat.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      failed = true;
      return false;
    }
    size_t done = 0;
    // If idat holds 2.5 MiB, this writes two 1 MiB chunks and then erases 2 MiB, leaving 0.5 MiB
    // pending; a single erase moves the remainder only once.
    for (; idat.size() - done >= kIdatLength; done += kIdatLength) {
      if (!writeChunk("IDAT", idat.data() + done, kIdatLength)) return false;
    }
    idat.erase(idat.begin(), idat.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
  }

  // Before a restart block: what is pending becomes a chunk of its own.
  bool endChunk() {
    // Nothing pending means the last chunk already ended here, so no empty IDAT is written.
    if (idat.empty()) return true;
    if (!writeChunk("IDAT", idat.data(), idat.size())) return false;
    idat.clear();
    return true;
  }
};

namespace {

// Jumps back to the setjmp in the calling wrapper, which returns false; the message is dropped.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void onWarning(png_structp, png_const_charp) {}

// Marks the sink before png_error, so the caller can tell a file failure apart from a library
// error.
void onWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngWriteSink*>(png_get_io_ptr(png));
  if (!sink->file || !sink->file->write(data, length)) {
    sink->writeFailed = true;
    sink->error = platform::lastError();
    png_error(png, "write failed");
  }
}

void onFlush(png_structp) {}

}  // namespace

PngWriter* pngCreateWriter(PngWriteSink* sink, const PngEncoding& encoding) {
  auto* writer = new (std::nothrow) PngWriter;
  if (!writer) return nullptr;
  writer->encoding = encoding;
  writer->sink = sink;
  // Auto builds its own chunks and needs no libpng structures.
  if (encoding.compression == PngCompression::Auto) return writer;
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (writer->png) writer->info = png_create_info_struct(writer->png);
  if (!writer->png || !writer->info) {
    pngDestroyWriter(writer);
    return nullptr;
  }
  png_set_write_fn(writer->png, sink, onWrite, onFlush);
  return writer;
}

void pngDestroyWriter(PngWriter* writer) {
  if (!writer) return;
  // info may be null when png_create_info_struct failed in pngCreateWriter.
  if (writer->png) png_destroy_write_struct(&writer->png, writer->info ? &writer->info : nullptr);
  delete writer;
}

bool pngWriteHeader(PngWriter* writer, uint32_t width, uint32_t height, int bitDepth,
                    bool alpha) {
  if (writer->encoding.compression == PngCompression::Auto) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const uint8_t ihdr[13] = {static_cast<uint8_t>(width >> 24),
                              static_cast<uint8_t>(width >> 16),
                              static_cast<uint8_t>(width >> 8),
                              static_cast<uint8_t>(width),
                              static_cast<uint8_t>(height >> 24),
                              static_cast<uint8_t>(height >> 16),
                              static_cast<uint8_t>(height >> 8),
                              static_cast<uint8_t>(height),
                              static_cast<uint8_t>(bitDepth),
                              static_cast<uint8_t>(alpha ? 6 : 2),  // RGBA or RGB
                              0,                                     // deflate
                              0,                                     // adaptive filtering
                              0};                                    // no interlace
    // For example, width 1000, RGBA, 16-bit gives 1000 * 4 * 2 = 8000 bytes.
    writer->rowBytes = static_cast<size_t>(width) * (alpha ? 4u : 3u) * (bitDepth / 8u);
    writer->height = height;
    try {
      // Both callbacks route into this writer, which owns the deflater.
      writer->deflater = std::make_unique<BlockDeflater>(
          [writer](const uint8_t* data, size_t length) {
            return writer->takeDeflated(data, length);
          },
          writer->encoding.threads,
          writer->encoding.blockLength > 0 ? writer->encoding.blockLength
                                           : BlockDeflater::kDefaultBlockLength,
          writer->encoding.storeOnly ? BlockDeflater::kStoreOnly : BlockDeflater::kDefaultLevel,
          [writer] { return writer->endChunk(); }, writer->encoding.restartBlocks);
    } catch (const std::bad_alloc&) {
      // The deflater stays null, so pngWriteRows and pngWriteEnd then return false.
      return false;
    }
    return writer->writeRaw(kSignature, sizeof kSignature) &&
           writer->writeChunk("IHDR", ihdr, sizeof ihdr);
  }
  if (setjmp(png_jmpbuf(writer->png))) return false;
  png_set_IHDR(writer->png, writer->info, width, height, bitDepth,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer->png, writer->info);
  return true;
}

bool pngWriteRows(PngWriter* writer, uint8_t* rows, size_t count, size_t rowBytes) {
  if (writer->encoding.compression == PngCompression::Auto) {
    // rowsWritten never exceeds height, so the subtraction cannot wrap; more rows than IHDR
    // declares are refused.
    if (!writer->deflater || writer->failed || rowBytes != writer->rowBytes ||
        count > writer->height - writer->rowsWritten) {
      return false;
    }
    // Each row becomes rowBytes + 1 bytes of stream, the layout pngRowsWithoutRedundancy maps
    // against.
    static const uint8_t kNoFilter = 0;
    for (size_t k = 0; k < count; ++k) {
      if (!writer->deflater->write(&kNoFilter, 1) ||
          !writer->deflater->write(rows + k * rowBytes, rowBytes)) {
        return false;
      }
    }
    writer->rowsWritten += static_cast<uint32_t>(count);
    return true;
  }
  if (setjmp(png_jmpbuf(writer->png))) return false;
  for (size_t k = 0; k < count; ++k) png_write_row(writer->png, rows + k * rowBytes);
  return true;
}

void pngRowsWithoutRedundancy(PngWriter* writer, uint64_t from, uint64_t to) {
  // At 64 bytes a row one filter byte in 65 leaves a block's order-0
  // entropy near 7.98 bits, far above the noise test's bar: the test would
  // store it too.
  constexpr size_t kMinRowBytes = 64;
  // Standard has no deflater, so there this does nothing.
  if (!writer->deflater || writer->rowBytes < kMinRowBytes || from >= to) return;
  const uint64_t row = writer->rowBytes;
  // The stream holds a filter byte before every row.
  const auto inStream = [row](uint64_t at) { return at / row * (row + 1) + 1 + at % row; };
  // Mapping to - 1 and adding 1 makes the end just past the last row byte, so the next row's
  // filter byte is left out.
  writer->deflater->storeWithoutTest(inStream(from), inStream(to - 1) + 1);
}

bool pngWriteEnd(PngWriter* writer) {
  if (writer->encoding.compression == PngCompression::Auto) {
    // finish hands the remaining deflated bytes and the adler32 to takeDeflated.
    if (!writer->deflater || writer->failed || writer->rowsWritten != writer->height ||
        !writer->deflater->finish()) {
      return false;
    }
    // The last chunk holds whatever is left, possibly under kIdatLength.
    if (!writer->idat.empty() &&
        !writer->writeChunk("IDAT", writer->idat.data(), writer->idat.size())) {
      return false;
    }
    writer->idat.clear();
    return writer->writeChunk("IEND", nullptr, 0);
  }
  if (setjmp(png_jmpbuf(writer->png))) return false;
  png_write_end(writer->png, nullptr);
  return true;
}

}  // namespace pixcrate
