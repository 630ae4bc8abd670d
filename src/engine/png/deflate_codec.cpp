#include "engine/png/deflate_codec.h"

#if PIXCRATE_WITH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

#include <algorithm>

namespace pixcrate::codec {

namespace {

constexpr size_t kStoredMax = 65535;  // bytes one stored block holds

// The length of `length` bytes in stored blocks, headers and all.
size_t storedLength(size_t length) {
  return length + 5 * std::max<size_t>(1, (length + kStoredMax - 1) / kStoredMax);
}

}  // namespace

uint32_t adler32Combine(uint32_t first, uint32_t second, size_t secondLength) {
  return static_cast<uint32_t>(
      adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

#if PIXCRATE_WITH_ISAL

bool withIsal() { return true; }

// crc32_gzip_refl is the png CRC-32, several times faster than zlib's on
// stored noise.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length) {
  return crc32_gzip_refl(crc, data, length);
}

uint32_t adler32(uint32_t adler, const uint8_t* data, size_t length) {
  return isal_adler32(adler, data, length);
}

struct BlockCompressor::State {
  isal_zstream stream{};
  std::vector<uint8_t> levelBuffer;
  int level = 0;

  static size_t levelBufferBytes(int level) {
    switch (level) {
      case 1: return ISAL_DEF_LVL1_DEFAULT;
      case 2: return ISAL_DEF_LVL2_DEFAULT;
      case 3: return ISAL_DEF_LVL3_DEFAULT;
      default: return 0;
    }
  }
};

bool BlockCompressor::compress(const uint8_t* dictionary, size_t dictionaryLength,
                               const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                               bool& shrank) {
  out.clear();
  shrank = false;
  isal_zstream& stream = state_->stream;
  std::vector<uint8_t>& levelBuffer = state_->levelBuffer;
  if (levelBuffer.empty()) levelBuffer.resize(State::levelBufferBytes(state_->level));
  // A fresh raw stream each block: nothing carries over from the block
  // before, so the bytes depend on the block alone.
  isal_deflate_init(&stream);
  stream.level = static_cast<uint32_t>(state_->level);
  stream.level_buf = levelBuffer.empty() ? nullptr : levelBuffer.data();
  stream.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.end_of_stream = 0;
  stream.flush = SYNC_FLUSH;
  if (dictionaryLength > 0 &&
      isal_deflate_set_dict(&stream, const_cast<uint8_t*>(dictionary),
                            static_cast<uint32_t>(dictionaryLength)) != COMP_OK) {
    return false;
  }
  // Room for no more than the stored form: what does not fit is stored.
  const size_t limit = storedLength(length);
  out.resize(limit);
  stream.next_in = const_cast<uint8_t*>(data);
  stream.avail_in = static_cast<uint32_t>(length);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uint32_t>(limit);
  // One call normally does it all; more only while it makes progress.
  for (;;) {
    const uint32_t inBefore = stream.avail_in;
    const uint32_t outBefore = stream.avail_out;
    if (isal_deflate(&stream) != COMP_OK) return false;
    const bool done = stream.avail_in == 0 && stream.internal_state.state == ZSTATE_NEW_HDR;
    if (done || stream.avail_out == 0) break;
    if (stream.avail_in == inBefore && stream.avail_out == outBefore) return false;
  }
  shrank = stream.avail_in == 0 && stream.internal_state.state == ZSTATE_NEW_HDR &&
           stream.avail_out > 0;
  out.resize(shrank ? limit - stream.avail_out : 0);
  return true;
}

#else  // zlib alone

bool withIsal() { return false; }

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(::crc32_z(crc, data, length));
}

uint32_t adler32(uint32_t adler, const uint8_t* data, size_t length) {
  return static_cast<uint32_t>(::adler32_z(adler, data, length));
}

struct BlockCompressor::State {
  z_stream stream{};
  bool ready = false;  // deflateInit2 done
  int level = 0;

  ~State() {
    if (ready) deflateEnd(&stream);
  }

  // The zlib level of each of ours (see the header).
  static int zlibLevel(int level) { return level >= 3 ? 3 : 1; }
};

bool BlockCompressor::compress(const uint8_t* dictionary, size_t dictionaryLength,
                               const uint8_t* data, size_t length, std::vector<uint8_t>& out,
                               bool& shrank) {
  out.clear();
  shrank = false;
  z_stream& stream = state_->stream;
  // A fresh raw stream each block (windowBits -15: no zlib header or
  // checksum), so the bytes depend on the block alone; a reset keeps the
  // memory of the one before.
  if (!state_->ready) {
    if (deflateInit2(&stream, State::zlibLevel(state_->level), Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    state_->ready = true;
  } else if (deflateReset(&stream) != Z_OK) {
    return false;
  }
  if (dictionaryLength > 0 &&
      deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK) {
    return false;
  }
  // Room for no more than the stored form: what does not fit is stored.
  const size_t limit = storedLength(length);
  out.resize(limit);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(limit);
  // With room left when it returns, deflate has taken every byte and
  // flushed; without, the block did not shrink. Z_BUF_ERROR: no progress
  // was possible, which a full output explains.
  const int result = deflate(&stream, Z_SYNC_FLUSH);
  if (result != Z_OK && result != Z_BUF_ERROR) return false;
  shrank = stream.avail_in == 0 && stream.avail_out > 0;
  out.resize(shrank ? limit - stream.avail_out : 0);
  return true;
}

#endif

BlockCompressor::BlockCompressor(int level) : state_(std::make_unique<State>()) {
  state_->level = std::clamp(level, 0, kMaxLevel);
}

BlockCompressor::~BlockCompressor() = default;

}  // namespace pixcrate::codec
