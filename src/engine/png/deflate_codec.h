// The compression library under the png room, behind one interface: the
// CRC-32 of every chunk, the Adler-32 of the zlib stream and the raw
// deflate of one block of it (BlockDeflater's work on each thread).
//
// A build with the compile definition PIXCRATE_WITH_ISAL=1 (CMake option
// PIXCRATE_PNG_ISAL, on by default) takes them from ISA-L, any other from
// zlib alone, for platforms where ISA-L does not build. Both give the same
// checksums and valid deflate streams, but not the same deflated bytes.
//
// Inflate stays in png_read.cpp: its fast path (PngInflater::Isal) is built
// only with ISA-L; without it every png is read by libpng, whose inflate is
// zlib's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pixcrate::codec {

// True when this build's png room uses ISA-L.
bool withIsal();

// The png (and zlib) CRC-32 of `data`, carried on from `crc` (0 to begin).
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length);
// The Adler-32 of `data`, carried on from `adler` (1 to begin).
uint32_t adler32(uint32_t adler, const uint8_t* data, size_t length);
// The Adler-32 of two runs of bytes one after the other, from the first's
// checksum, the second's and the second's length (zlib's in both builds).
uint32_t adler32Combine(uint32_t first, uint32_t second, size_t secondLength);

// One thread's raw deflate, a block at a time. Each block is a raw stream
// of its own (nothing carries over from the block before, so its bytes
// depend on the block and its dictionary alone), primed with a dictionary
// (at most the 32 KiB before the block) and ended with a sync flush: it
// ends on a byte boundary and with no final block, so blocks laid one
// after another form one raw deflate stream. The library's state is kept
// from block to block; one compressor must not be used by two threads at
// once.
//
// Levels go from 0 (fastest) to kMaxLevel (smallest). With ISA-L they are
// ISA-L's levels 0 to 3. With zlib each is the fastest zlib level whose
// output is no larger than that ISA-L level's on the benchmark's ordinary
// files (docs/performance.md, "Choice of level"): levels 0, 1 and 2 are
// zlib's level 1 (ISA-L's level 2 was chosen to stay within 3 % of it),
// level 3 is zlib's level 3 (both about 1 % below zlib's level 1).
class BlockCompressor {
 public:
  static constexpr int kMaxLevel = 3;

  // `level` is clamped to 0 ... kMaxLevel. Nothing is allocated before the
  // first block.
  explicit BlockCompressor(int level);
  ~BlockCompressor();
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;

  // Deflates `data` into `out` (replacing its content), primed with
  // `dictionary`. `shrank` is false when the deflated form would be no
  // shorter than the same bytes in stored blocks (`out` is then left
  // empty, and the caller stores the block). False when the library failed;
  // std::bad_alloc may come through.
  bool compress(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* data,
                size_t length, std::vector<uint8_t>& out, bool& shrank);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pixcrate::codec
