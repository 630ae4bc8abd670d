/*
 * Wraps libpng's write side so each step returns a bool instead of jumping. onError longjmps back
 * to the setjmp that pngWriteHeader, pngWriteRows and pngWriteEnd each arm in their own frame.
 * onWrite sends every output byte to the PngWriteSink given at creation. When the file write
 * fails, onWrite marks the sink and raises a library error, which unwinds the same way. Calls go
 * create, header, rows, end, then destroy; after any false, only destroy is left.
 */
#include "engine/png_write.h"

#include <png.h>

#include <cstdlib>
#include <new>

namespace pixcrate {

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
};

namespace {

// Never returns: the jump lands in whichever wrapper last armed png_jmpbuf, which then returns
// false.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Warnings are dropped; only errors end a write.
void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngWriteSink*>(png_get_io_ptr(png));
  if (!sink->file || !sink->file->write(data, length)) {
    sink->writeFailed = true;
    // The error is captured before png_error, which does not return.
    sink->error = platform::lastError();
    png_error(png, "write failed");
  }
}

void onFlush(png_structp) {}

}  // namespace

PngWriter* pngCreateWriter(PngWriteSink* sink) {
  auto* writer = new (std::nothrow) PngWriter;
  if (!writer) return nullptr;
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
  // info is passed only when it was created, so a writer whose info struct failed is still torn
  // down.
  if (writer->png) png_destroy_write_struct(&writer->png, writer->info ? &writer->info : nullptr);
  delete writer;
}

bool pngWriteHeader(PngWriter* writer, uint32_t width, uint32_t height, int bitDepth,
                    bool alpha) {
  if (setjmp(png_jmpbuf(writer->png))) return false;
  png_set_IHDR(writer->png, writer->info, width, height, bitDepth,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer->png, writer->info);
  return true;
}

bool pngWriteRows(PngWriter* writer, uint8_t* rows, size_t count, size_t rowBytes) {
  if (setjmp(png_jmpbuf(writer->png))) return false;
  for (size_t k = 0; k < count; ++k) png_write_row(writer->png, rows + k * rowBytes);
  return true;
}

bool pngWriteEnd(PngWriter* writer) {
  if (setjmp(png_jmpbuf(writer->png))) return false;
  png_write_end(writer->png, nullptr);
  return true;
}

}  // namespace pixcrate
