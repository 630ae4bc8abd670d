// Scrambling keystreams: an MT19937 generator mixed with xorshift128.
//
// Two flavours exist. The record flavour scrambles package headers and entry
// records and skips a data-dependent number (0..1023) of xorshift steps per
// output, jumped over with precomputed tables (engine/package/xorshift_jump.h); the content flavour scrambles file contents at
// one xorshift step per byte. Instances are plain values owned by whoever
// reads or writes a package; nothing here is global.
//
// Names from the file format's own vocabulary keep their capitals: Seed,
// Next, AddKeystream and SubtractKeystream, and the RecordKeystream and
// ContentKeystream of Keystreams, are the format's operations and streams,
// named as the format names them. That sets them apart from the helpers
// around them, which are camelCase like the rest of the code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/package/xorshift_jump.h"

namespace pixcrate {

enum class KeystreamKind { Record, Content };

class KeystreamGenerator {
 public:
  explicit KeystreamGenerator(KeystreamKind kind) : kind_(kind) {}

  KeystreamKind kind() const { return kind_; }
  bool seeded() const { return seeded_; }

  // Restarts both halves. The content flavour seeds its twister with the
  // complement of `seed`; the xorshift half always restarts from its
  // published start values, whatever the seed.
  void Seed(uint32_t seed);

  // Next 32-bit output. An instance that was never seeded behaves as if
  // seeded with 5489 at its first regeneration, as the reference does.
  uint32_t Next();

  // Byte-wise scrambling with the low 8 bits of one output per byte.
  // A length of 0 draws nothing. The content flavour draws its outputs a
  // run of twister words at a time: the same bytes as calls to Next().
  void AddKeystream(uint8_t* bytes, size_t length);
  void SubtractKeystream(uint8_t* bytes, size_t length);

  // Raw halves, exposed for the reference-value tests.
  uint32_t nextTwisterOutput();  // tempered word before the shift by one
  uint32_t nextXorshift();

 private:
  void seedTwister(uint32_t value);
  void regenerate();
  template <bool kAdd>
  void applyContent(uint8_t* bytes, size_t length);

  KeystreamKind kind_;
  std::array<uint32_t, 624> mt_{};
  int32_t remaining_ = 1;  // so that the very first output regenerates
  uint32_t next_ = 0;
  bool seeded_ = false;
  XorshiftState xs_{123456789u, 362436069u, 521288629u, 88675123u};
};

// The pair every package operation works with: one record and one content
// keystream, both reseeded per piece.
struct Keystreams {
  KeystreamGenerator RecordKeystream{KeystreamKind::Record};
  KeystreamGenerator ContentKeystream{KeystreamKind::Content};
};

}  // namespace pixcrate
