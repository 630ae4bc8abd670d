// Thin, longjmp-safe wrappers over libpng's write side.
//
// libpng reports errors by longjmp. Each wrapper arms the jump buffer in its
// own frame, which holds no object with a destructor, and turns a jump into
// `false`. After a `false` the structures must only be destroyed.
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

struct PngWriter;  // opaque: the write and info structures of one png

// Creates the structures with the library's own version text; null when
// either cannot be created.
PngWriter* pngCreateWriter(PngWriteSink* sink);
void pngDestroyWriter(PngWriter* writer);

// Owns a writer: destroys it, and nothing else, when it goes.
struct PngWriterDelete {
  void operator()(PngWriter* writer) const { pngDestroyWriter(writer); }
};
using PngWriterPtr = std::unique_ptr<PngWriter, PngWriterDelete>;

// IHDR (no interlace, default compression and filtering) and the info.
bool pngWriteHeader(PngWriter* writer, uint32_t width, uint32_t height, int bitDepth,
                    bool alpha);
// `count` rows of `rowBytes` each, taken from `rows` one after another.
bool pngWriteRows(PngWriter* writer, uint8_t* rows, size_t count, size_t rowBytes);
bool pngWriteEnd(PngWriter* writer);

}  // namespace pixcrate
