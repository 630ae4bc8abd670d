// BlockDeflater: one zlib stream deflated with ISA-L in independent blocks
// on several threads.
//
// The stream is cut into blocks of a fixed length counted from its first
// byte. Each block is deflated on its own, primed with the 32 KiB before it
// as its dictionary and flushed to a byte boundary, so the blocks' outputs
// laid one after another form one valid raw deflate stream; their adler32
// checksums are combined in order. The bytes are ISA-L's at the chosen level:
// the same for any thread count on one machine (the library may pick other
// code paths, and so other, equally valid bytes, on another processor). A block whose bytes look like noise (an
// order-0 entropy close to 8 bits a byte), or whose deflated form is no
// smaller than the block, is written as stored blocks instead.
//
// Nothing in the output depends on the number of threads: the cuts, the
// dictionaries and each block's choice are functions of the bytes alone.
//
// Memory: one batch of blocks (a few per thread) plus their outputs and one
// deflate state per thread; never the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pixcrate {

// How a block of the stream was written (for tests and the benchmark).
struct BlockDeflateStats {
  uint64_t deflatedBlocks = 0;
  uint64_t storedBlocks = 0;  // blocks of the stream, not 64 KiB stored blocks
};

class BlockDeflater {
 public:
  // Receives the zlib stream in order; false stops the stream (the
  // deflater then refuses further bytes).
  using Output = std::function<bool(const uint8_t* data, size_t length)>;

  static constexpr size_t kDefaultBlockLength = size_t{256} << 10;
  // ISA-L's levels, 0 to kMaxLevel. Level 2 is the fastest whose output on
  // the benchmark's ordinary files stays within 3% of zlib's level 1, the
  // auto compression's deflate before ISA-L (docs/performance.md).
  static constexpr int kDefaultLevel = 2;
  static constexpr int kMaxLevel = 3;
  static constexpr int kMaxThreads = 8;
  // Not a level: every block stored, nothing deflated. For pngs that are
  // read once, soon after, and then removed.
  static constexpr int kStoreOnly = -1;

  // `threads` 0 means every core (at most kMaxThreads); `blockLength` at
  // least 1.
  BlockDeflater(Output output, int threads = 0, size_t blockLength = kDefaultBlockLength,
                int level = kDefaultLevel);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Appends bytes to the stream; full batches of blocks are deflated and
  // handed to the output before this returns. False when the output
  // refused bytes, deflate failed or memory ran out.
  bool write(const uint8_t* data, size_t length);
  // Deflates what is left, ends the deflate stream and writes the adler32.
  bool finish();

  int threads() const { return threads_; }
  const BlockDeflateStats& stats() const { return stats_; }

 private:
  struct Worker;
  bool emit(const uint8_t* data, size_t length);
  bool flushBlocks(size_t blockCount, size_t tailLength);

  Output output_;
  int threads_ = 1;
  size_t blockLength_;
  int level_;
  size_t batchBlocks_;
  bool failed_ = false;
  bool started_ = false;
  uint32_t adler_ = 1;
  // The 32 KiB before the pending bytes, then the pending bytes.
  std::vector<uint8_t> buffer_;
  size_t historyLength_ = 0;
  std::vector<Worker*> workers_;
  std::vector<std::vector<uint8_t>> outputs_;
  std::vector<uint32_t> adlers_;
  BlockDeflateStats stats_;
};

// Order-0 entropy of `data` in bits per byte (0 for no bytes).
double byteEntropy(const uint8_t* data, size_t length);

}  // namespace pixcrate
