// BlockDeflater: one zlib stream deflated in independent blocks on several
// threads, with the png room's codec (engine/png/deflate_codec.h: ISA-L, or
// zlib in a build without it).
//
// The stream is cut into blocks of a fixed length counted from its first
// byte. Each block is deflated on its own, primed with the 32 KiB before it
// as its dictionary and flushed to a byte boundary, so the blocks' outputs
// laid one after another form one valid raw deflate stream; their adler32
// checksums are combined in order. The bytes are the codec's at the chosen
// level: the same for any thread count on one machine (ISA-L may pick other
// code paths, and so other, equally valid bytes, on another processor). A block whose bytes look like noise (an
// order-0 entropy close to 8 bits a byte), or whose deflated form is no
// smaller than the block, is written as stored blocks instead.
//
// Nothing in the output depends on the number of threads: the cuts, the
// dictionaries and each block's choice are functions of the bytes alone.
//
// Restart points: every `restartBlocks`-th block (counted from the stream's
// first, which is one anyway) is deflated with no dictionary, so the stream
// from its first byte decodes on its own, with an empty window. A reader may
// then inflate the parts between restart points on several cores at once.
// The Restart callback tells the caller where one begins, just before that
// block's first byte goes to the Output. Store-only streams have none: a
// stored block needs no window anyway.
//
// Pipelined: a full batch of blocks goes to the other threads and write()
// returns at once, so the caller lays the next batch while they deflate
// this one; the caller joins in only when the next batch is full (or at
// finish), and emits the finished batch in order then. So output reaches
// the Output callback a batch later than the bytes came in, always on the
// caller's thread.
//
// Memory: two batches of blocks (a few per thread: the one filling and the
// one being deflated) plus their outputs and one deflate state per thread;
// never the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/png/deflate_codec.h"

namespace pixcrate {

// How a block of the stream was written (for tests and the benchmark).
struct BlockDeflateStats {
  uint64_t deflatedBlocks = 0;
  uint64_t storedBlocks = 0;  // blocks of the stream, not 64 KiB stored blocks
  uint64_t restarts = 0;      // restart blocks, the stream's first not counted
};

class BlockDeflater {
 public:
  // Receives the zlib stream in order; false stops the stream (the
  // deflater then refuses further bytes).
  using Output = std::function<bool(const uint8_t* data, size_t length)>;
  // Called on the caller's thread when the next byte to the Output is the
  // first of a restart block; false stops the stream like the Output's.
  using Restart = std::function<bool()>;

  static constexpr size_t kDefaultBlockLength = size_t{256} << 10;
  // The codec's levels, 0 to kMaxLevel (ISA-L's; deflate_codec.h maps them
  // to zlib's). Level 2 is ISA-L's fastest whose output on the benchmark's
  // ordinary files stays within 3% of zlib's level 1, the auto
  // compression's deflate before ISA-L (docs/performance.md).
  static constexpr int kDefaultLevel = 2;
  static constexpr int kMaxLevel = codec::BlockCompressor::kMaxLevel;
  static constexpr int kMaxThreads = 8;
  // Not a level: every block stored, nothing deflated. For pngs that are
  // read once, soon after, and then removed.
  static constexpr int kStoreOnly = -1;
  // A restart block every this many bytes of the stream, rounded to whole
  // blocks: the size cost of losing the dictionary there stays below a
  // tenth of a percent on ordinary files (docs/performance.md), and a
  // reader's segments stay small enough to hold a few at once.
  static constexpr size_t kDefaultRestartBytes = size_t{2} << 20;

  // `threads` 0 means every core (at most kMaxThreads); `blockLength` at
  // least 1.
  // `restartBlocks` 0 means one restart every kDefaultRestartBytes.
  BlockDeflater(Output output, int threads = 0, size_t blockLength = kDefaultBlockLength,
                int level = kDefaultLevel, Restart restart = nullptr, size_t restartBlocks = 0);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // Appends bytes to the stream. A full batch of blocks starts deflating on
  // the other threads, and the batch before it is finished and handed to
  // the output, before this returns. False when the output refused bytes,
  // deflate failed or memory ran out (maybe noticed a batch late).
  bool write(const uint8_t* data, size_t length);
  // Deflates what is left, ends the deflate stream and writes the adler32.
  bool finish();

  // Stream bytes [from, to) are known not to compress (ciphertext): a block
  // wholly inside them is stored without its noise test, as that test
  // would have stored it. Widens the range already given; takes effect for
  // bytes not yet handed to the threads.
  void storeWithoutTest(uint64_t from, uint64_t to);
  int threads() const { return threads_; }
  const BlockDeflateStats& stats() const { return stats_; }

 private:
  struct Batch;
  bool emit(const uint8_t* data, size_t length);
  // Hands the pending bytes (`blockCount` whole blocks and a tail) to the
  // threads as the next batch, after finishing the one before.
  bool submit(size_t blockCount, size_t tailLength);
  // Finishes the batch in flight, the caller deflating what no thread has
  // taken yet, and emits it.
  bool collect();
  void deflateBlocks(Batch& batch, codec::BlockCompressor* compressor);
  void stopThreads();

  bool isRestart(uint64_t block) const {
    return level_ != kStoreOnly && block > 0 && block % restartBlocks_ == 0;
  }

  Output output_;
  Restart restart_;
  size_t restartBlocks_ = 1;
  uint64_t blocksSubmitted_ = 0;  // blocks of the stream before the batch being filled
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
  uint64_t submitted_ = 0;  // stream bytes before the pending ones
  uint64_t noiseFrom_ = 0;  // storeWithoutTest's range
  uint64_t noiseTo_ = 0;
  std::vector<codec::BlockCompressor*> workers_;  // one a thread
  Batch* batch_ = nullptr;  // the batch in flight, when `inFlight_`
  bool inFlight_ = false;
  BlockDeflateStats stats_;
};

// Order-0 entropy of `data` in bits per byte (0 for no bytes).
double byteEntropy(const uint8_t* data, size_t length);

}  // namespace pixcrate
