#include "engine/png_read.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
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
  PngInflater inflater = PngInflater::Isal;
  int signatureBytesRead = 0;
  uint8_t lastHeader[8] = {};  // the last 8 bytes libpng asked for at once: a chunk header
  uint8_t buffer[kReadBufferBytes];
  size_t bufferPos = 0;
  size_t bufferEnd = 0;
  bool endOfFile = false;
  bool headerRead = false;
  uint32_t height = 0;
  uint32_t rowsRead = 0;
  size_t headerRowBytes = 0;

  // The ISA-L path (see PngInflater::Isal). Until it hands over to libpng,
  // libpng has read up to the first IDAT's header and no further.
  bool fast = false;
  bool fastEnded = false;  // stream, checksum, last CRC and IEND all checked
  bool broken = false;     // reading again with libpng failed: nothing more is read
  std::unique_ptr<inflate_state> inflate;
  std::vector<uint8_t> idat;       // the current IDAT's data, whole and checked
  size_t idatPos = 0;              // bytes of it given to ISA-L
  std::vector<uint8_t> nextStart;  // the next IDAT's first libpng piece
  uint32_t nextLength = 0;         // that IDAT's length; 0 when the current one is the last
  uint8_t afterData[8] = {};       // the header of the chunk after the last IDAT
  uint64_t streamOut = 0;          // bytes ISA-L has given
  uint64_t streamTotal = 0;        // bytes the rows take, filter bytes and all
  size_t bytesPerPixel = 0;
  uint32_t fastRows = 0;  // rows the ISA-L path has produced
  std::vector<uint8_t> filtered;  // one call's rows as stored, filter bytes and all
  std::vector<uint8_t> previous;  // the row before them, unfiltered

  // Read-ahead: a thread of its own inflates and unfilters the rows into
  // `ready`, a bounded queue of slices, while the caller consumes earlier
  // ones. Until the thread ends, only it touches `png` and `file`.
  std::thread decoder;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<uint8_t>> ready;
  std::vector<std::vector<uint8_t>> spare;  // slices handed out, for the thread to fill again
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
  if (length == 8) std::memcpy(reader->lastHeader, data, 8);
}

// The libpng structures for `reader`, set up as every reader here is.
bool setUpLibpng(PngReader* reader, int signatureBytesRead) {
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (reader->png) reader->info = png_create_info_struct(reader->png);
  if (!reader->png || !reader->info) return false;
  png_set_read_fn(reader->png, reader, onRead);
  png_set_user_limits(reader->png, kMaxReadDimension, kMaxReadDimension);
  png_set_chunk_malloc_max(reader->png, kMaxChunkBytes);
  png_set_chunk_cache_max(reader->png, kMaxCachedChunks);
#ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
  // A negative count applies to every chunk but the critical ones.
  png_set_keep_unknown_chunks(reader->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
#endif
  png_set_sig_bytes(reader->png, signatureBytesRead);
  return true;
}

void tearDownLibpng(PngReader* reader) {
  if (reader->png) {
    png_destroy_read_struct(&reader->png, reader->info ? &reader->info : nullptr, nullptr);
  }
  reader->png = nullptr;
  reader->info = nullptr;
}

}  // namespace

namespace {

// ---- The ISA-L path ------------------------------------------------------
//
// It reads the IDAT chunks itself from where libpng stopped (just after the
// first IDAT's header), inflates them with ISA-L and unfilters the rows. It
// decides nothing against a png: whatever is not plainly well formed sends
// the png back to libpng from its first byte (handOver), which then decides
// and gives every row from the first one the ISA-L path did not give.
//
// It must never give a row libpng would not give. libpng inflates an IDAT a
// piece at a time (each read whole first) and fetches the next piece, and at
// the end of a chunk checks its CRC and reads the next header, as soon as a
// row needs more than what zlib has taken, which may be earlier than the row
// whose bytes come from the next piece. So no byte of an IDAT goes to ISA-L
// before the whole IDAT, its CRC and everything libpng could fetch after it
// (empty IDATs, the next IDAT's header and first piece) are read and found
// right; and before anything of the last IDAT goes to ISA-L, the stream is
// run to its end ahead (from a copy of the inflater) and the checksum, the
// length and IEND are checked. Past those checks libpng, too, gives every
// row.

constexpr uint32_t kFastMaxIdat = 1u << 20;  // libpng's own bound for any chunk here
constexpr uint32_t kLibpngPiece = PNG_IDAT_READ_SIZE;

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t idatCrcStart() {
  static const uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
  return crc32_gzip_refl(0, kIdat, 4);
}

// The IDAT of `length` (its first bytes already in `start`), its CRC and
// what follows it as far as libpng could fetch it. False when any of it is
// missing or not as libpng would take it.
bool loadIdat(PngReader* reader, uint32_t length, std::vector<uint8_t>& start) {
  try {
    reader->idat.swap(start);
    const size_t have = reader->idat.size();
    reader->idat.resize(length);
    if (!readBuffered(reader, reader->idat.data() + have, length - have)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  reader->idatPos = 0;
  uint8_t crc[4];
  if (!readBuffered(reader, crc, 4) ||
      bigEndian32(crc) != crc32_gzip_refl(idatCrcStart(), reader->idat.data(), length)) {
    return false;
  }
  for (;;) {
    uint8_t head[8];
    if (!readBuffered(reader, head, 8)) return false;
    const uint32_t next = bigEndian32(head);
    if (std::memcmp(head + 4, "IDAT", 4) != 0) {
      std::memcpy(reader->afterData, head, 8);
      reader->nextLength = 0;
      return true;
    }
    if (next > kFastMaxIdat) return false;
    if (next == 0) {
      if (!readBuffered(reader, crc, 4) || bigEndian32(crc) != idatCrcStart()) return false;
      continue;
    }
    try {
      reader->nextStart.resize(std::min(next, kLibpngPiece));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!readBuffered(reader, reader->nextStart.data(), reader->nextStart.size())) return false;
    reader->nextLength = next;
    return true;
  }
}

// With the last IDAT loaded: the rest of the stream inflated ahead from a
// copy of the inflater, which must end with the right checksum, give
// exactly the bytes the rows still need and leave nothing after it; then
// IEND. The inflater is left as it was.
bool checkLastIdat(PngReader* reader) {
  static const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  uint8_t iendCrc[4];
  if (std::memcmp(reader->afterData, kIend, 8) != 0 || !readBuffered(reader, iendCrc, 4) ||
      std::memcmp(iendCrc, kIend + 8, 4) != 0) {
    return false;
  }
  std::unique_ptr<inflate_state> ahead(new (std::nothrow) inflate_state(*reader->inflate));
  std::vector<uint8_t> scratch;
  try {
    scratch.resize(size_t{64} << 10);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!ahead) return false;
  uint64_t out = 0;
  size_t at = reader->idatPos;
  while (ahead->block_state != ISAL_BLOCK_FINISH) {
    ahead->next_in = reader->idat.data() + at;
    ahead->avail_in = static_cast<uint32_t>(reader->idat.size() - at);
    ahead->next_out = scratch.data();
    ahead->avail_out = static_cast<uint32_t>(scratch.size());
    const uint32_t given = ahead->avail_in;
    const isal_block_state before = ahead->block_state;
    if (isal_inflate(ahead.get()) != ISAL_DECOMP_OK) return false;
    const uint32_t taken = given - ahead->avail_in;
    const uint32_t produced = static_cast<uint32_t>(scratch.size()) - ahead->avail_out;
    at += taken;
    out += produced;
    if (out > reader->streamTotal - reader->streamOut) return false;
    if (taken == 0 && produced == 0 && ahead->block_state == before) return false;  // cut short
  }
  return out == reader->streamTotal - reader->streamOut && ahead->read_in_length == 0 &&
         ahead->avail_in == 0 && ahead->tmp_in_size == 0 && at == reader->idat.size();
}

// After png_read_info: whether the image data can go through ISA-L, and if
// so, the first IDAT loaded and the inflater set up past the stream's
// 2-byte header. False when the png stays with libpng; the reader then
// reads on with libpng (from its first byte again if anything was taken).
bool startFastPath(PngReader* reader, const PngImageHeader& header);

// Inflates into out[0, length); with `toEnd`, on to the end of the stream
// (its checksum checked) with no byte more to give. False on anything but
// a clean result.
bool fastInflate(PngReader* reader, uint8_t* out, size_t length, bool toEnd) {
  inflate_state& state = *reader->inflate;
  uint8_t spare = 0;
  state.next_out = toEnd ? &spare : out;
  state.avail_out = toEnd ? 1u : static_cast<uint32_t>(length);
  for (;;) {
    if (toEnd ? state.block_state == ISAL_BLOCK_FINISH : state.avail_out == 0) break;
    if (state.block_state == ISAL_BLOCK_FINISH) return false;  // the stream ended early
    // ISA-L may hold decoded bytes, or all of the stream, from input it took
    // before: it is asked first with what input there is, maybe none, and
    // given the next IDAT only when that brings nothing.
    const uint32_t given = static_cast<uint32_t>(reader->idat.size() - reader->idatPos);
    state.next_in = reader->idat.data() + reader->idatPos;
    state.avail_in = given;
    const uint32_t outBefore = state.avail_out;
    const isal_block_state blockBefore = state.block_state;
    const int result = isal_inflate(&state);
    const uint32_t taken = given - state.avail_in;
    reader->idatPos += taken;
    if (!toEnd) reader->streamOut += outBefore - state.avail_out;
    if (result != ISAL_DECOMP_OK) return false;
    if (toEnd && state.avail_out == 0) return false;  // more image data than rows
    if (taken > 0 || state.avail_out != outBefore || state.block_state != blockBefore) continue;
    if (given > 0 || reader->nextLength == 0) return false;  // stuck, or the stream is short
    if (!loadIdat(reader, reader->nextLength, reader->nextStart)) return false;
    if (reader->nextLength == 0 && !checkLastIdat(reader)) return false;
  }
  if (!toEnd) return true;
  // Nothing after the checksum: not in the inflater, not in the chunk.
  return state.read_in_length == 0 && state.avail_in == 0 && state.tmp_in_size == 0 &&
         reader->idatPos == reader->idat.size() && reader->nextLength == 0;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// One row as stored (filter byte first) into `out`, given the row above.
bool unfilter(const uint8_t* in, const uint8_t* above, uint8_t* out, size_t length, size_t bpp) {
  const uint8_t filter = in[0];
  ++in;
  switch (filter) {
    case 0:
      std::memcpy(out, in, length);
      return true;
    case 1:
      for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(in[i] + (i >= bpp ? out[i - bpp] : 0));
      }
      return true;
    case 2:
      for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(in[i] + above[i]);
      return true;
    case 3:
      for (size_t i = 0; i < length; ++i) {
        const unsigned left = i >= bpp ? out[i - bpp] : 0;
        out[i] = static_cast<uint8_t>(in[i] + ((left + above[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(
            in[i] + (i >= bpp ? paeth(out[i - bpp], above[i], above[i - bpp]) : above[i]));
      }
      return true;
    default:
      return false;  // libpng refuses it
  }
}

// Rows at most this many bytes of stream at a time, so that a caller asking
// for many rows at once costs no more than a slice of them.
constexpr size_t kFastBatchBytes = size_t{256} << 10;

// `count` rows through ISA-L; `done` counts those given. False when not all
// of them could be.
bool fastRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes, size_t& done) {
  done = 0;
  const size_t stride = rowBytes + 1;
  const size_t batch = std::max<size_t>(1, kFastBatchBytes / stride);
  try {
    reader->filtered.resize(std::min(batch, count) * stride);
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (done < count) {
    const size_t n = std::min(batch, count - done);
    uint8_t* out = rows + done * rowBytes;
    if (!fastInflate(reader, reader->filtered.data(), n * stride, false)) return false;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* above = k == 0 ? reader->previous.data() : out + (k - 1) * rowBytes;
      if (!unfilter(reader->filtered.data() + k * stride, above, out + k * rowBytes, rowBytes,
                    reader->bytesPerPixel)) {
        return false;
      }
    }
    std::memcpy(reader->previous.data(), out + (n - 1) * rowBytes, rowBytes);
    if (reader->fastRows + n == reader->height) {
      // After the last row: the end of the stream (IEND was checked with
      // the last IDAT), so that pngReadEnd has nothing left to do.
      if (!fastInflate(reader, nullptr, 0, true)) return false;
      reader->fastEnded = true;
    }
    reader->fastRows += static_cast<uint32_t>(n);
    done += n;
  }
  return true;
}

// png_read_info on fresh structures; the jump buffer is armed in this
// frame, which holds no object with a destructor.
bool readInfoAgain(PngReader* reader) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_read_info(reader->png, reader->info);
  return true;
}

bool skipRows(PngReader* reader, uint8_t* row, uint32_t count) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (uint32_t k = 0; k < count; ++k) png_read_row(reader->png, row, nullptr);
  return true;
}

// From the ISA-L path to libpng: the png read again from its first byte,
// the rows already given passed over. False when libpng fails on the way.
bool handOver(PngReader* reader) {
  reader->fast = false;
  reader->inflate.reset();
  reader->idat = {};
  reader->nextStart = {};
  tearDownLibpng(reader);
  reader->bufferPos = 0;
  reader->bufferEnd = 0;
  reader->endOfFile = false;
  reader->broken = true;  // until libpng is back where it was
  if (!reader->file->seek(0) || !setUpLibpng(reader, 0) || !readInfoAgain(reader)) return false;
  if (png_get_rowbytes(reader->png, reader->info) != reader->headerRowBytes ||
      png_get_image_height(reader->png, reader->info) != reader->height) {
    return false;  // the file changed under us
  }
  try {
    reader->previous.resize(reader->headerRowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!skipRows(reader, reader->previous.data(), reader->fastRows)) return false;
  reader->broken = false;
  return true;
}

bool startFastPath(PngReader* reader, const PngImageHeader& header) {
  if (reader->inflater != PngInflater::Isal || header.interlace != 0 ||
      (header.colorType != PNG_COLOR_TYPE_RGB && header.colorType != PNG_COLOR_TYPE_RGB_ALPHA) ||
      (header.bitDepth != 8 && header.bitDepth != 16) || header.rowBytes == 0 ||
      std::memcmp(reader->lastHeader + 4, "IDAT", 4) != 0) {
    return false;
  }
  const uint32_t length = bigEndian32(reader->lastHeader);
  if (length < 2 || length > kFastMaxIdat) return false;
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return false;
  try {
    reader->previous.assign(header.rowBytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB_NO_HDR_VER;  // raw deflate, then the Adler-32 checked
  reader->inflate = std::move(state);
  reader->streamTotal = uint64_t{header.height} * (header.rowBytes + 1);
  reader->streamOut = 0;
  reader->bytesPerPixel = (header.colorType == PNG_COLOR_TYPE_RGB ? 3u : 4u) *
                          static_cast<size_t>(header.bitDepth / 8);
  reader->fast = true;
  // From here bytes are taken from the file: giving up reads the png again.
  std::vector<uint8_t> none;
  bool ok = loadIdat(reader, length, none);
  if (ok) {
    // A 32 KiB window and no preset dictionary: the header every writer
    // uses. Smaller windows are left to zlib, whose refusal of distances
    // beyond them depends on how its output is cut.
    const uint8_t cmf = reader->idat[0];
    const uint8_t flg = reader->idat[1];
    ok = cmf == 0x78 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
    reader->idatPos = 2;
  }
  if (ok && reader->nextLength == 0) ok = checkLastIdat(reader);
  if (!ok) handOver(reader);
  return ok;
}

}  // namespace

bool pngIsSignature(const uint8_t* bytes) { return png_sig_cmp(bytes, 0, 8) == 0; }

PngReader* pngCreateReader(platform::File* file, int signatureBytesRead, PngInflater inflater) {
  auto* reader = new (std::nothrow) PngReader;
  if (!reader) return nullptr;
  reader->file = file;
  reader->inflater = inflater;
  reader->signatureBytesRead = signatureBytesRead;
  if (!setUpLibpng(reader, signatureBytesRead)) {
    pngDestroyReader(reader);
    return nullptr;
  }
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
  tearDownLibpng(reader);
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
  reader->headerRowBytes = out.rowBytes;
  startFastPath(reader, out);
  return !reader->broken;
}

namespace {

// Up to this many bytes of decoded rows wait in the read-ahead queue, in
// slices of about a quarter of it.
constexpr size_t kReadAheadBytes = size_t{1} << 20;

// Rows into `rows` with libpng; the jump buffer is armed in this frame,
// which holds no object with a destructor.
bool decodeRowsLibpng(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (reader->broken) return false;
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (size_t k = 0; k < count; ++k) png_read_row(reader->png, rows + k * rowBytes, nullptr);
  return true;
}

// Rows through ISA-L while that path lasts, else (or from where it gave
// up) through libpng.
bool decodeRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (reader->fast) {
    size_t done = 0;
    if (fastRows(reader, rows, count, rowBytes, done)) return true;
    if (!handOver(reader)) return false;
    rows += done * rowBytes;
    count -= done;
  }
  return decodeRowsLibpng(reader, rows, count, rowBytes);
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
    {
      // A slice handed out before is filled again: no new allocation, no
      // page faults, no zeroing of bytes about to be overwritten.
      std::lock_guard<std::mutex> lock(reader->mutex);
      if (!reader->spare.empty()) {
        slice.swap(reader->spare.back());
        reader->spare.pop_back();
      }
    }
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
      if (reader->spare.size() < 2) {
        try {
          reader->spare.push_back(std::move(front));
        } catch (const std::bad_alloc&) {
          // Not kept: the thread allocates a new slice instead.
        }
      }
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
  reader->rowBytes = reader->headerRowBytes;
  try {
    reader->decoder = std::thread(runDecoder, reader);
  } catch (const std::system_error&) {
    return false;  // rows are then read on the caller's thread
  }
  return true;
}

bool pngReadRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (!reader->headerRead || rowBytes != reader->headerRowBytes) return false;
  if (count > reader->height - reader->rowsRead) return false;
  if (reader->decoder.joinable()) {
    if (!takeRows(reader, rows, count, rowBytes)) return false;
    reader->rowsRead += static_cast<uint32_t>(count);
    // After the last row the thread has ended: the structures are the
    // caller's again, for pngReadEnd.
    if (reader->rowsRead == reader->height) reader->decoder.join();
    return true;
  }
  if (!decodeRows(reader, rows, count, rowBytes)) return false;
  reader->rowsRead += static_cast<uint32_t>(count);
  return true;
}

bool pngReadEnd(PngReader* reader) {
  if (!reader->headerRead || reader->rowsRead != reader->height) return false;
  if (reader->decoder.joinable()) reader->decoder.join();
  // The ISA-L path has checked the rest up to IEND with the last row.
  if (reader->fast) return reader->fastEnded;
  if (reader->broken) return false;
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

bool pngReaderUsedIsal(const PngReader* reader) { return reader && reader->fast; }

}  // namespace pixcrate
