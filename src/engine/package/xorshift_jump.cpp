#include "engine/package/xorshift_jump.h"

#include <bit>
#include <memory>

namespace pixcrate {

namespace {

// A skip count below kXorshiftSkipLimit (10 bits) is split into its lowest
// kSteppedBits bits, taken as plain steps, and digits of kDigitBits bits
// above them, each applied as one matrix from a table: 2 digits of 7
// nonzero values, 14 tables of 64 KiB (896 KiB), at most 2 jumps and 15
// steps a skip. Measured (bench/keystream_bench) against other splits, on
// a machine with 48 KiB of L1 and 2 MiB of L2 a core: fewer, larger
// tables (one 5-bit digit over 5 stepped bits, 2 MiB; two 5-bit digits,
// 4 MiB) and tables of 4-bit chunks (8 KiB a matrix, 32 lookups) were all
// slower; the lookups, not the steps, cost most once the tables leave L2.
constexpr int kSkipBits = 10;
constexpr int kSteppedBits = 4;
constexpr int kDigitBits = 3;
constexpr int kChunkBits = 8;  // bits of state a table row is indexed by
constexpr int kChunks = 128 / kChunkBits;
constexpr uint32_t kChunkValues = 1u << kChunkBits;
constexpr uint64_t kChunkMask = kChunkValues - 1;
constexpr int kDigits = (kSkipBits - kSteppedBits + kDigitBits - 1) / kDigitBits;
constexpr uint32_t kDigitValues = (1u << kDigitBits) - 1;  // nonzero values of a digit
static_assert(uint32_t{1} << kSkipBits == kXorshiftSkipLimit);

// The state as two 64-bit halves: bits 0..31 x, 32..63 y, 64..95 z, 96..127 w.
struct Bits128 {
  uint64_t lo, hi;
};

inline Bits128 toBits(const XorshiftState& s) {
  return {uint64_t{s.x} | (uint64_t{s.y} << 32), uint64_t{s.z} | (uint64_t{s.w} << 32)};
}

inline XorshiftState fromBits(Bits128 b) {
  return {static_cast<uint32_t>(b.lo), static_cast<uint32_t>(b.lo >> 32),
          static_cast<uint32_t>(b.hi), static_cast<uint32_t>(b.hi >> 32)};
}

// One matrix: for each of the 16 state bytes and each of its 256 values,
// the image of that byte alone (the other bits zero). The image of a state is the XOR of the
// images of its bytes. 64 KiB.
struct JumpTable {
  Bits128 image[kChunks][kChunkValues];

  Bits128 apply(Bits128 v) const {
    Bits128 r{0, 0};
    for (int i = 0; i < kChunks / 2; ++i) {
      const Bits128& a = image[i][(v.lo >> (kChunkBits * i)) & kChunkMask];
      const Bits128& b = image[kChunks / 2 + i][(v.hi >> (kChunkBits * i)) & kChunkMask];
      r.lo ^= a.lo ^ b.lo;
      r.hi ^= a.hi ^ b.hi;
    }
    return r;
  }

  // From the images of the 128 single bits.
  void fill(const Bits128 (&bitImage)[128]) {
    for (int i = 0; i < kChunks; ++i) {
      image[i][0] = {0, 0};
      for (uint32_t v = 1; v < kChunkValues; ++v) {
        const Bits128& rest = image[i][v & (v - 1)];
        const Bits128& bit = bitImage[kChunkBits * i + std::countr_zero(v)];
        image[i][v] = {rest.lo ^ bit.lo, rest.hi ^ bit.hi};
      }
    }
  }
};

// tables[d * kDigitValues + (v - 1)] advances by v << (kSteppedBits + d * kDigitBits).
struct JumpTables {
  std::unique_ptr<JumpTable[]> tables{new JumpTable[kDigits * kDigitValues]};

  JumpTables() {
    // The images of the single bits under the current power, starting with
    // 2^kSteppedBits steps taken one by one; every further power is a
    // product of tables already filled.
    Bits128 unit[128];
    for (int b = 0; b < 128; ++b) {
      Bits128 v{b < 64 ? uint64_t{1} << b : 0, b >= 64 ? uint64_t{1} << (b - 64) : 0};
      XorshiftState s = fromBits(v);
      for (uint32_t k = 0; k < (1u << kSteppedBits); ++k) stepXorshift(s);
      unit[b] = toBits(s);
    }
    for (int d = 0; d < kDigits; ++d) {
      JumpTable* digit = &tables[static_cast<size_t>(d) * kDigitValues];
      digit[0].fill(unit);  // one unit of this digit
      Bits128 images[128];
      for (int b = 0; b < 128; ++b) images[b] = unit[b];
      for (uint32_t v = 2; v <= kDigitValues; ++v) {
        for (int b = 0; b < 128; ++b) images[b] = digit[0].apply(images[b]);
        digit[v - 1].fill(images);
      }
      // The next digit's unit: one more unit on top of the largest value.
      for (int b = 0; b < 128; ++b) unit[b] = digit[0].apply(images[b]);
    }
  }
};

const JumpTables& jumpTables() {
  static const JumpTables tables;
  return tables;
}

}  // namespace

void skipXorshift(XorshiftState& s, uint32_t steps) {
  for (; steps >= kXorshiftSkipLimit; --steps) stepXorshift(s);
  uint32_t high = steps >> kSteppedBits;
  if (high != 0) {
    const JumpTable* tables = jumpTables().tables.get();
    Bits128 v = toBits(s);
    for (int d = 0; high != 0; ++d, high >>= kDigitBits) {
      const uint32_t digit = high & kDigitValues;
      if (digit != 0) v = tables[static_cast<size_t>(d) * kDigitValues + (digit - 1)].apply(v);
    }
    s = fromBits(v);
  }
  for (uint32_t k = steps & ((1u << kSteppedBits) - 1); k > 0; --k) stepXorshift(s);
}

}  // namespace pixcrate
