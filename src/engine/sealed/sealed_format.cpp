/*
 * Encodes, parses and sizes the header of a sealed stream and derives its keys with libsodium. In
 * version 1 every chunk belongs to one secretstream whose header is stored in the seal header. In
 * version 2 chunks form runs of runChunks, each with its own stream header and a key derived from
 * the master by run number. parseSealHeader bounds the fields that sealedStreamLength,
 * sealSegments and key derivation then rely on. SealKeyTask runs the slow password hash on a
 * thread while the caller goes on, and wait joins it and reports whether the keys were derived.
 */
#include "engine/sealed/sealed_format.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

namespace pixcrate {

// The format's length constants must equal libsodium's sizes, or the header layout and the library
// would disagree.
static_assert(kSealTagLength == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(kSealStreamHeaderLength == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kSealSaltLength == crypto_pwhash_SALTBYTES);
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == 32);
static_assert(crypto_kdf_KEYBYTES == 32);

namespace {
// Version 1's subkeys of the password's key: one for the stream, one to
// tell a wrong password from a damaged stream.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "pxcseal1";
// Subkey ids under the version 1 context.
constexpr uint64_t kStreamKeyId = 1;
constexpr uint64_t kCheckId = 2;
// Version 2's: another context, so no key of one version is a key of the
// other; the check, and one key per run numbered from kRunKeyBase, so a
// run opens only at its own place.
constexpr char kRunsKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "pxcseal2";
constexpr uint64_t kRunsCheckId = 1;
// Run n's key uses id kRunKeyBase + n, which never equals kRunsCheckId, so no run key is the check
// subkey.
constexpr uint64_t kRunKeyBase = 16;
}  // namespace

// 0 marks an unknown version; parseSealHeader rejects it by that.
size_t sealHeaderLength(uint16_t version) {
  switch (version) {
    case kSealVersionOneStream: return kSealHeaderLengthV1;
    case kSealVersionRuns: return kSealHeaderLengthV2;
    default: return 0;
  }
}

// Reads only the version field; the magic is not checked here.
uint16_t sealHeaderVersion(const uint8_t* in) { return getU16(in + kSealVersionOffset); }

const std::u16string& sealedPasswordMarker() {
  // A fixed sequence of UTF-16 units in a function-local static, built once and returned by
  // reference.
  static const std::u16string marker{u'\xDFFF', u'\0', u'\x1B', u'S', u'E', u'A', u'L', u'\xDFFE'};
  return marker;
}

bool isSealedPasswordMarker(const std::u16string& password) {
  return password == sealedPasswordMarker();
}

SealParams fastestSealParams() {
  SealParams params;
  // libsodium's Argon2id minimum costs and the smallest chunk length the format allows.
  params.opsLimit = crypto_pwhash_argon2id_OPSLIMIT_MIN;
  params.memLimit = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  params.chunkLength = kSealMinChunkLength;
  params.runChunks = 4;  // several runs even in a small package
  return params;
}

void encodeSealHeader(const SealHeader& h, uint8_t* out) {
  std::memcpy(out, kSealMagic, sizeof kSealMagic);
  putU16(out + kSealVersionOffset, h.version);
  putU16(out + kSealKdfOffset, h.kdf);
  putU16(out + kSealCipherOffset, h.cipher);
  putU32(out + kSealOpsLimitOffset, h.opsLimit);
  putU64(out + kSealMemLimitOffset, h.memLimit);
  putU32(out + kSealChunkLengthOffset, h.chunkLength);
  putU32(out + kSealChunkCountOffset, h.chunkCount);
  std::memcpy(out + kSealSaltOffset, h.salt.data(), h.salt.size());
  std::memcpy(out + kSealCheckOffset, h.check.data(), h.check.size());
  // Version 1 writes its single stream header; any other version writes runChunks instead, since
  // each run carries its own stream header.
  if (h.version == kSealVersionOneStream) {
    std::memcpy(out + kSealStreamHeaderOffset, h.streamHeader.data(), h.streamHeader.size());
  } else {
    putU32(out + kSealRunChunksOffset, h.runChunks);
  }
}

// A negative streamLength skips the length check.
SealHeaderStatus parseSealHeader(const uint8_t* in, SealHeader& h, int64_t streamLength) {
  if (std::memcmp(in, kSealMagic, sizeof kSealMagic) != 0) return SealHeaderStatus::NotSealed;
  // The version is read first: it decides whether the header is known and which trailing field
  // exists.
  h.version = getU16(in + kSealVersionOffset);
  if (sealHeaderLength(h.version) == 0) return SealHeaderStatus::Unsupported;
  h.kdf = getU16(in + kSealKdfOffset);
  h.cipher = getU16(in + kSealCipherOffset);
  h.opsLimit = getU32(in + kSealOpsLimitOffset);
  h.memLimit = getU64(in + kSealMemLimitOffset);
  h.chunkLength = getU32(in + kSealChunkLengthOffset);
  h.chunkCount = getU32(in + kSealChunkCountOffset);
  std::memcpy(h.salt.data(), in + kSealSaltOffset, h.salt.size());
  std::memcpy(h.check.data(), in + kSealCheckOffset, h.check.size());
  // Both version-dependent fields are cleared, so neither keeps a stale value from an earlier
  // parse into h.
  h.streamHeader.fill(0);
  h.runChunks = 0;
  if (h.version == kSealVersionOneStream) {
    std::memcpy(h.streamHeader.data(), in + kSealStreamHeaderOffset, h.streamHeader.size());
  } else {
    h.runChunks = getU32(in + kSealRunChunksOffset);
  }
  if (h.kdf != kSealKdfArgon2id13 || h.cipher != kSealCipherSecretstream) {
    return SealHeaderStatus::Unsupported;
  }
  // A wrong total length reports Altered, apart from the Unsupported cases of unknown format.
  if (streamLength >= 0 && sealedStreamLength(h) != streamLength) {
    return SealHeaderStatus::Altered;
  }
  // Multiplied in 64 bits: 4 chunks of 2^31 bytes would wrap in 32.
  if (h.version == kSealVersionRuns &&
      (h.runChunks == 0 || uint64_t{h.runChunks} * h.chunkLength > kSealMaxRunBytes)) {
    return SealHeaderStatus::Unsupported;
  }
  // Argon2id costs are bounded both ways before deriveSealKeys runs with them, so a header cannot
  // ask for more work or memory than the kSealMax limits.
  if (h.opsLimit < crypto_pwhash_argon2id_OPSLIMIT_MIN || h.opsLimit > kSealMaxOpsLimit ||
      h.memLimit < crypto_pwhash_argon2id_MEMLIMIT_MIN || h.memLimit > kSealMaxMemLimit ||
      h.chunkLength < kSealMinChunkLength || h.chunkLength > kSealMaxChunkLength ||
      h.chunkCount == 0) {
    return SealHeaderStatus::Unsupported;
  }
  return SealHeaderStatus::Ok;
}

uint32_t sealChunkCount(int64_t innerEntriesLength, uint32_t chunkLength) {
  // 0 doubles as the failure for negative input, a zero chunkLength, or a count beyond 32 bits.
  if (innerEntriesLength < 0 || chunkLength == 0) return 0;
  const uint64_t plain = static_cast<uint64_t>(innerEntriesLength) + kSealInnerHeaderLength;
  const uint64_t chunks = (plain + chunkLength - 1) / chunkLength;
  return chunks > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(chunks);
}

uint32_t sealRunCount(uint32_t chunkCount, uint32_t runChunks) {
  if (runChunks == 0) return 0;
  // Ceiling division in 64 bits, so a chunkCount near 2^32 does not wrap; 10 chunks in runs of 4
  // make 3 runs.
  return static_cast<uint32_t>((uint64_t{chunkCount} + runChunks - 1) / runChunks);
}

int64_t sealedStreamLength(const SealHeader& h) {
  // Every term stays far below 2^63: 2^32 chunks of at most 2^32 + 17 bytes.
  const int64_t chunks =
      static_cast<int64_t>(h.chunkCount) * (static_cast<int64_t>(h.chunkLength) + kSealTagLength);
  switch (h.version) {
    case kSealVersionOneStream: return static_cast<int64_t>(kSealHeaderLengthV1) + chunks;
    case kSealVersionRuns:
      if (h.runChunks == 0) return -1;
      // Version 2 adds one stream header per run to the chunks.
      return static_cast<int64_t>(kSealHeaderLengthV2) +
             static_cast<int64_t>(sealRunCount(h.chunkCount, h.runChunks)) *
                 static_cast<int64_t>(kSealStreamHeaderLength) +
             chunks;
    // -1 for unknown versions and for version 2 with runChunks 0; no stream has that length.
    default: return -1;
  }
}

size_t sealAdditionalData(const uint8_t* sealHeader, size_t headerLength, const PackageIdBytes& id,
                          uint16_t pieceCount, uint8_t* out) {
  // Writes the seal header, the package id and the 16-bit piece count back to back, and returns
  // headerLength + kSealAdditionalTailLength.
  std::memcpy(out, sealHeader, headerLength);
  std::memcpy(out + headerLength, id.data(), id.size());
  putU16(out + headerLength + id.size(), pieceCount);
  return headerLength + kSealAdditionalTailLength;
}

uint32_t SealSegments::chunksOf(uint32_t segment) const {
  // The last segment may be short and any segment past the end has 0 chunks: 10 chunks in segments
  // of 4 give 4, 4, 2.
  const uint64_t first = uint64_t{segment} * segmentChunks;
  if (first >= chunkCount) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(segmentChunks, chunkCount - first));
}

size_t SealSegments::cipherBytes(uint32_t segment) const {
  // The segment's stream header length plus chunkBytes for each of its chunks.
  return streamHeaderLength + static_cast<size_t>(chunksOf(segment)) * chunkBytes();
}

size_t SealSegments::fullCipherBytes() const {
  return streamHeaderLength + static_cast<size_t>(segmentChunks) * chunkBytes();
}

unsigned char SealSegments::tagOf(uint32_t chunk) const {
  // The stream's last chunk is FINAL. With independent runs, the last chunk of each other run is
  // PUSH, and every other chunk is MESSAGE. E.g. 10 chunks in runs of 4: chunks 3 and 7 PUSH, 9
  // FINAL.
  if (chunk + 1 == chunkCount) return crypto_secretstream_xchacha20poly1305_TAG_FINAL;
  if (independent && (chunk + 1) % segmentChunks == 0) {
    return crypto_secretstream_xchacha20poly1305_TAG_PUSH;
  }
  return crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
}

SealSegments sealSegments(const SealHeader& header) {
  SealSegments s;
  s.chunkLength = header.chunkLength;
  s.chunkCount = header.chunkCount;
  if (header.version == kSealVersionRuns) {
    // At least 1, so the modulo in tagOf and the division in sealRunCount never see zero.
    s.segmentChunks = std::max<uint32_t>(1, header.runChunks);
    s.streamHeaderLength = kSealStreamHeaderLength;
    s.independent = true;
  } else {
    // Version 1 groups chunks into segments of about 1 MiB, clamped to 1..16 chunks: chunkLength
    // 65536 gives 16, and 262144 gives 4.
    s.segmentChunks = static_cast<uint32_t>(std::clamp<uint64_t>(
        (uint64_t{1} << 20) / std::max<uint32_t>(1, header.chunkLength), 1, 16));
  }
  s.segmentCount = sealRunCount(header.chunkCount, s.segmentChunks);
  return s;
}

int sealWorkerCount(int requested) {
  if (requested > 0) return requested;
  // The caller's thread keeps a core busy with the png work beside the
  // workers (on 2 cores two workers were measured no faster than one).
  const unsigned cores = std::thread::hardware_concurrency();
  // E.g. 8 cores give 7 workers. One core, or an unknown count of 0, gives 1, and the count is
  // capped at 16.
  return static_cast<int>(std::clamp<unsigned>(cores > 1 ? cores - 1 : 1, 1, 16));
}

bool sealCryptoReady() {
  // sodium_init is safe to call from any thread and again; the first
  // answer is kept.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

SealHeader freshSealHeader(const SealParams& params) {
  SealHeader header;
  header.version = params.version;
  header.runChunks = params.version == kSealVersionRuns ? params.runChunks : 0;
  header.opsLimit = params.opsLimit;
  header.memLimit = params.memLimit;
  header.chunkLength = params.chunkLength;
  // A new random salt for each header; chunkCount and the check are not set here.
  randombytes_buf(header.salt.data(), header.salt.size());
  return header;
}

SealKeys::~SealKeys() {
  // Every key buffer is zeroed when the keys are destroyed.
  sodium_memzero(streamKey.data(), streamKey.size());
  sodium_memzero(master.data(), master.size());
  sodium_memzero(check.data(), check.size());
}

void wipeBytes(void* data, size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

void wipePassword(std::u16string& password) {
  // Wipes the string's units in place; its length is unchanged.
  if (!password.empty()) sodium_memzero(password.data(), password.size() * sizeof(char16_t));
}

bool deriveSealKeys(const std::u16string& password, const SealHeader& header, SealKeys& out) {
  if (!sealCryptoReady()) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(password.size() * 2 + 1);
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes a false return rather than an exception.
    return false;
  }
  putUtf16le(bytes.data(), password);
  uint8_t master[crypto_kdf_KEYBYTES];
  // Argon2id over the password's UTF-16LE bytes with the header's salt and costs.
  const bool derived =
      crypto_pwhash(master, sizeof master, reinterpret_cast<const char*>(bytes.data()),
                    password.size() * 2, header.salt.data(), header.opsLimit,
                    static_cast<size_t>(header.memLimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
  // The encoded password is wiped whether or not hashing succeeded.
  sodium_memzero(bytes.data(), bytes.size());
  // Version 2 keeps the master so sealRunKey can derive a key per run later. Any other version
  // derives its one stream key now and keeps no master.
  if (derived && header.version == kSealVersionRuns) {
    crypto_kdf_derive_from_key(out.check.data(), out.check.size(), kRunsCheckId, kRunsKdfContext,
                               master);
    std::memcpy(out.master.data(), master, sizeof master);
  } else if (derived) {
    crypto_kdf_derive_from_key(out.streamKey.data(), out.streamKey.size(), kStreamKeyId,
                               kKdfContext, master);
    crypto_kdf_derive_from_key(out.check.data(), out.check.size(), kCheckId, kKdfContext, master);
  }
  // The local master is wiped on every path, failure included.
  sodium_memzero(master, sizeof master);
  return derived;
}

void sealRunKey(const SealKeys& keys, uint32_t run, uint8_t* out32) {
  // Needs keys.master, which only a version 2 derivation fills.
  crypto_kdf_derive_from_key(out32, crypto_secretstream_xchacha20poly1305_KEYBYTES,
                             kRunKeyBase + run, kRunsKdfContext, keys.master.data());
}

SealKeyTask::~SealKeyTask() {
  // Joins a running derivation before wiping, so the thread never uses a destroyed password.
  wait();
  wipePassword(password_);
}

void SealKeyTask::start(const std::u16string& password, const SealHeader& header) {
  // Restarting waits for any earlier derivation, then clears its password and result.
  wait();
  wipePassword(password_);
  derived_ = false;
  header_ = header;
  try {
    password_ = password;
  } catch (const std::bad_alloc&) {
    return;  // wait() says the keys were not derived
  }
  // The thread works on the task's own copies of the password and header, and wipes the copy when
  // done.
  auto derive = [this] {
    derived_ = deriveSealKeys(password_, header_, keys_);
    wipePassword(password_);
  };
  try {
    thread_ = std::thread(derive);
  } catch (const std::system_error&) {
    // If no thread can start, the derivation runs on the caller's thread, so wait still has a
    // result.
    derive();
  }
}

bool SealKeyTask::wait() {
  // Joining makes derived_ and the keys the thread wrote visible to the caller.
  if (thread_.joinable()) thread_.join();
  return derived_;
}

}  // namespace pixcrate
