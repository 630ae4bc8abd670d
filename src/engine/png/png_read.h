// Thin, longjmp-safe wrappers over libpng's read side.
//
// libpng reports errors by longjmp. Each wrapper arms the jump buffer in its
// own frame, which holds no object with a destructor, and turns a jump into
// `false`. After a `false` the reader must only be destroyed.
//
// Every png read here is untrusted, so the reader bounds what libpng may
// allocate: image dimensions, ancillary chunk sizes and counts, and the
// memory an interlaced image takes. Ancillary chunks are skipped
// altogether; a piece carries none.
//
// Rows always come as 8 or 16-bit RGB or RGBA, the kinds pieces are
// written in, whatever form the png holds them in: a png of another colour
// type, bit depth below 8 or interlaced is expanded by libpng's transforms
// to the kind it stands for without loss (see PngImageHeader). Only 8 and
// 16-bit RGB and RGBA that is not interlaced is read as stored, and only
// that takes the ISA-L path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/platform.h"

namespace pixcrate {

// Largest width or height a reader accepts. Pieces are planned within
// 20480, but for the last piece of a fixed shape (and the only piece, one
// more); the margin admits those, recovery pngs a few rows taller than
// their pieces, and pngs re-saved by other tools, while keeping one decoded
// row below a megabyte.
constexpr uint32_t kMaxReadDimension = 65535;

// True when the 8 bytes are the PNG signature.
bool pngIsSignature(const uint8_t* bytes);

struct PngReader;  // opaque: the read and info structures of one png

// Most bytes the rows of one interlaced png may take. Adam7 spreads every
// row over up to seven passes, the odd rows all in the last, so such a png
// is decoded whole before its first row is given; beyond this it is not
// read at all (PngImageHeader::tooLarge). 512 MiB holds an 8192 x 8192
// image of 16-bit RGBA.
constexpr uint64_t kMaxInterlacedImageBytes = uint64_t{512} << 20;

// What a tRNS chunk in an RGB png (colour type 2) does to its rows. Such a
// png has always been read as RGB with the chunk passed over, and still is
// by default; AsAlpha reads the one colour it names as transparent and the
// rows as RGBA, as an RGBA image whose alpha allowed it is stored without
// loss. tRNS in a grey or palette png always becomes alpha.
enum class PngRgbTransparency : int { Ignore = 0, AsAlpha = 1 };

// The IHDR fields as stored, and the rows as the reader gives them.
struct PngImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 0;   // as stored: 1, 2, 4, 8 or 16
  int colorType = 0;  // as stored: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  int interlace = 0;
  int compression = 0;
  int filter = 0;
  bool transparency = false;  // a tRNS chunk before the image data
  // The rows pngReadRows gives. A palette or grey png becomes RGB, or
  // RGBA with tRNS; grey with alpha becomes RGBA; 16 bits stay 16, fewer
  // become 8. Grey samples are copied to R, G and B, a palette
  // index becomes its entry, and tRNS gives alpha 0 to the colours it
  // names (for a palette: the alphas it lists) and full alpha elsewhere.
  int rowBitDepth = 0;    // 8 or 16
  bool rowAlpha = false;  // RGBA, else RGB
  size_t rowBytes = 0;    // width x channels x bytes per sample
  bool transformed = false;  // the rows pass through libpng's transforms
  // An interlaced png whose rows would take more than
  // kMaxInterlacedImageBytes: the header reads, no row does.
  bool tooLarge = false;
};

// How the image data is inflated and unfiltered.
enum class PngInflater : int {
  // ISA-L's inflate and our own unfiltering for non-interlaced 8 and 16 bit
  // RGB and RGBA images with a 32 KiB-window zlib header; libpng for the
  // rest. Whenever the fast path meets anything it does not accept as
  // plainly well formed (a bad CRC, a stream that ends early or late, a
  // bad filter byte, trailing bytes, a chunk other than IEND after the
  // data, the file ending early), the png is read again from its first
  // byte with libpng, which then gives the verdict and the remaining rows,
  // so what is read and what is refused is always libpng's. A build whose
  // png room has no ISA-L (engine/png/deflate_codec.h) reads as Libpng.
  Isal = 0,
  Libpng = 1,  // libpng and zlib throughout
};

// Creates the structures reading from `file`, which must outlive the
// reader. `signatureBytesRead` tells libpng how much of the signature the
// caller has already consumed and checked (0 or 8); the png starts at the
// file's first byte (a second reading seeks there). Null when the
// structures cannot be created.
PngReader* pngCreateReader(platform::File* file, int signatureBytesRead,
                           PngInflater inflater = PngInflater::Isal);
void pngDestroyReader(PngReader* reader);

// Owns a reader: destroys it, and nothing else, when it goes.
struct PngReaderDelete {
  void operator()(PngReader* reader) const { pngDestroyReader(reader); }
};
using PngReaderPtr = std::unique_ptr<PngReader, PngReaderDelete>;

// png_read_info, the IHDR fields and the transforms the rows need. False
// when libpng fails (a damaged png) or would give rows of another kind.
bool pngReadHeader(PngReader* reader, PngImageHeader& out,
                   PngRgbTransparency rgbTransparency = PngRgbTransparency::Ignore);
// `count` rows of `rowBytes` each into `rows`, one after another. Refuses
// (false, nothing read) before the header was read, when `rowBytes` is not
// the image's row length or when fewer than `count` rows are left, so a
// caller's buffer can never be overrun.
bool pngReadRows(PngReader* reader, uint8_t* rows, size_t count, size_t rowBytes);

// Like pngReadRows, but without a copy: `rows` points at `given` rows (at
// least one, at most `count`) in the reader's own memory, which the caller
// may change and use until its next call on the reader. Read-ahead lends
// what it has decoded, so `given` may be less than `count`. Refuses as
// pngReadRows does, also for a `count` of 0.
bool pngBorrowRows(PngReader* reader, size_t count, size_t rowBytes, uint8_t*& rows,
                   size_t& given);

// Sees every row the reader decodes from here on, in order, once each, as
// soon as it is decoded: on the read-ahead thread while one runs (so a
// caller can hash rows there, off its own thread), else on the caller's.
// The rows a caller is then given are the same bytes. Not while a
// read-ahead thread runs.
using PngRowTap = std::function<void(const uint8_t* rows, size_t bytes)>;
void pngSetRowTap(PngReader* reader, PngRowTap tap);

// From here on the rows are inflated and unfiltered on a thread of their
// own, at most about 1 MiB ahead of pngReadRows (4 MiB with segments, see
// below), which then only copies or lends them; results are the same as
// without it. For callers that read every row (not for a peek at the first
// ones). False, and nothing changes, when no thread could be started or no
// rows are left.
bool pngStartReadAhead(PngReader* reader);

// Inflating one png's data on several cores (PngInflater::Isal only): IDATs
// are read ahead and grouped into segments at the marks a writer leaves
// before restart points of its deflate stream (see docs/format.md); some
// segments are inflated on other threads at once, each output used only
// where it provably equals what one inflater would give. Read-ahead turns it
// on with a worker for each core but one; without read-ahead, or on one
// core, there is one inflater. Results never differ from one inflater's.
struct PngInflateSegments {
  int workers = 0;                       // threads besides the reading one; 0: none
  size_t minInput = size_t{512} << 10;   // bytes of IDAT data a segment holds at least
  size_t maxOutput = size_t{8} << 20;    // a worker's output beyond this is not used
  // The reading thread waits for a worker to take a segment rather than
  // inflating it itself when it gets there first: for tests, whose
  // segments are too small to win that race.
  bool waitForWorkers = false;
};

// Sets how the image data is inflated from the next IDAT on; before
// pngStartReadAhead, it also keeps read-ahead from choosing. For callers
// that read many pngs at once (PngInflateSegments{}: none), tests, the fuzz
// target and the benchmark.
void pngSetInflateSegments(PngReader* reader, const PngInflateSegments& segments);

// Segments whose output came from another thread, for tests and the
// benchmark; not while a read-ahead thread runs.
uint32_t pngReaderSegmentsAccepted(const PngReader* reader);
// The most IDAT data held in segments read ahead at one time (bytes), for
// tests; not while a read-ahead thread runs.
uint64_t pngReaderMostInputAhead(const PngReader* reader);

// After the last row: the rest of the file up to IEND, every chunk's CRC
// checked. False before the last row or when the rest is damaged.
bool pngReadEnd(PngReader* reader);

// True when the last failure came from the file ending early.
bool pngReaderHitEndOfFile(const PngReader* reader);

// True while every row read so far came through ISA-L (PngInflater::Isal)
// and libpng was not needed again (never in a build without ISA-L); for
// tests and the benchmark. Not while a read-ahead thread runs.
bool pngReaderUsedIsal(const PngReader* reader);

}  // namespace pixcrate
