#include "engine/png/png_deflate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace pixcrate {

namespace {

constexpr size_t kWindow = size_t{32} << 10;  // deflate's reach back
constexpr size_t kStoredMax = 65535;          // bytes one stored block holds
constexpr size_t kBlocksPerThread = 4;        // a batch: a few blocks a thread
// Blocks whose bytes are this close to 8 bits of entropy a byte are stored
// without trying deflate: they are scrambled, or compressed already.
constexpr double kStoreEntropy = 7.9;

}  // namespace

double byteEntropy(const uint8_t* data, size_t length) {
  if (length == 0) return 0;
  // Four tables, so that runs of one byte value do not stall on one counter.
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < length; ++i) ++counts[0][data[i]];
  double bits = 0;
  const double total = static_cast<double>(length);
  for (int v = 0; v < 256; ++v) {
    const uint64_t c = uint64_t{counts[0][v]} + counts[1][v] + counts[2][v] + counts[3][v];
    if (c == 0) continue;
    const double p = static_cast<double>(c) / total;
    bits -= p * std::log2(p);
  }
  return bits;
}

// One batch of the stream: the 32 KiB before it, then its blocks.
struct BlockDeflater::Batch {
  std::vector<uint8_t> bytes;
  size_t historyLength = 0;
  size_t blockLength = 0;
  uint64_t firstBlock = 0;  // the stream's block number of the batch's first
  size_t count = 0;  // blocks, the last maybe shorter
  uint64_t offset = 0;  // stream offset of the first block
  uint64_t noiseFrom = 0, noiseTo = 0;  // blocks wholly inside are stored untested
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<uint32_t> adlers;
  std::vector<uint8_t> deflated;  // 1: outputs[i] holds the deflated block
  std::atomic<size_t> next{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> helpers;

  size_t start(size_t i) const { return historyLength + i * blockLength; }
  size_t length(size_t i) const { return std::min(blockLength, bytes.size() - start(i)); }
};

BlockDeflater::BlockDeflater(Output output, int threads, size_t blockLength, int level,
                             Restart restart, size_t restartBlocks)
    : output_(std::move(output)),
      restart_(std::move(restart)),
      blockLength_(std::max<size_t>(1, blockLength)),
      level_(level == kStoreOnly ? kStoreOnly : std::clamp(level, 0, kMaxLevel)) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  threads_ = std::clamp(threads, 1, kMaxThreads);
  batchBlocks_ = static_cast<size_t>(threads_) * kBlocksPerThread;
  restartBlocks_ = restartBlocks > 0 ? restartBlocks
                                     : std::max<size_t>(1, kDefaultRestartBytes / blockLength_);
}

BlockDeflater::~BlockDeflater() {
  stopThreads();
  delete batch_;
  for (codec::BlockCompressor* worker : workers_) delete worker;
}

void BlockDeflater::stopThreads() {
  if (!batch_) return;
  batch_->broken = true;  // the threads take no further block
  for (std::thread& helper : batch_->helpers) helper.join();
  batch_->helpers.clear();
  inFlight_ = false;
}

bool BlockDeflater::emit(const uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (!output_(data, length)) failed_ = true;
  return !failed_;
}

bool BlockDeflater::write(const uint8_t* data, size_t length) {
  if (failed_) return false;
  try {
    if (buffer_.capacity() == 0) buffer_.reserve(kWindow + batchBlocks_ * blockLength_);
    while (length > 0) {
      const size_t full = historyLength_ + batchBlocks_ * blockLength_;
      const size_t take = std::min(length, full - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      length -= take;
      if (buffer_.size() == full && !submit(batchBlocks_, 0)) return false;
    }
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  return !failed_;
}

void BlockDeflater::storeWithoutTest(uint64_t from, uint64_t to) {
  if (from >= to) return;
  if (noiseFrom_ >= noiseTo_ || to < noiseFrom_ || from > noiseTo_) {
    // Not touching the range so far: the later one is kept (the stream
    // only moves forward).
    noiseFrom_ = from;
    noiseTo_ = to;
    return;
  }
  noiseFrom_ = std::min(noiseFrom_, from);
  noiseTo_ = std::max(noiseTo_, to);
}

void BlockDeflater::deflateBlocks(Batch& batch, codec::BlockCompressor* compressor) {
  // Every block's test for noise, checksum and deflate run here; noise
  // costs one pass for the test and one for the checksum.
  for (size_t i = batch.next++; i < batch.count && !batch.broken; i = batch.next++) {
    const size_t start = batch.start(i);
    const size_t length = batch.length(i);
    const uint8_t* data = batch.bytes.data() + start;
    batch.adlers[i] = codec::adler32(1, data, length);
    const uint64_t at = batch.offset + (start - batch.historyLength);
    if (at >= batch.noiseFrom && at + length <= batch.noiseTo) continue;
    if (level_ == kStoreOnly || byteEntropy(data, length) >= kStoreEntropy) continue;
    // Nothing looks back past the last restart point: a restart block has
    // no dictionary, and the blocks after it none from before it.
    const size_t reach =
        level_ == kStoreOnly
            ? kWindow
            : static_cast<size_t>(std::min<uint64_t>(
                  kWindow, (batch.firstBlock + i) % restartBlocks_ * blockLength_));
    const size_t dictionaryStart = start - std::min(start, reach);
    bool shrank = false;
    try {
      if (!compressor->compress(batch.bytes.data() + dictionaryStart, start - dictionaryStart,
                                data, length, batch.outputs[i], shrank)) {
        batch.broken = true;
      }
    } catch (const std::bad_alloc&) {
      batch.broken = true;
    }
    batch.deflated[i] = shrank ? 1 : 0;
  }
}

bool BlockDeflater::submit(size_t blockCount, size_t tailLength) {
  if (!started_) {
    // A 32 KiB window; the level field says "fastest" for levels 0 and 1.
    const int flevel = level_ < 2 ? 0 : 1;
    uint8_t head[2] = {0x78, static_cast<uint8_t>(flevel << 6)};
    head[1] = static_cast<uint8_t>(head[1] + 31 - (head[0] * 256 + head[1]) % 31);
    started_ = true;
    if (!emit(head, 2)) return false;
  }
  if (!collect()) return false;
  const size_t count = blockCount + (tailLength > 0 ? 1 : 0);
  if (count == 0) return true;
  try {
    if (!batch_) batch_ = new Batch;
    const size_t workerCount = std::min<size_t>(static_cast<size_t>(threads_), count);
    while (workers_.size() < workerCount) {
      workers_.push_back(new codec::BlockCompressor(level_));
    }
    Batch& batch = *batch_;
    if (batch.outputs.size() < count) batch.outputs.resize(count);
    batch.adlers.assign(count, 0);
    batch.deflated.assign(count, 0);
    // The pending bytes become the batch; the next ones start after a copy
    // of its last 32 KiB, in the buffer the batch before used.
    batch.bytes.swap(buffer_);
    const size_t keep = std::min(kWindow, batch.bytes.size());
    buffer_.reserve(kWindow + batchBlocks_ * blockLength_);
    buffer_.assign(batch.bytes.end() - static_cast<std::ptrdiff_t>(keep), batch.bytes.end());
    batch.historyLength = historyLength_;
    batch.offset = submitted_;
    batch.noiseFrom = noiseFrom_;
    batch.noiseTo = noiseTo_;
    submitted_ += batch.bytes.size() - historyLength_;
    historyLength_ = keep;
    batch.blockLength = blockLength_;
    batch.firstBlock = blocksSubmitted_;
    blocksSubmitted_ += count;
    batch.count = count;
    batch.next = 0;
    batch.broken = false;
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return false;
  }
  inFlight_ = true;
  Batch& batch = *batch_;
  const size_t helperCount = std::min<size_t>(static_cast<size_t>(threads_), count) - 1;
  for (size_t t = 0; t < helperCount; ++t) {
    try {
      batch.helpers.emplace_back(&BlockDeflater::deflateBlocks, this, std::ref(batch),
                                 workers_[t + 1]);
    } catch (const std::exception&) {
      break;  // fewer helpers: the caller does their share when it collects
    }
  }
  return true;
}

bool BlockDeflater::collect() {
  if (!inFlight_) return true;
  Batch& batch = *batch_;
  deflateBlocks(batch, workers_[0]);
  for (std::thread& helper : batch.helpers) helper.join();
  batch.helpers.clear();
  inFlight_ = false;
  if (batch.broken) {
    failed_ = true;
    return false;
  }
  for (size_t i = 0; i < batch.count; ++i) {
    const size_t length = batch.length(i);
    const uint8_t* data = batch.bytes.data() + batch.start(i);
    if (isRestart(batch.firstBlock + i)) {
      ++stats_.restarts;
      if (restart_ && !restart_()) {
        failed_ = true;
        return false;
      }
    }
    if (!batch.deflated[i]) {
      // Stored blocks go out straight from the batch, a header before each.
      for (size_t at = 0; at < length || at == 0; at += kStoredMax) {
        const size_t take = std::min(length - at, kStoredMax);
        const uint8_t head[5] = {0, static_cast<uint8_t>(take), static_cast<uint8_t>(take >> 8),
                                 static_cast<uint8_t>(~take), static_cast<uint8_t>(~take >> 8)};
        if (!emit(head, 5) || !emit(data + at, take)) return false;
        if (take == 0) break;
      }
      ++stats_.storedBlocks;
    } else {
      ++stats_.deflatedBlocks;
      if (!emit(batch.outputs[i].data(), batch.outputs[i].size())) return false;
    }
    adler_ = codec::adler32Combine(adler_, batch.adlers[i], length);
  }
  return true;
}

bool BlockDeflater::finish() {
  if (failed_) return false;
  const size_t pending = buffer_.size() - historyLength_;
  if (!submit(pending / blockLength_, pending % blockLength_) || !collect()) return false;
  // An empty final block of fixed codes, then the checksum.
  const uint8_t tail[6] = {0x03,
                           0x00,
                           static_cast<uint8_t>(adler_ >> 24),
                           static_cast<uint8_t>(adler_ >> 16),
                           static_cast<uint8_t>(adler_ >> 8),
                           static_cast<uint8_t>(adler_)};
  return emit(tail, sizeof tail);
}

}  // namespace pixcrate
