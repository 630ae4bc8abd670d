// libFuzzer target: arbitrary bytes as a png, read by libpng and zlib alone
// (the reference) and by the ISA-L path, each both on the caller's thread
// and with the read-ahead thread (which fails a whole slice of rows where
// the caller's thread fails one call's). The ISA-L path is read three ways:
// with one inflater on the caller's thread (as before segments existed),
// in segments with read-ahead (workers racing the reading thread for them)
// and in segments on the caller's thread (the reading thread waiting for
// every worker, so that each segment's speculative output is tried), the
// segment bounds taken from the input so that small pngs hold several.
// Any difference between an ISA-L reader and the reference read the same
// way, in what they accept, in the header fields or in the rows they give,
// aborts: the ISA-L path must read exactly what the reference reads and
// refuse exactly what it refuses.
//
// The readers go in lockstep, a few rows at a time, so that memory stays a
// few rows whatever size the header claims.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/png/png_read.h"
#include "fuzz_work_dir.h"
#include "platform/platform.h"

namespace {

using pixcrate::PngImageHeader;
using pixcrate::PngInflater;
namespace platform = pixcrate::platform;

// Images whose rows add up to more than this are compared up to here.
constexpr size_t kMaxRowBytesTotal = size_t{16} << 20;

struct Reader {
  platform::File file;
  pixcrate::PngReaderPtr png;
  bool headerOk = false;
  PngImageHeader header;
};

[[noreturn]] void differ(const char* what, pixcrate::fuzz::WorkDir& work) {
  std::fprintf(stderr, "png_inflate: the readers differ: %s\n", what);
  work.remove();
  std::abort();
}

bool sameHeader(const PngImageHeader& a, const PngImageHeader& b) {
  return a.width == b.width && a.height == b.height && a.bitDepth == b.bitDepth &&
         a.colorType == b.colorType && a.interlace == b.interlace &&
         a.compression == b.compression && a.filter == b.filter && a.rowBytes == b.rowBytes &&
         a.transparency == b.transparency && a.rowBitDepth == b.rowBitDepth &&
         a.rowAlpha == b.rowAlpha && a.transformed == b.transformed && a.tooLarge == b.tooLarge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("png-inflate-fuzz");
  const std::u16string path = platform::joinPath(work.fresh(), u"input.png");
  {
    platform::File out = platform::File::createAlways(path);
    if (!out || (size > 0 && !out.write(data, size))) return 0;
  }
  // Even: the reference; odd: ISA-L. 0 and 1 on this thread, 2 and 3 with
  // read-ahead (3 in segments, its rows borrowed), 4 and 5 on this thread
  // (5 in segments, waiting for the workers).
  constexpr int kReaders = 6;
  Reader readers[kReaders];
  pixcrate::PngInflateSegments segments;
  segments.workers = 1 + (size > 0 ? data[size / 7] % 2 : 0);
  segments.minInput = 1 + (size > 0 ? data[size / 3] % 200 : 0);
  segments.maxOutput = size > 0 && data[size / 5] % 4 == 0 ? 300 : size_t{1} << 20;
  for (int i = 0; i < kReaders; ++i) {
    readers[i].file = platform::File::openRead(path);
    if (!readers[i].file) return 0;
    readers[i].png.reset(pixcrate::pngCreateReader(
        &readers[i].file, 0, i % 2 == 0 ? PngInflater::Libpng : PngInflater::Isal));
    if (!readers[i].png) return 0;
    readers[i].headerOk = pixcrate::pngReadHeader(readers[i].png.get(), readers[i].header);
    if (i == 3 || i == 5) {
      segments.waitForWorkers = i == 5;
      pixcrate::pngSetInflateSegments(readers[i].png.get(), segments);
    }
  }
  for (int i = 1; i < kReaders; ++i) {
    if (readers[i].headerOk != readers[0].headerOk) differ("header verdict", work);
    if (readers[0].headerOk && !sameHeader(readers[i].header, readers[0].header)) {
      differ("header fields", work);
    }
  }
  if (readers[0].headerOk) {
    const PngImageHeader& header = readers[0].header;
    const bool whole = header.rowBytes > 0 &&
                       header.rowBytes * static_cast<size_t>(header.height) <= kMaxRowBytesTotal;
    const uint32_t height = whole ? header.height
                                  : static_cast<uint32_t>(std::min<size_t>(
                                        header.height, kMaxRowBytesTotal / (header.rowBytes + 1)));
    // Row batches of an uneven length, so that calls and read-ahead slices
    // fall across each other.
    const size_t batch = 1 + (size > 0 ? data[size / 2] % 7 : 0);
    if (whole) {
      pixcrate::pngStartReadAhead(readers[2].png.get());
      pixcrate::pngStartReadAhead(readers[3].png.get());
    }
    std::vector<uint8_t> rows[kReaders];
    for (auto& r : rows) r.resize(batch * header.rowBytes);
    // A reader that failed is left alone from then on, as callers do.
    bool ok[kReaders] = {true, true, true, true, true, true};
    for (uint32_t y = 0; (ok[0] || ok[2] || ok[4]) && y < height;
         y += static_cast<uint32_t>(batch)) {
      const size_t count = std::min<size_t>(batch, height - y);
      for (int i = 0; i < kReaders; ++i) {
        if (!ok[i]) continue;
        if (i == 3) {
          // Borrowed in place, as many as read-ahead has at a time, until
          // the batch is whole.
          for (size_t got = 0; ok[i] && got < count;) {
            uint8_t* lent = nullptr;
            size_t given = 0;
            ok[i] = pixcrate::pngBorrowRows(readers[i].png.get(), count - got, header.rowBytes,
                                            lent, given);
            if (ok[i]) std::memcpy(rows[i].data() + got * header.rowBytes, lent,
                                   given * header.rowBytes);
            got += given;
          }
          continue;
        }
        ok[i] = pixcrate::pngReadRows(readers[i].png.get(), rows[i].data(), count,
                                      header.rowBytes);
      }
      for (int i = 1; i < kReaders; i += 2) {
        if (ok[i] != ok[i - 1]) {
          std::fprintf(stderr, "png_inflate: rows %u-%zu%s: reference %d, ISA-L %d\n", y,
                       y + count - 1,
                       i == 3   ? " read ahead, segments"
                       : i == 5 ? " segments"
                                : "",
                       ok[i - 1], ok[i]);
          differ("row verdict", work);
        }
        if (ok[i] && std::memcmp(rows[i].data(), rows[i - 1].data(), count * header.rowBytes) != 0) {
          differ("row bytes", work);
        }
      }
    }
    if (whole) {
      bool end[kReaders];
      for (int i = 0; i < kReaders; ++i) {
        end[i] = ok[i] && pixcrate::pngReadEnd(readers[i].png.get());
      }
      for (int i = 1; i < kReaders; i += 2) {
        if (end[i] != end[i - 1]) differ("end verdict", work);
      }
    }
  }
  bool eof[kReaders];
  for (int i = 0; i < kReaders; ++i) {
    eof[i] = readers[i].png && pixcrate::pngReaderHitEndOfFile(readers[i].png.get());
  }
  for (int i = 1; i < kReaders; i += 2) {
    if (readers[i].png && eof[i] != eof[i - 1]) differ("end-of-file verdict", work);
  }
  for (Reader& r : readers) r.png.reset();
  return 0;
}
