// Sealed packages: the files of a package encrypted and authenticated,
// carried as the single file entry of an ordinary package.
//
// The ordinary package stores a password no one can type (the marker), one
// entry named kSealedEntryName with no times, and the sealed stream as that
// entry's contents:
//
//   version 1: seal header (104 bytes, in the clear, authenticated), then
//              chunkCount chunks of one secretstream
//   version 2: seal header (84 bytes), then the chunks in runs of
//              runChunks, each run its own secretstream (24-byte header,
//              then its chunks) under a key of its own, so that runs can
//              be sealed and opened on several cores at once
//
// Every chunk is chunkLength + ABYTES bytes. The chunks' plaintext is the
// inner stream: the entry count, then the entries' records and contents
// exactly as an ordinary stream lays them (unscrambled), then zeros to the
// end of the last chunk. docs/format.md describes every byte. All
// cryptography is libsodium's: crypto_pwhash (Argon2id),
// crypto_kdf_derive_from_key and crypto_secretstream_xchacha20poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/package/format.h"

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
// Version 1: one stream. Version 2 (what pxc writes): independent runs.
constexpr uint16_t kSealVersionOneStream = 1;
constexpr uint16_t kSealVersionRuns = 2;
constexpr uint16_t kSealVersion = kSealVersionRuns;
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
// Version 1: the one stream's header.
constexpr size_t kSealStreamHeaderOffset = 80;
constexpr size_t kSealStreamHeaderLength = 24;
constexpr size_t kSealHeaderLengthV1 = 104;
// Version 2: the run length in chunks; each run starts with its own
// secretstream header.
constexpr size_t kSealRunChunksOffset = 80;
constexpr size_t kSealHeaderLengthV2 = 84;
constexpr size_t kSealMaxHeaderLength = kSealHeaderLengthV1;
constexpr size_t kSealTagLength = 17;  // crypto_secretstream_xchacha20poly1305_ABYTES
// Additional data of every chunk: the seal header, the package id bytes and
// the piece count.
constexpr size_t kSealAdditionalTailLength = 6 + 2;
constexpr size_t kSealMaxAdditionalLength = kSealMaxHeaderLength + kSealAdditionalTailLength;
// The header's length for a version a reader knows; 0 for any other.
size_t sealHeaderLength(uint16_t version);
// The version field of a header's first bytes (at least 8 of them).
uint16_t sealHeaderVersion(const uint8_t* in);
// The inner stream starts with the entry count (4 bytes) and 4 zero bytes.
constexpr size_t kSealInnerHeaderLength = 8;

// What a writer chooses; readers take whatever a package stores within the
// bounds below. The costs are libsodium's interactive ones for Argon2id
// (opslimit 2, 64 MiB): about 0.15 s on this project's 2-core machine when
// idle, well under a second on a small laptop.
// Runs of 16 chunks (1 MiB at the default chunk length) are large enough
// that a run's key and stream setup cost nothing beside its cipher work,
// and small enough that a ring of them per core stays a few MiB.
struct SealParams {
  uint32_t opsLimit = 2;
  uint64_t memLimit = 64u << 20;
  uint32_t chunkLength = 64u << 10;
  uint16_t version = kSealVersion;  // 1 only to make packages of the first layout
  uint32_t runChunks = 16;          // version 2
  int workers = 0;                  // threads sealing runs; 0: sealWorkerCount's choice
};
// The library's smallest costs: for tests and fuzz targets only.
SealParams fastestSealParams();
// Bounds a reader accepts, so a hostile header cannot ask for unbounded
// memory or time.
constexpr uint32_t kSealMaxOpsLimit = 64;
constexpr uint64_t kSealMaxMemLimit = uint64_t{1} << 30;
constexpr uint32_t kSealMinChunkLength = 1u << 10;
constexpr uint32_t kSealMaxChunkLength = 16u << 20;
// A run is held whole by its reader: at most this many plaintext bytes.
constexpr uint64_t kSealMaxRunBytes = 16u << 20;

struct SealHeader {
  uint16_t version = kSealVersion;
  uint16_t kdf = kSealKdfArgon2id13;
  uint16_t cipher = kSealCipherSecretstream;
  uint32_t opsLimit = 0;
  uint64_t memLimit = 0;
  uint32_t chunkLength = 0;
  uint32_t chunkCount = 0;
  uint32_t runChunks = 0;  // version 2
  std::array<uint8_t, kSealSaltLength> salt{};
  std::array<uint8_t, kSealCheckLength> check{};
  std::array<uint8_t, kSealStreamHeaderLength> streamHeader{};  // version 1
};
// Writes sealHeaderLength(header.version) bytes.
void encodeSealHeader(const SealHeader& header, uint8_t* out);
enum class SealHeaderStatus { Ok, NotSealed, Unsupported, Altered };
// Reads sealHeaderLength(version) bytes (the version is in the first 8).
// Unsupported: a later version or algorithm, or costs or lengths beyond the
// bounds. Altered: `streamLength` (when not negative, the carrying entry's
// size) is not the length the header's own fields give; checked before the
// bounds, so a header of one version relabelled as the other is caught as
// altered, whatever its other bytes say.
SealHeaderStatus parseSealHeader(const uint8_t* in, SealHeader& out, int64_t streamLength = -1);

// Chunks the inner stream of `innerEntriesLength` stream bytes (records
// and contents) needs; 0 when more than a 32-bit count.
uint32_t sealChunkCount(int64_t innerEntriesLength, uint32_t chunkLength);
// Runs of a version 2 stream.
uint32_t sealRunCount(uint32_t chunkCount, uint32_t runChunks);
// Bytes of the sealed stream (the carrying entry's size) for the header's
// version, chunk length, chunk count and run length; -1 when they give none.
int64_t sealedStreamLength(const SealHeader& header);

// The additional data every chunk is authenticated with: the whole header
// (`headerLength` bytes), the id and the piece count. Returns its length.
size_t sealAdditionalData(const uint8_t* sealHeader, size_t headerLength, const PackageIdBytes& id,
                          uint16_t pieceCount, uint8_t* out);

// How the sealed stream after the header is cut for the threads that seal
// and open it: version 2 in its runs, each a stream of its own; version 1
// (one stream, so one thread in order) in segments of about 1 MiB.
struct SealSegments {
  uint32_t chunkLength = 0;
  uint32_t chunkCount = 0;
  uint32_t segmentChunks = 0;
  uint32_t segmentCount = 0;
  size_t streamHeaderLength = 0;  // before each segment's chunks: 24 for a run, 0 in version 1
  bool independent = false;       // runs: each opens on its own

  uint32_t chunksOf(uint32_t segment) const;
  size_t chunkBytes() const { return static_cast<size_t>(chunkLength) + kSealTagLength; }
  // Sealed bytes of a segment, and of a whole one.
  size_t cipherBytes(uint32_t segment) const;
  size_t fullCipherBytes() const;
  // The tag chunk `chunk` (0-based in the stream) must carry: the final tag
  // on the last chunk, version 2's run tag on the last of every other run.
  unsigned char tagOf(uint32_t chunk) const;
};
SealSegments sealSegments(const SealHeader& header);
// Threads that seal or open runs: `requested`, or when 0 one per core but
// the caller's (at least 1, at most 16).
int sealWorkerCount(int requested);

// False when libsodium cannot start (no usable random source).
bool sealCryptoReady();
// A header with `params`' version, costs, chunk and run length and a fresh
// random salt (after sealCryptoReady()); the chunk count, check and stream
// header are left for the writer.
SealHeader freshSealHeader(const SealParams& params);

// What a password gives: the password check and, for version 1, the stream
// key; for version 2 the master key that each run's key is derived from.
// Keys are wiped when the object goes.
struct SealKeys {
  std::array<uint8_t, 32> streamKey{};  // version 1
  std::array<uint8_t, 32> master{};     // version 2
  std::array<uint8_t, kSealCheckLength> check{};
  SealKeys() = default;
  SealKeys(const SealKeys&) = delete;
  SealKeys& operator=(const SealKeys&) = delete;
  ~SealKeys();
};
// Argon2id over the password's UTF-16LE bytes with the header's salt and
// costs, and the subkeys of the header's version. False when the library
// refuses (for example, no memory).
bool deriveSealKeys(const std::u16string& password, const SealHeader& header, SealKeys& out);
// The stream key of version 2 run `run` (the caller wipes it).
void sealRunKey(const SealKeys& keys, uint32_t run, uint8_t* out32);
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
