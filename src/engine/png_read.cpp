#include "engine/png_read.h"

#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace pixcrate {

// libpng asks for a few bytes at a time (chunk headers, then at most 8 KiB
// of image data); reading the file in larger blocks saves a system call per
// request.
constexpr size_t kReadBufferBytes = 64 * 1024;

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  platform::File* file = nullptr;
  uint8_t buffer[kReadBufferBytes];
  size_t bufferPos = 0;
  size_t bufferEnd = 0;
  bool endOfFile = false;
  bool headerRead = false;
  uint32_t height = 0;
  uint32_t rowsRead = 0;

  // Read-ahead: a thread of its own inflates and unfilters the rows into
  // `ready`, a bounded queue of slices, while the caller consumes earlier
  // ones. Until the thread ends, only it touches `png` and `file`.
  std::thread decoder;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> ready;
  size_t frontOffset = 0;   // bytes of ready.front() already handed out
  uint32_t rowsDecoded = 0; // by the thread
  bool decoderFailed = false;
  bool decoderDone = false;
  bool stopDecoder = false;
  size_t rowBytes = 0;
};

namespace {

// Bounds for what a hostile png can make libpng allocate. Pieces hold no
// ancillary chunks, so these only have to be generous enough not to matter
// for pngs that passed through an image editor.
constexpr png_alloc_size_t kMaxChunkBytes = 1u << 20;
constexpr png_uint_32 kMaxCachedChunks = 32;

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void onWarning(png_structp, png_const_charp) {}

// libpng asks for exact byte counts; anything less is a truncated file,
// which libpng itself would not notice.
bool readBuffered(PngReader* reader, uint8_t* data, size_t length) {
  if (!reader->file) return false;
  while (length > 0) {
    if (reader->bufferPos == reader->bufferEnd) {
      if (length >= kReadBufferBytes) return reader->file->read(data, length) == length;
      reader->bufferPos = 0;
      reader->bufferEnd = reader->file->read(reader->buffer, kReadBufferBytes);
      if (reader->bufferEnd == 0) return false;
    }
    const size_t take = std::min(length, reader->bufferEnd - reader->bufferPos);
    std::memcpy(data, reader->buffer + reader->bufferPos, take);
    reader->bufferPos += take;
    data += take;
    length -= take;
  }
  return true;
}

void onRead(png_structp png, png_bytep data, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (!readBuffered(reader, data, length)) {
    reader->endOfFile = true;
    png_error(png, "unexpected end of file");
  }
}

}  // namespace

bool pngIsSignature(const uint8_t* bytes) { return png_sig_cmp(bytes, 0, 8) == 0; }

PngReader* pngCreateReader(platform::File* file, int signatureBytesRead) {
  auto* reader = new (std::nothrow) PngReader;
  if (!reader) return nullptr;
  reader->file = file;
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (reader->png) reader->info = png_create_info_struct(reader->png);
  if (!reader->png || !reader->info) {
    pngDestroyReader(reader);
    return nullptr;
  }
  png_set_read_fn(reader->png, reader, onRead);
  png_set_user_limits(reader->png, kMaxReadDimension, kMaxReadDimension);
  png_set_chunk_malloc_max(reader->png, kMaxChunkBytes);
  png_set_chunk_cache_max(reader->png, kMaxCachedChunks);
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
  // A negative count applies to every chunk but the critical ones.
  png_set_keep_unknown_chunks(reader->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
#endif
  png_set_sig_bytes(reader->png, signatureBytesRead);
  return reader;
}

void pngDestroyReader(PngReader* reader) {
  if (!reader) return;
  if (reader->decoder.joinable()) {
    {
      std::lock_guard<std::mutex> lock(reader->mutex);
      reader->stopDecoder = true;
    }
    reader->changed.notify_all();
    reader->decoder.join();
  }
  if (reader->png) {
    png_destroy_read_struct(&reader->png, reader->info ? &reader->info : nullptr, nullptr);
  }
  delete reader;
}

bool pngReadHeader(PngReader* reader, PngImageHeader& out) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_read_info(reader->png, reader->info);
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0, compression = 0, filter = 0;
  if (!png_get_IHDR(reader->png, reader->info, &width, &height, &bitDepth, &colorType, &interlace,
                    &compression, &filter)) {
    return false;
  }
  out.width = width;
  out.height = height;
  out.bitDepth = bitDepth;
  out.colorType = colorType;
  out.interlace = interlace;
  out.compression = compression;
  out.filter = filter;
  out.rowBytes = png_get_rowbytes(reader->png, reader->info);
  reader->headerRead = true;
  reader->height = height;
  return true;
}

namespace {

// Up to this many bytes of decoded rows wait in the read-ahead queue, in
// slices of about a quarter of it.
constexpr size_t kReadAheadBytes = size_t{1} << 20;

// Rows into `rows` on the decoder's thread; the jump buffer is armed in
// this frame, which holds no object with a destructor.
bool decodeRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (size_t k = 0; k < count; ++k) png_read_row(reader->png, rows + k * rowBytes, nullptr);
  return true;
}

void runDecoder(PngReader* reader) {
  const size_t rowBytes = reader->rowBytes;
  const size_t sliceRows = std::max<size_t>(1, kReadAheadBytes / 4 / rowBytes);
  const size_t maxSlices = std::max<size_t>(2, kReadAheadBytes / (sliceRows * rowBytes));
  uint32_t decoded = reader->rowsRead;
  while (decoded < reader->height) {
    {
      std::unique_lock<std::mutex> lock(reader->mutex);
      reader->changed.wait(lock, [&] {
        return reader->stopDecoder || reader->ready.size() < maxSlices;
      });
      if (reader->stopDecoder) break;
    }
    const size_t count = std::min<size_t>(sliceRows, reader->height - decoded);
    std::vector<uint8_t> slice;
    bool ok = true;
    try {
      slice.resize(count * rowBytes);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    ok = ok && decodeRows(reader, slice.data(), count, rowBytes);
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (!ok) {
      reader->decoderFailed = true;
      break;
    }
    decoded += static_cast<uint32_t>(count);
    reader->rowsDecoded = decoded;
    reader->ready.push_back(std::move(slice));
    reader->changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(reader->mutex);
  reader->decoderDone = true;
  reader->changed.notify_all();
}

// The caller's side of the read-ahead: `count` rows from the queue.
bool takeRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  size_t wanted = count * rowBytes;
  std::unique_lock<std::mutex> lock(reader->mutex);
  while (wanted > 0) {
    reader->changed.wait(lock, [&] {
      return !reader->ready.empty() || reader->decoderFailed || reader->decoderDone;
    });
    if (reader->ready.empty()) return false;  // failed, or stopped early
    std::vector<uint8_t>& front = reader->ready.front();
    const size_t take = std::min(wanted, front.size() - reader->frontOffset);
    std::memcpy(rows, front.data() + reader->frontOffset, take);
    rows += take;
    wanted -= take;
    reader->frontOffset += take;
    if (reader->frontOffset == front.size()) {
      reader->ready.pop_front();
      reader->frontOffset = 0;
      reader->changed.notify_all();
    }
  }
  return true;
}

}  // namespace

bool pngStartReadAhead(PngReader* reader) {
  if (!reader->headerRead || reader->decoder.joinable() || reader->rowsRead >= reader->height) {
    return false;
  }
  reader->rowBytes = png_get_rowbytes(reader->png, reader->info);
  try {
    reader->decoder = std::thread(runDecoder, reader);
  } catch (const std::system_error&) {
    return false;  // rows are then read on the caller's thread
  }
  return true;
}

bool pngReadRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (!reader->headerRead || rowBytes != png_get_rowbytes(reader->png, reader->info)) return false;
  if (count > reader->height - reader->rowsRead) return false;
  if (reader->decoder.joinable()) {
    if (!takeRows(reader, rows, count, rowBytes)) return false;
    reader->rowsRead += static_cast<uint32_t>(count);
    // After the last row the thread has ended: the structures are the
    // caller's again, for pngReadEnd.
    if (reader->rowsRead == reader->height) reader->decoder.join();
    return true;
  }
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (size_t k = 0; k < count; ++k) {
    png_read_row(reader->png, rows + k * rowBytes, nullptr);
    ++reader->rowsRead;
  }
  return true;
}

bool pngReadEnd(PngReader* reader) {
  if (!reader->headerRead || reader->rowsRead != reader->height) return false;
  if (reader->decoder.joinable()) reader->decoder.join();
  if (setjmp(png_jmpbuf(reader->png))) return false;
  // Reads the chunks after the image data up to IEND, checking each CRC.
  png_read_end(reader->png, nullptr);
  return true;
}

bool pngReaderHitEndOfFile(const PngReader* reader) {
  if (!reader) return false;
  if (reader->decoder.joinable()) {
    std::lock_guard<std::mutex> lock(reader->mutex);
    return reader->endOfFile;
  }
  return reader->endOfFile;
}

}  // namespace pixcrate
