// Sealed packages: the files of a package encrypted and authenticated as
// one stream, carried as the single file entry of an ordinary package.
//
// The ordinary package stores a password no one can type (the marker), one
// entry named kSealedEntryName with no times, and the sealed stream as that
// entry's contents:
//
//   seal header (kSealHeaderLength bytes, in the clear, authenticated)
//   chunkCount secretstream chunks of chunkLength + ABYTES bytes each
//
// The chunks' plaintext is the inner stream: the entry count, then the
// entries' records and contents exactly as an ordinary stream lays them
// (unscrambled), then zeros to the end of the last chunk. docs/format.md
// describes every byte. All cryptography is libsodium's: crypto_pwhash
// (Argon2id) and crypto_secretstream_xchacha20poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/format.h"

namespace pixcrate {

// The password an ordinary reader finds in a sealed package's header: a
// lone surrogate, a NUL and a control character, which neither a prompt
// nor a password file can produce, so that no typed password opens it.
const std::u16string& sealedPasswordMarker();
bool isSealedPasswordMarker(const std::u16string& password);

// The name of the one entry that carries the sealed stream.
constexpr char16_t kSealedEntryName[] = u"sealed";
// The attributes it is stored with: an ordinary file.
constexpr uint32_t kSealedEntryAttributes = 0x20;

// Seal header layout.
constexpr uint8_t kSealMagic[6] = {'P', 'X', 'S', 'E', 'A', 'L'};
constexpr uint16_t kSealVersion = 1;
constexpr uint16_t kSealKdfArgon2id13 = 1;
constexpr uint16_t kSealCipherSecretstream = 1;
constexpr size_t kSealVersionOffset = 6;
constexpr size_t kSealKdfOffset = 8;
constexpr size_t kSealCipherOffset = 10;
constexpr size_t kSealOpsLimitOffset = 12;
constexpr size_t kSealMemLimitOffset = 16;
constexpr size_t kSealChunkLengthOffset = 24;
constexpr size_t kSealChunkCountOffset = 28;
constexpr size_t kSealSaltOffset = 32;
constexpr size_t kSealSaltLength = 16;
constexpr size_t kSealCheckOffset = 48;
constexpr size_t kSealCheckLength = 32;
constexpr size_t kSealStreamHeaderOffset = 80;
constexpr size_t kSealStreamHeaderLength = 24;
constexpr size_t kSealHeaderLength = 104;
constexpr size_t kSealTagLength = 17;  // crypto_secretstream_xchacha20poly1305_ABYTES
// Additional data of every chunk: the seal header, the package id bytes and
// the piece count.
constexpr size_t kSealAdditionalLength = kSealHeaderLength + 6 + 2;
// The inner stream starts with the entry count (4 bytes) and 4 zero bytes.
constexpr size_t kSealInnerHeaderLength = 8;

// What a writer chooses; readers take whatever a package stores within the
// bounds below. The costs are libsodium's interactive ones for Argon2id
// (opslimit 2, 64 MiB): about 0.15 s on this project's 2-core machine when
// idle, well under a second on a small laptop.
struct SealParams {
  uint32_t opsLimit = 2;
  uint64_t memLimit = 64u << 20;
  uint32_t chunkLength = 64u << 10;
};
// The library's smallest costs: for tests and fuzz targets only.
SealParams fastestSealParams();
// Bounds a reader accepts, so a hostile header cannot ask for unbounded
// memory or time.
constexpr uint32_t kSealMaxOpsLimit = 64;
constexpr uint64_t kSealMaxMemLimit = uint64_t{1} << 30;
constexpr uint32_t kSealMinChunkLength = 1u << 10;
constexpr uint32_t kSealMaxChunkLength = 16u << 20;

struct SealHeader {
  uint16_t version = kSealVersion;
  uint16_t kdf = kSealKdfArgon2id13;
  uint16_t cipher = kSealCipherSecretstream;
  uint32_t opsLimit = 0;
  uint64_t memLimit = 0;
  uint32_t chunkLength = 0;
  uint32_t chunkCount = 0;
  std::array<uint8_t, kSealSaltLength> salt{};
  std::array<uint8_t, kSealCheckLength> check{};
  std::array<uint8_t, kSealStreamHeaderLength> streamHeader{};
};
void encodeSealHeader(const SealHeader& header, uint8_t* out);
enum class SealHeaderStatus { Ok, NotSealed, Unsupported };
// Unsupported: a later version or algorithm, or costs beyond the bounds.
SealHeaderStatus parseSealHeader(const uint8_t* in, SealHeader& out);

// Chunks the inner stream of `innerEntriesLength` stream bytes (records
// and contents) needs; 0 when more than a 32-bit count.
uint32_t sealChunkCount(int64_t innerEntriesLength, uint32_t chunkLength);
// Bytes of the sealed stream (the carrying entry's size).
int64_t sealedStreamLength(uint32_t chunkCount, uint32_t chunkLength);

// The additional data every chunk is authenticated with.
void sealAdditionalData(const uint8_t* sealHeader, const PackageIdBytes& id, uint16_t pieceCount,
                        uint8_t* out);

// False when libsodium cannot start (no usable random source).
bool sealCryptoReady();
// A header with `params`' costs and chunk length and a fresh random salt
// (after sealCryptoReady()); the chunk count, check and stream header are
// left for the writer.
SealHeader freshSealHeader(const SealParams& params);

// The stream key and the password check derived from a password. Keys are
// wiped when the object goes.
struct SealKeys {
  std::array<uint8_t, 32> streamKey{};
  std::array<uint8_t, kSealCheckLength> check{};
  SealKeys() = default;
  SealKeys(const SealKeys&) = delete;
  SealKeys& operator=(const SealKeys&) = delete;
  ~SealKeys();
};
// Argon2id over the password's UTF-16LE bytes with the header's salt and
// costs. False when the library refuses (for example, no memory).
bool deriveSealKeys(const std::u16string& password, const SealHeader& header, SealKeys& out);
// Overwrites a password's units; the string keeps its length.
void wipePassword(std::u16string& password);
// Overwrites `size` bytes at `data` in a way the compiler keeps.
void wipeBytes(void* data, size_t size);

// deriveSealKeys on a thread of its own, started as soon as the password
// and the costs are known, so that work which does not need the key (the
// walk over the inputs, the first rows of a png) goes on beside it. Where
// no thread can be started it derives at once, on the caller's.
class SealKeyTask {
 public:
  SealKeyTask() = default;
  ~SealKeyTask();  // waits for the derivation, then wipes the keys and the password copy
  SealKeyTask(const SealKeyTask&) = delete;
  SealKeyTask& operator=(const SealKeyTask&) = delete;

  // Derives the keys of `password` with `header`'s salt and costs.
  void start(const std::u16string& password, const SealHeader& header);
  // Waits for the derivation: true when keys() holds its result.
  bool wait();
  const SealHeader& header() const { return header_; }
  const SealKeys& keys() const { return keys_; }

 private:
  std::thread thread_;
  std::u16string password_;
  SealHeader header_;
  SealKeys keys_;
  bool derived_ = false;
};

}  // namespace pixcrate
