// The png write side, in one of two encodings:
//
// - Standard: thin, longjmp-safe wrappers over libpng at its defaults
//   (adaptive row filters, deflate level 6). libpng reports errors by
//   longjmp; each wrapper arms the jump buffer in its own frame, which holds
//   no object with a destructor, and turns a jump into `false`.
// - Auto: our own chunk writer. Rows go unfiltered (filter byte 0) into a
//   BlockDeflater (engine/png/png_deflate.h), which deflates the data stream on
//   every core and stores what does not shrink. The bytes written do not
//   depend on the number of threads.
//
// After a `false` the writer must only be destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace pixcrate {

// Where libpng's output goes. `writeFailed` tells a failed file write apart
// from an error inside the library.
struct PngWriteSink {
  platform::File* file = nullptr;
  bool writeFailed = false;
  int error = 0;  // the system's error of the failed write
};

enum class PngCompression : int {
  Standard = 0,  // libpng's defaults, byte for byte
  Auto = 1,      // no row filter, block deflate on every core, stored blocks for noise
};

struct PngEncoding {
  PngCompression compression = PngCompression::Standard;
  int threads = 0;         // Auto only: 0 for every core
  size_t blockLength = 0;  // Auto only: bytes of the stream a block; 0 for the default
  // Auto only: a restart point (see engine/png/png_deflate.h) every this many
  // blocks; 0 for the default, about every 2 MiB of the stream.
  size_t restartBlocks = 0;
  // Auto only: every block stored, nothing deflated; for a png read once
  // soon after and then removed (a piece rebuilt for a restore).
  bool storeOnly = false;
};

struct PngWriter;  // opaque: the state of one png being written

// Creates the writer (for Standard, libpng's structures with the library's
// own version text); null when it cannot be created.
PngWriter* pngCreateWriter(PngWriteSink* sink, const PngEncoding& encoding = {});
void pngDestroyWriter(PngWriter* writer);

// Owns a writer: destroys it, and nothing else, when it goes.
struct PngWriterDelete {
  void operator()(PngWriter* writer) const { pngDestroyWriter(writer); }
};
using PngWriterPtr = std::unique_ptr<PngWriter, PngWriterDelete>;

// Signature and IHDR (no interlace, default compression and filtering).
bool pngWriteHeader(PngWriter* writer, uint32_t width, uint32_t height, int bitDepth,
                    bool alpha);
// `count` rows of `rowBytes` each, taken from `rows` one after another.
bool pngWriteRows(PngWriter* writer, uint8_t* rows, size_t count, size_t rowBytes);
// Auto only: the row bytes [from, to) of the image (counted without the
// rows' filter bytes), not yet written, do not compress (ciphertext); the
// deflater stores their blocks without testing them. Rows under 64 bytes
// are ignored: their filter bytes could make a block compressible. The
// pngs' bytes are the same as without the call.
void pngRowsWithoutRedundancy(PngWriter* writer, uint64_t from, uint64_t to);
bool pngWriteEnd(PngWriter* writer);

}  // namespace pixcrate
