#include "engine/png/png_read.h"

#if PIXCRATE_WITH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pixcrate {

// Grows a vector without zeroing the new bytes: IDAT data and decoded rows
// are written over in full straight after.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// libpng asks for a few bytes at a time (chunk headers, then at most 8 KiB
// of image data); reading the file in larger blocks saves a system call per
// request.
constexpr size_t kReadBufferBytes = 64 * 1024;

#if PIXCRATE_WITH_ISAL
// Room for a worker's output: left uninitialised, so that only the pages
// written are ever touched.
struct OutputBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  void swap(OutputBuffer& other) {
    data.swap(other.data);
    std::swap(capacity, other.capacity);
  }
};

// A run of IDATs read ahead of the inflater (see "Segments" below).
struct InflateSegment {
  std::deque<Bytes> idats;  // each whole and checked as loadIdat checks it
  size_t inputBytes = 0;
  bool last = false;        // holds the last IDAT, alone
  bool failed = false;      // stands for an IDAT that could not be loaded; holds none
  bool startsAtMark = false;
  // The speculative inflate: by a worker when `dispatched`. `started` and
  // `done` are guarded by the pool's mutex; the rest is the worker's until
  // `done`.
  bool dispatched = false;
  bool started = false;
  bool done = false;
  std::atomic<bool> cancel{false};
  bool usable = false;  // no error, the stream's end not reached, within bounds
  OutputBuffer output;
  size_t outputLength = 0;
  std::unique_ptr<inflate_state> end;  // the inflater after the segment
};

struct InflatePool {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<InflateSegment*> queue;  // dispatched and not started, in stream order
  std::vector<std::thread> threads;
  std::vector<OutputBuffer> spareOutputs;
  size_t maxOutput = 0;
  bool stop = false;
};
#endif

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

  // Rows of an interlaced png: decoded whole, all passes, into `image` at
  // the first row asked for (within kMaxInterlacedImageBytes), then given
  // from there.
  bool interlaced = false;
  bool tooLarge = false;
  int passes = 1;
  bool imageDecoded = false;
  bool imageFailed = false;
  Bytes image;
  uint32_t imageRowsGiven = 0;

  // The ISA-L path (see PngInflater::Isal). Until it hands over to libpng,
  // libpng has read up to the first IDAT's header and no further.
  bool fast = false;
  bool fastEnded = false;  // stream, checksum, last CRC and IEND all checked
  bool broken = false;     // reading again with libpng failed: nothing more is read
  // Segmented inflate (workers 0: one inflater, IDAT after IDAT).
  PngInflateSegments segmenting;
  bool segmentingChosen = false;  // by pngSetInflateSegments
  uint32_t segmentsAccepted = 0;
  uint64_t mostInputAhead = 0;  // IDAT bytes read ahead into segments at once
#if PIXCRATE_WITH_ISAL
  std::unique_ptr<inflate_state> inflate;
  Bytes idat;                      // the current IDAT's data, whole and checked
  size_t idatPos = 0;              // bytes of it given to ISA-L
  bool currentIsLast = false;      // the current IDAT is the last
  // Reading ahead of the inflater: the next IDAT to load from the file.
  Bytes nextStart;                 // its first libpng piece
  uint32_t frontierLength = 0;     // its length; 0 when there is none to load
  uint8_t afterData[8] = {};       // the header of the chunk after the last IDAT
  uint32_t longestIdat = 0;        // of those loaded
  std::unique_ptr<InflateSegment> current;   // whose IDATs the inflater takes one by one
  std::unique_ptr<InflateSegment> building;  // IDATs loaded, no segment yet
  std::deque<std::unique_ptr<InflateSegment>> segments;  // loaded, after `current`
  size_t dispatchRun = 0;          // segments dispatched in a row
  std::vector<Bytes> spareIdats;
  // A segment's speculative output, accepted: given before anything more
  // is inflated.
  OutputBuffer accepted;
  size_t acceptedPos = 0;
  size_t acceptedLength = 0;
  std::unique_ptr<InflatePool> pool;
  // Segments settled whose output could not stand for the true one: the
  // png's marks are not all restart points, so speculation is kept small.
  uint32_t segmentsRejected = 0;
  uint64_t streamOut = 0;          // bytes ISA-L has given
  uint64_t streamTotal = 0;        // bytes the rows take, filter bytes and all
  size_t bytesPerPixel = 0;
  uint32_t fastRows = 0;  // rows the ISA-L path has produced
  std::vector<uint8_t> filtered;  // one call's rows as stored, filter bytes and all
  std::vector<uint8_t> previous;  // the row before them, unfiltered
#endif

  // Read-ahead: a thread of its own inflates and unfilters the rows into
  // `ready`, a bounded queue of slices, while the caller consumes earlier
  // ones. Until the thread ends, only it touches `png` and `file`.
  std::thread decoder;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Bytes> ready;
  std::vector<Bytes> spare;  // slices handed out, for the thread to fill again
  size_t sliceRows = 0;      // rows a slice holds (the last may hold fewer)
  size_t maxSlices = 0;      // in `ready` at once
  size_t frontOffset = 0;    // bytes of ready.front() already handed out
  size_t lentBytes = 0;      // bytes of ready.front() after frontOffset lent by pngBorrowRows
  Bytes borrowed;            // rows lent by pngBorrowRows without read-ahead
  PngRowTap tap;             // sees every row decoded, on the decoding thread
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

#if PIXCRATE_WITH_ISAL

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

// The IDAT of `length` (its first bytes already in `start`) into `data`, its
// CRC and what follows it as far as libpng could fetch it: `next` is the
// next IDAT's length (its first piece then in `start`), 0 when this one is
// the last (the header after it then in afterData). False when any of it is
// missing or not as libpng would take it.
bool loadIdat(PngReader* reader, uint32_t length, Bytes& start, Bytes& data, uint32_t& next) {
  next = 0;
  try {
    data.swap(start);
    const size_t have = data.size();
    data.resize(length);
    if (!readBuffered(reader, data.data() + have, length - have)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t crc[4];
  if (!readBuffered(reader, crc, 4) ||
      bigEndian32(crc) != crc32_gzip_refl(idatCrcStart(), data.data(), length)) {
    return false;
  }
  for (;;) {
    uint8_t head[8];
    if (!readBuffered(reader, head, 8)) return false;
    const uint32_t following = bigEndian32(head);
    if (std::memcmp(head + 4, "IDAT", 4) != 0) {
      std::memcpy(reader->afterData, head, 8);
      return true;
    }
    if (following > kFastMaxIdat) return false;
    if (following == 0) {
      if (!readBuffered(reader, crc, 4) || bigEndian32(crc) != idatCrcStart()) return false;
      continue;
    }
    try {
      start.resize(std::min(following, kLibpngPiece));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!readBuffered(reader, start.data(), start.size())) return false;
    next = following;
    return true;
  }
}

// ---- Segments -------------------------------------------------------------
//
// With workers, the IDATs are read ahead of the inflater and grouped into
// segments, and some segments are inflated speculatively on other threads
// while the inflater works on an earlier one. Nothing of the png is
// trusted for it. A segment may start (is "at a mark") at the first byte of
// an IDAT that follows one shorter than an IDAT before it, which is how a
// writer that ends an IDAT at a restart point of its deflate stream shows
// one; pngs whose IDATs all have one length (but the last) have no marks.
// A segment holds at least minInput bytes, so marks closer than that are
// passed over, and at most about kMaxSegmentInput.
//
// A worker inflates its segment as a raw deflate stream from an empty
// window, its Adler-32 counted as it goes. Its output stands for the true
// one only if the true inflater, at the end of the segment before, is at a
// block boundary with no input left over (no bits, no bytes held back) and
// the worker met no error: from there both decode the same symbols, and a
// reference before the segment's start, which only the true inflater could
// resolve, is an error for the worker (ISA-L checks every distance against
// the output it has). The true inflater then carries on from the worker's
// state, its checksum combined in order. A segment that reaches the end of
// the stream, holds the last IDAT, runs past maxOutput or was not accepted
// goes through the true inflater IDAT by IDAT, exactly as without workers.
// Every IDAT, workers or not, is loaded by loadIdat in file order, so what
// the file holds is checked as before; a speculative output is only ever
// given after the true inflater has reached its segment.

// A segment begun at a mark that meets no other closes here all the same.
constexpr size_t kMaxSegmentInput = size_t{4} << 20;

size_t workersWanted() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 2 ? std::min<size_t>(cores - 1, 3) : 0;
}

// The state after bytes that end exactly at a block boundary.
bool atBlockBoundary(const inflate_state& state) {
  // A header begun with no input left (ISAL_BLOCK_HDR) holds nothing of
  // it when no bits or bytes are kept: it reads the same as a new one.
  return (state.block_state == ISAL_BLOCK_NEW_HDR || state.block_state == ISAL_BLOCK_HDR) &&
         state.read_in_length == 0 &&
         state.avail_in == 0 && state.tmp_in_size == 0 &&
         state.tmp_out_valid == state.tmp_out_processed && state.copy_overflow_length == 0 &&
         state.write_overflow_len == 0;
}

// ISA-L keeps a zlib stream's Adler-32 less one in the low half while it
// runs; these convert from and to the checksum itself.
uint32_t adlerOfRunning(uint32_t running) {
  return (running & 0xffff0000u) | (((running & 0xffffu) + 1) % 65521u);
}

uint32_t runningOfAdler(uint32_t adler) {
  return (adler & 0xffff0000u) | (((adler & 0xffffu) + 65520u) % 65521u);
}

void speculate(InflateSegment& segment, OutputBuffer& out, size_t maxOutput) {
  segment.usable = false;
  std::unique_ptr<inflate_state> state(new (std::nothrow) inflate_state);
  if (!state) return;
  if (out.capacity < maxOutput) {
    out.data.reset(new (std::nothrow) uint8_t[maxOutput]);
    out.capacity = out.data ? maxOutput : 0;
    if (!out.data) return;
  }
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_ZLIB_NO_HDR;  // raw deflate, its Adler-32 counted
  state->next_out = out.data.get();
  state->avail_out = static_cast<uint32_t>(maxOutput);
  for (Bytes& idat : segment.idats) {
    if (segment.cancel) return;
    state->next_in = idat.data();
    state->avail_in = static_cast<uint32_t>(idat.size());
    for (;;) {
      const uint32_t inBefore = state->avail_in;
      const uint32_t outBefore = state->avail_out;
      const isal_block_state blockBefore = state->block_state;
      if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return;
      // The stream's end is the true inflater's: it checks the checksum.
      if (state->bfinal != 0 || state->block_state == ISAL_BLOCK_INPUT_DONE ||
          state->block_state == ISAL_BLOCK_FINISH) {
        return;
      }
      if (state->avail_out == 0) return;  // beyond the bound
      if (state->avail_in == inBefore && state->avail_out == outBefore &&
          state->block_state == blockBefore) {
        break;
      }
    }
    if (state->avail_in != 0) return;
  }
  segment.outputLength = maxOutput - state->avail_out;
  segment.end = std::move(state);
  segment.usable = true;
}

// Takes the first segment of the queue and inflates it speculatively on
// this thread. `lock` holds the pool's mutex, and holds it again on return.
void inflateQueued(InflatePool* pool, std::unique_lock<std::mutex>& lock) {
  InflateSegment* segment = pool->queue.front();
  pool->queue.pop_front();
  segment->started = true;
  OutputBuffer out;
  if (!pool->spareOutputs.empty()) {
    out.swap(pool->spareOutputs.back());
    pool->spareOutputs.pop_back();
  }
  lock.unlock();
  speculate(*segment, out, pool->maxOutput);
  lock.lock();
  segment->output.swap(out);
  segment->done = true;
  pool->changed.notify_all();
}

void runInflateWorker(InflatePool* pool) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    pool->changed.wait(lock, [&] { return pool->stop || !pool->queue.empty(); });
    if (pool->stop) return;
    inflateQueued(pool, lock);
  }
}

void giveBackOutput(InflatePool* pool, OutputBuffer& output) {
  if (!pool || !output.data) return;
  std::lock_guard<std::mutex> lock(pool->mutex);
  // One for each thread that may be inflating, and one for the output
  // being copied out.
  if (pool->spareOutputs.size() > pool->threads.size() + 1) return;
  try {
    pool->spareOutputs.push_back(std::move(output));
  } catch (const std::bad_alloc&) {
    // Not kept: a worker allocates another.
  }
  output = {};
}

// Every segment out of the workers' hands, then no workers. Called before
// the segments go.
void stopWorkers(PngReader* reader) {
  InflatePool* pool = reader->pool.get();
  if (!pool) return;
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    pool->queue.clear();
    for (auto& segment : reader->segments) segment->cancel = true;
    pool->stop = true;
    pool->changed.notify_all();
  }
  // A worker finishes the segment it has (cancelled, so soon) and ends.
  for (std::thread& thread : pool->threads) thread.join();
  reader->pool.reset();
  reader->segmenting.workers = 0;
}

bool startWorkers(PngReader* reader) {
  if (reader->pool) return !reader->pool->threads.empty();
  reader->pool.reset(new (std::nothrow) InflatePool);
  if (!reader->pool) return false;
  reader->pool->maxOutput = reader->segmenting.maxOutput;
  for (int t = 0; t < reader->segmenting.workers; ++t) {
    try {
      reader->pool->threads.emplace_back(runInflateWorker, reader->pool.get());
    } catch (const std::exception&) {
      break;
    }
  }
  return !reader->pool->threads.empty();
}

// Closes the segment being built: the next IDAT starts another.
bool closeSegment(PngReader* reader, bool nextAtMark) {
  std::unique_ptr<InflateSegment> segment = std::move(reader->building);
  // One begun at a mark that no IDAT followed: nothing to close.
  if (!segment || (segment->idats.empty() && !segment->failed)) return true;
  const int workers = reader->segmenting.workers;
  // While every segment settled so far stood for the true output, every
  // one goes to the workers, and the true inflater takes its share by
  // inflating queued ones while it waits (settleSegment). After one did
  // not, up to `workers` segments in a row go to the workers, then one
  // stays with the true inflater, so that every core inflates and no more
  // than that is spent on speculation.
  const bool everyOne = reader->segmentsRejected == 0;
  if (workers > 0 && segment->startsAtMark && !segment->last && !segment->failed &&
      (everyOne || reader->dispatchRun < static_cast<size_t>(workers)) &&
      startWorkers(reader)) {
    segment->dispatched = true;
    ++reader->dispatchRun;
  } else {
    reader->dispatchRun = 0;
  }
  try {
    reader->segments.push_back(std::move(segment));
  } catch (const std::bad_alloc&) {
    return false;
  }
  InflateSegment* added = reader->segments.back().get();
  if (added->dispatched) {
    std::lock_guard<std::mutex> lock(reader->pool->mutex);
    try {
      reader->pool->queue.push_back(added);
    } catch (const std::bad_alloc&) {
      added->dispatched = false;
    }
    reader->pool->changed.notify_all();
  }
  if (nextAtMark) {
    reader->building.reset(new (std::nothrow) InflateSegment);
    if (!reader->building) return false;
    reader->building->startsAtMark = true;
  }
  return true;
}

// Loads IDATs until enough segments wait after the current one, or there
// is no IDAT left. False only when memory ran out.
bool fillSegments(PngReader* reader) {
  const int workers = reader->segmenting.workers;
  const size_t wanted = workers > 0 ? static_cast<size_t>(workers) + 2 : 1;
  while (reader->segments.size() < wanted && reader->frontierLength != 0) {
    Bytes data;
    if (!reader->spareIdats.empty()) {
      data.swap(reader->spareIdats.back());
      reader->spareIdats.pop_back();
    }
    const uint32_t length = reader->frontierLength;
    uint32_t next = 0;
    const bool ok = loadIdat(reader, length, reader->nextStart, data, next);
    reader->frontierLength = ok ? next : 0;
    if (!ok || next == 0) {
      if (!closeSegment(reader, false)) return false;
      reader->building.reset(new (std::nothrow) InflateSegment);
      if (!reader->building) return false;
      if (ok) {
        reader->building->last = true;
        try {
          reader->building->idats.push_back(std::move(data));
        } catch (const std::bad_alloc&) {
          return false;
        }
      } else {
        reader->building->failed = true;
      }
      if (!closeSegment(reader, false)) return false;
      break;
    }
    if (!reader->building) {
      reader->building.reset(new (std::nothrow) InflateSegment);
      if (!reader->building) return false;
    }
    try {
      reader->building->idats.push_back(std::move(data));
    } catch (const std::bad_alloc&) {
      return false;
    }
    InflateSegment& building = *reader->building;
    building.inputBytes += length;
    uint64_t held = building.inputBytes;
    for (const auto& segment : reader->segments) held += segment->inputBytes;
    reader->mostInputAhead = std::max(reader->mostInputAhead, held);
    const bool mark = length < reader->longestIdat;
    reader->longestIdat = std::max(reader->longestIdat, length);
    // Only a segment begun at a mark is worth a worker, so only such a one
    // gathers IDATs, up to the next mark (once it holds minInput) or
    // kMaxSegmentInput; any other is one IDAT, so that a png without marks
    // is read no further ahead than a few IDATs.
    if (workers == 0 || !building.startsAtMark || building.inputBytes >= kMaxSegmentInput ||
        (mark && building.inputBytes >= reader->segmenting.minInput)) {
      if (!closeSegment(reader, workers > 0 && mark)) return false;
    }
  }
  return true;
}

// A dispatched segment reached by the true inflater: out of the worker's
// hands, and its output accepted when it stands for the true one (the
// inflater then carries on after it). False when it was not accepted.
bool settleSegment(PngReader* reader, InflateSegment& segment) {
  inflate_state& state = *reader->inflate;
  const bool boundary = atBlockBoundary(state);
  InflatePool* pool = reader->pool.get();
  {
    std::unique_lock<std::mutex> lock(pool->mutex);
    if (!segment.started && !reader->segmenting.waitForWorkers) {
      pool->queue.erase(std::find(pool->queue.begin(), pool->queue.end(), &segment));
      return false;
    }
    if (!boundary) segment.cancel = true;
    // Rather than wait, this thread inflates the queued segments after it,
    // and loads more for the workers when none is queued (while its own
    // output can be used and speculation has paid so far).
    bool help = boundary && reader->segmentsRejected == 0;
    while (!segment.done) {
      if (help && !pool->queue.empty()) {
        inflateQueued(pool, lock);
      } else if (help && reader->frontierLength != 0) {
        lock.unlock();
        const size_t before = reader->segments.size();
        help = fillSegments(reader) && reader->segments.size() > before;
        lock.lock();
      } else {
        pool->changed.wait(lock);
      }
    }
  }
  if (!boundary || !segment.usable) {
    ++reader->segmentsRejected;
    giveBackOutput(pool, segment.output);
    return false;
  }
  const uint32_t adler = static_cast<uint32_t>(
      adler32_combine(adlerOfRunning(state.crc), adlerOfRunning(segment.end->crc),
                      static_cast<z_off_t>(segment.outputLength)));
  uint8_t* const nextOut = state.next_out;
  const uint32_t availOut = state.avail_out;
  const uint32_t totalOut = state.total_out + static_cast<uint32_t>(segment.outputLength);
  state = *segment.end;
  state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
  state.crc = runningOfAdler(adler);
  state.total_out = totalOut;
  state.next_out = nextOut;
  state.avail_out = availOut;
  state.next_in = nullptr;
  state.avail_in = 0;
  giveBackOutput(pool, reader->accepted);
  reader->accepted.swap(segment.output);
  reader->acceptedPos = 0;
  reader->acceptedLength = segment.outputLength;
  // The inflater stands at the end of the segment's last IDAT.
  reader->idat.swap(segment.idats.back());
  reader->idatPos = reader->idat.size();
  reader->currentIsLast = false;
  ++reader->segmentsAccepted;
  return true;
}

// The next IDAT for the true inflater, or past an accepted segment. The
// caller checks the last IDAT (checkLastIdat) before inflating from it.
bool nextIdat(PngReader* reader) {
  for (;;) {
    if (reader->current && !reader->current->idats.empty()) {
      if (reader->spareIdats.size() < 2 && !reader->idat.empty()) {
        try {
          reader->spareIdats.push_back(std::move(reader->idat));
        } catch (const std::bad_alloc&) {
          // Not kept.
        }
      }
      reader->idat = std::move(reader->current->idats.front());
      reader->current->idats.pop_front();
      reader->idatPos = 0;
      reader->currentIsLast = reader->current->last;
      return true;
    }
    reader->current.reset();
    if (!fillSegments(reader) || reader->segments.empty()) return false;
    std::unique_ptr<InflateSegment> next = std::move(reader->segments.front());
    reader->segments.pop_front();
    if (next->failed) return false;
    if (next->dispatched) {
      // The window refilled at once, so that the workers have the next
      // segments while this one is settled and given. Only then: a reader
      // without workers, or a png without marks, reads no further ahead
      // than before.
      if (!fillSegments(reader)) return false;
      if (settleSegment(reader, *next)) return true;
    }
    reader->current = std::move(next);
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
    if (reader->acceptedPos < reader->acceptedLength) {
      if (toEnd) return false;  // more image data than rows
      const size_t take = std::min<size_t>(state.avail_out,
                                           reader->acceptedLength - reader->acceptedPos);
      std::memcpy(state.next_out, reader->accepted.data.get() + reader->acceptedPos, take);
      state.next_out += take;
      state.avail_out -= static_cast<uint32_t>(take);
      reader->acceptedPos += take;
      reader->streamOut += take;
      if (reader->acceptedPos == reader->acceptedLength) {
        giveBackOutput(reader->pool.get(), reader->accepted);
      }
      continue;
    }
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
    if (given > 0 || reader->currentIsLast) return false;  // stuck, or the stream is short
    if (!nextIdat(reader)) return false;
    if (reader->currentIsLast && !checkLastIdat(reader)) return false;
  }
  if (!toEnd) return true;
  // Nothing after the checksum: not in the inflater, not in the chunk.
  return state.read_in_length == 0 && state.avail_in == 0 && state.tmp_in_size == 0 &&
         reader->idatPos == reader->idat.size() && reader->currentIsLast;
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
    // Rows wholly inside a worker's accepted output are unfiltered from
    // there rather than copied out first (fastInflate would give exactly
    // those bytes).
    const uint8_t* stored = reader->filtered.data();
    const bool fromAccepted = reader->acceptedLength - reader->acceptedPos >= n * stride;
    if (fromAccepted) {
      stored = reader->accepted.data.get() + reader->acceptedPos;
    } else if (!fastInflate(reader, reader->filtered.data(), n * stride, false)) {
      return false;
    }
    for (size_t k = 0; k < n; ++k) {
      const uint8_t* above = k == 0 ? reader->previous.data() : out + (k - 1) * rowBytes;
      if (!unfilter(stored + k * stride, above, out + k * rowBytes, rowBytes,
                    reader->bytesPerPixel)) {
        return false;
      }
    }
    if (fromAccepted) {
      reader->acceptedPos += n * stride;
      reader->streamOut += n * stride;
      if (reader->acceptedPos == reader->acceptedLength) {
        giveBackOutput(reader->pool.get(), reader->accepted);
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
  stopWorkers(reader);
  reader->inflate.reset();
  reader->idat = {};
  reader->nextStart = {};
  reader->frontierLength = 0;
  reader->current.reset();
  reader->building.reset();
  reader->segments.clear();
  reader->spareIdats.clear();
  reader->accepted = {};
  reader->acceptedPos = 0;
  reader->acceptedLength = 0;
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
  reader->frontierLength = length;
  reader->nextStart.clear();
  bool ok = nextIdat(reader);
  if (ok) {
    // A 32 KiB window and no preset dictionary: the header every writer
    // uses. Smaller windows are left to zlib, whose refusal of distances
    // beyond them depends on how its output is cut.
    const uint8_t cmf = reader->idat[0];
    const uint8_t flg = reader->idat[1];
    ok = cmf == 0x78 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
    reader->idatPos = 2;
  }
  if (ok && reader->currentIsLast) ok = checkLastIdat(reader);
  if (!ok) handOver(reader);
  return ok;
}

}  // namespace

#else  // without ISA-L: every png is read by libpng, PngInflater::Isal as Libpng

namespace {

size_t workersWanted() { return 0; }

void stopWorkers(PngReader*) {}

bool startFastPath(PngReader*, const PngImageHeader&) { return false; }

// `fast` is never set, so these two are never called.
bool fastRows(PngReader*, uint8_t*, size_t, size_t, size_t& done) {
  done = 0;
  return false;
}

bool handOver(PngReader*) { return false; }

}  // namespace

#endif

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
  stopWorkers(reader);
  tearDownLibpng(reader);
  delete reader;
}

namespace {

// png_read_info and the IHDR fields as stored; the jump buffer is armed in
// this frame, which holds no object with a destructor.
bool readStoredHeader(PngReader* reader, PngImageHeader& out) {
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
  out.transparency = png_get_valid(reader->png, reader->info, PNG_INFO_tRNS) != 0;
  out.rowBytes = png_get_rowbytes(reader->png, reader->info);
  return true;
}

// The transforms that turn the stored form into 8 or 16-bit RGB or RGBA
// rows, and the row layout they give; the jump buffer is armed in this
// frame, which holds no object with a destructor.
bool setUpTransforms(PngReader* reader, const PngImageHeader& stored, bool transparencyAsAlpha,
                     int& passes, int& bitDepth, int& colorType, size_t& rowBytes) {
  png_structp png = reader->png;
  if (setjmp(png_jmpbuf(png))) return false;
  if (stored.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (stored.colorType == PNG_COLOR_TYPE_GRAY && stored.bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (transparencyAsAlpha) png_set_tRNS_to_alpha(png);
  if (stored.colorType == PNG_COLOR_TYPE_GRAY || stored.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  passes = stored.interlace != PNG_INTERLACE_NONE ? png_set_interlace_handling(png) : 1;
  png_read_update_info(png, reader->info);
  bitDepth = png_get_bit_depth(png, reader->info);
  colorType = png_get_color_type(png, reader->info);
  rowBytes = png_get_rowbytes(png, reader->info);
  return true;
}

}  // namespace

bool pngReadHeader(PngReader* reader, PngImageHeader& out, PngRgbTransparency rgbTransparency) {
  if (reader->headerRead || !readStoredHeader(reader, out)) return false;
  const bool rgb =
      out.colorType == PNG_COLOR_TYPE_RGB || out.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  const bool asAlpha = out.transparency && (out.colorType == PNG_COLOR_TYPE_PALETTE ||
                                            out.colorType == PNG_COLOR_TYPE_GRAY ||
                                            (out.colorType == PNG_COLOR_TYPE_RGB &&
                                             rgbTransparency == PngRgbTransparency::AsAlpha));
  out.transformed = !rgb || out.interlace != PNG_INTERLACE_NONE || asAlpha ||
                    (out.bitDepth != 8 && out.bitDepth != 16);
  if (!out.transformed) {
    out.rowBitDepth = out.bitDepth;
    out.rowAlpha = out.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  } else {
    int colorType = 0;
    if (!setUpTransforms(reader, out, asAlpha, reader->passes, out.rowBitDepth, colorType,
                         out.rowBytes)) {
      return false;
    }
    out.rowAlpha = colorType == PNG_COLOR_TYPE_RGB_ALPHA;
    const size_t expected = size_t{out.width} * (out.rowAlpha ? 4u : 3u) *
                            static_cast<size_t>(out.rowBitDepth / 8);
    if ((colorType != PNG_COLOR_TYPE_RGB && colorType != PNG_COLOR_TYPE_RGB_ALPHA) ||
        (out.rowBitDepth != 8 && out.rowBitDepth != 16) || out.rowBytes != expected) {
      return false;
    }
    reader->interlaced = out.interlace != PNG_INTERLACE_NONE;
    out.tooLarge = reader->interlaced &&
                   uint64_t{out.height} * out.rowBytes > kMaxInterlacedImageBytes;
    reader->tooLarge = out.tooLarge;
  }
  reader->headerRead = true;
  reader->height = out.height;
  reader->headerRowBytes = out.rowBytes;
  if (!out.transformed) startFastPath(reader, out);
  return !reader->broken;
}

namespace {

// Up to this many bytes of decoded rows wait in the read-ahead queue.
constexpr size_t kReadAheadBytes = size_t{1} << 20;
// With segments, rows come in bursts (a segment's output copied out at
// once, then one inflated here): more room keeps the thread from waiting
// for the caller during a burst.
constexpr size_t kSegmentedReadAheadBytes = size_t{4} << 20;

// Rows into `rows` with libpng; the jump buffer is armed in this frame,
// which holds no object with a destructor.
bool readRowsLibpng(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (size_t k = 0; k < count; ++k) png_read_row(reader->png, rows + k * rowBytes, nullptr);
  return true;
}

// Every pass of an interlaced png into `image`: each pass puts its own
// pixels of the rows it touches in place, leaving the others as they are.
// The jump buffer is armed in this frame, which holds no object with a
// destructor.
bool readPassesLibpng(PngReader* reader, uint8_t* image, size_t rowBytes) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  for (int pass = 0; pass < reader->passes; ++pass) {
    for (uint32_t y = 0; y < reader->height; ++y) {
      png_read_row(reader->png, image + y * rowBytes, nullptr);
    }
  }
  return true;
}

// An interlaced png's rows from the image decoded whole at the first call.
bool interlacedRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (!reader->imageDecoded) {
    if (reader->tooLarge || reader->imageFailed) return false;
    reader->imageFailed = true;  // until every pass is read
    try {
      reader->image.resize(size_t{reader->height} * rowBytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!readPassesLibpng(reader, reader->image.data(), rowBytes)) {
      reader->image = {};
      return false;
    }
    reader->imageFailed = false;
    reader->imageDecoded = true;
  }
  if (count > reader->height - reader->imageRowsGiven) return false;
  std::memcpy(rows, reader->image.data() + size_t{reader->imageRowsGiven} * rowBytes,
              count * rowBytes);
  reader->imageRowsGiven += static_cast<uint32_t>(count);
  if (reader->imageRowsGiven == reader->height) reader->image = {};
  return true;
}

bool decodeRowsLibpng(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (reader->broken) return false;
  if (reader->interlaced) return interlacedRows(reader, rows, count, rowBytes);
  return readRowsLibpng(reader, rows, count, rowBytes);
}

// Rows through ISA-L while that path lasts, else (or from where it gave
// up) through libpng.
bool decodeRowsBy(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (reader->fast) {
    size_t done = 0;
    if (fastRows(reader, rows, count, rowBytes, done)) return true;
    if (!handOver(reader)) return false;
    rows += done * rowBytes;
    count -= done;
  }
  return decodeRowsLibpng(reader, rows, count, rowBytes);
}

// The rows, shown to the tap as soon as they are decoded.
bool decodeRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  if (!decodeRowsBy(reader, rows, count, rowBytes)) return false;
  if (reader->tap) reader->tap(rows, count * rowBytes);
  return true;
}

void runDecoder(PngReader* reader) {
  const size_t rowBytes = reader->rowBytes;
  const size_t sliceRows = reader->sliceRows;
  const size_t maxSlices = reader->maxSlices;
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
    Bytes slice;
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

// `bytes` more of the front slice handed out; a slice handed out whole
// goes back to the thread. Under the reader's mutex.
void advanceFront(PngReader* reader, size_t bytes) {
  Bytes& front = reader->ready.front();
  reader->frontOffset += bytes;
  if (reader->frontOffset < front.size()) return;
  // Slices waiting and spare together stay within the queue's room.
  if (reader->ready.size() + reader->spare.size() <= reader->maxSlices) {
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

// Rows lent by pngBorrowRows are the caller's until its next call; then
// they are handed out for good. Under the reader's mutex.
void endLoan(PngReader* reader) {
  if (reader->lentBytes == 0) return;
  advanceFront(reader, reader->lentBytes);
  reader->lentBytes = 0;
}

// Waits for a slice in the queue; false when the thread failed or stopped
// without one.
bool waitForSlice(PngReader* reader, std::unique_lock<std::mutex>& lock) {
  reader->changed.wait(lock, [&] {
    return !reader->ready.empty() || reader->decoderFailed || reader->decoderDone;
  });
  return !reader->ready.empty();
}

// The caller's side of the read-ahead: `count` rows from the queue.
bool takeRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes) {
  size_t wanted = count * rowBytes;
  std::unique_lock<std::mutex> lock(reader->mutex);
  endLoan(reader);
  while (wanted > 0) {
    if (!waitForSlice(reader, lock)) return false;
    const Bytes& front = reader->ready.front();
    const size_t take = std::min(wanted, front.size() - reader->frontOffset);
    std::memcpy(rows, front.data() + reader->frontOffset, take);
    rows += take;
    wanted -= take;
    advanceFront(reader, take);
  }
  return true;
}

// Lends the rows at the front of the queue, at most `count`, in place.
bool lendRows(PngReader* reader, size_t count, size_t rowBytes, uint8_t*& rows, size_t& given) {
  std::unique_lock<std::mutex> lock(reader->mutex);
  endLoan(reader);
  if (!waitForSlice(reader, lock)) return false;
  Bytes& front = reader->ready.front();
  // Slices hold whole rows and are handed out in whole rows.
  given = std::min(count, (front.size() - reader->frontOffset) / rowBytes);
  if (given == 0) return false;
  rows = front.data() + reader->frontOffset;
  reader->lentBytes = given * rowBytes;
  return true;
}

}  // namespace

bool pngStartReadAhead(PngReader* reader) {
  if (!reader->headerRead || reader->decoder.joinable() || reader->rowsRead >= reader->height) {
    return false;
  }
  reader->rowBytes = reader->headerRowBytes;
  if (!reader->segmentingChosen) reader->segmenting.workers = static_cast<int>(workersWanted());
  const size_t aheadBytes =
      reader->segmenting.workers > 0 ? kSegmentedReadAheadBytes : kReadAheadBytes;
  // Slices of a quarter of the room, or with segments of an eighth (512 KiB):
  // each is a hand-over between the threads, with a wake-up on either side.
  const size_t sliceBytes = aheadBytes / (reader->segmenting.workers > 0 ? 8 : 4);
  reader->sliceRows = std::max<size_t>(1, sliceBytes / reader->rowBytes);
  reader->maxSlices = std::max<size_t>(2, aheadBytes / (reader->sliceRows * reader->rowBytes));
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

bool pngBorrowRows(PngReader* reader, size_t count, size_t rowBytes, uint8_t*& rows,
                   size_t& given) {
  given = 0;
  if (!reader->headerRead || rowBytes != reader->headerRowBytes || count == 0) return false;
  if (count > reader->height - reader->rowsRead) return false;
  if (reader->decoder.joinable()) {
    if (!lendRows(reader, count, rowBytes, rows, given)) return false;
    reader->rowsRead += static_cast<uint32_t>(given);
    if (reader->rowsRead == reader->height) reader->decoder.join();
    return true;
  }
  try {
    if (reader->borrowed.size() < count * rowBytes) reader->borrowed.resize(count * rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!decodeRows(reader, reader->borrowed.data(), count, rowBytes)) return false;
  rows = reader->borrowed.data();
  given = count;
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

void pngSetRowTap(PngReader* reader, PngRowTap tap) {
  if (reader->decoder.joinable()) return;
  reader->tap = std::move(tap);
}

void pngSetInflateSegments(PngReader* reader, const PngInflateSegments& segments) {
  if (reader->decoder.joinable()) return;
  reader->segmenting = segments;
  reader->segmenting.workers = std::clamp(segments.workers, 0, 8);
  reader->segmenting.minInput = std::max<size_t>(1, segments.minInput);
  reader->segmenting.maxOutput =
      std::clamp<size_t>(segments.maxOutput, 1, std::numeric_limits<uint32_t>::max());
  reader->segmentingChosen = true;
}

uint32_t pngReaderSegmentsAccepted(const PngReader* reader) {
  return reader ? reader->segmentsAccepted : 0;
}

uint64_t pngReaderMostInputAhead(const PngReader* reader) {
  return reader ? reader->mostInputAhead : 0;
}

}  // namespace pixcrate
