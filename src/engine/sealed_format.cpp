/*
 * Builds and checks the seal header that precedes a sealed stream, sizes that stream, and derives
 * its keys from a password. A writer takes a salt and costs from freshSealHeader, then calls
 * deriveSealKeys directly or through SealKeyTask on a second thread. It fills in the chunk count,
 * check and stream header, then writes the bytes from encodeSealHeader. A reader runs
 * parseSealHeader, which rejects costs beyond the bounds before any derivation. The encoded
 * password, the master key, SealKeys and the task's password copy are zeroed with libsodium's
 * calls.
 */
#include "engine/sealed_format.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <system_error>
#include <vector>

namespace pixcrate {

// These asserts tie the fixed header offsets to libsodium's lengths, so a mismatch stops the build
// instead of shifting the layout.
static_assert(kSealTagLength == crypto_secretstream_xchacha20poly1305_ABYTES);
static_assert(kSealStreamHeaderLength == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(kSealSaltLength == crypto_pwhash_SALTBYTES);
// streamKey is a fixed 32-byte array handed to secretstream, and the master key buffer feeds
// crypto_kdf, so both library sizes must be 32.
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == 32);
static_assert(crypto_kdf_KEYBYTES == 32);

namespace {
// The subkeys of the password's key: one for the stream, one to tell a
// wrong password from a damaged stream.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "pxcseal1";
// Changing either id or the context changes the keys every existing package was sealed with, so
// its check stops matching.
constexpr uint64_t kStreamKeyId = 1;
constexpr uint64_t kCheckId = 2;
}  // namespace

const std::u16string& sealedPasswordMarker() {
  static const std::u16string marker{u'\xDFFF', u'\0', u'\x1B', u'S', u'E', u'A', u'L', u'\xDFFE'};
  return marker;
}

bool isSealedPasswordMarker(const std::u16string& password) {
  return password == sealedPasswordMarker();
}

// The library's minimum costs and the reader's smallest accepted chunk, so parseSealHeader still
// accepts a header built from these.
SealParams fastestSealParams() {
  SealParams params;
  params.opsLimit = crypto_pwhash_argon2id_OPSLIMIT_MIN;
  params.memLimit = crypto_pwhash_argon2id_MEMLIMIT_MIN;
  params.chunkLength = kSealMinChunkLength;
  return params;
}

// Writes kSealHeaderLength bytes at fixed offsets, so `out` needs room for all of them; integers
// use the same put helpers whose get counterparts parseSealHeader reads with.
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
  std::memcpy(out + kSealStreamHeaderOffset, h.streamHeader.data(), h.streamHeader.size());
}

// A magic mismatch leaves `h` untouched; otherwise every field is filled before checking, so `h`
// holds the stored values even when the answer is Unsupported.
SealHeaderStatus parseSealHeader(const uint8_t* in, SealHeader& h) {
  if (std::memcmp(in, kSealMagic, sizeof kSealMagic) != 0) return SealHeaderStatus::NotSealed;
  h.version = getU16(in + kSealVersionOffset);
  h.kdf = getU16(in + kSealKdfOffset);
  h.cipher = getU16(in + kSealCipherOffset);
  h.opsLimit = getU32(in + kSealOpsLimitOffset);
  h.memLimit = getU64(in + kSealMemLimitOffset);
  h.chunkLength = getU32(in + kSealChunkLengthOffset);
  h.chunkCount = getU32(in + kSealChunkCountOffset);
  std::memcpy(h.salt.data(), in + kSealSaltOffset, h.salt.size());
  std::memcpy(h.check.data(), in + kSealCheckOffset, h.check.size());
  std::memcpy(h.streamHeader.data(), in + kSealStreamHeaderOffset, h.streamHeader.size());
  if (h.version != kSealVersion || h.kdf != kSealKdfArgon2id13 ||
      h.cipher != kSealCipherSecretstream) {
    return SealHeaderStatus::Unsupported;
  }
  // Costs past the bounds and a zero chunk count are refused here, before deriveSealKeys could be
  // asked for them.
  if (h.opsLimit < crypto_pwhash_argon2id_OPSLIMIT_MIN || h.opsLimit > kSealMaxOpsLimit ||
      h.memLimit < crypto_pwhash_argon2id_MEMLIMIT_MIN || h.memLimit > kSealMaxMemLimit ||
      h.chunkLength < kSealMinChunkLength || h.chunkLength > kSealMaxChunkLength ||
      h.chunkCount == 0) {
    return SealHeaderStatus::Unsupported;
  }
  return SealHeaderStatus::Ok;
}

// The plaintext is the 8-byte inner header plus the entries, rounded up to whole chunks: 100000
// bytes at 65536 per chunk gives 100008, and (100008 + 65535) / 65536 = 2. A negative length, a
// zero chunk length or more than 0xFFFFFFFF chunks gives 0, a count parseSealHeader rejects.
uint32_t sealChunkCount(int64_t innerEntriesLength, uint32_t chunkLength) {
  if (innerEntriesLength < 0 || chunkLength == 0) return 0;
  const uint64_t plain = static_cast<uint64_t>(innerEntriesLength) + kSealInnerHeaderLength;
  const uint64_t chunks = (plain + chunkLength - 1) / chunkLength;
  return chunks > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(chunks);
}

// The header plus each chunk's ciphertext and 17-byte tag: 2 chunks of 65536 give 104 + 2 * 65553
// = 131210 bytes.
int64_t sealedStreamLength(uint32_t chunkCount, uint32_t chunkLength) {
  return static_cast<int64_t>(kSealHeaderLength) +
         static_cast<int64_t>(chunkCount) * (static_cast<int64_t>(chunkLength) + kSealTagLength);
}

// Binds every chunk to the exact header bytes, the package id and the piece count; a change to any
// of them makes each chunk fail authentication.
void sealAdditionalData(const uint8_t* sealHeader, const PackageIdBytes& id, uint16_t pieceCount,
                        uint8_t* out) {
  std::memcpy(out, sealHeader, kSealHeaderLength);
  std::memcpy(out + kSealHeaderLength, id.data(), id.size());
  putU16(out + kSealHeaderLength + id.size(), pieceCount);
}

bool sealCryptoReady() {
  // sodium_init is safe to call from any thread and again; the first
  // answer is kept.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The salt comes from randombytes_buf, so sealCryptoReady must have succeeded first; version, kdf
// and cipher keep SealHeader's defaults.
SealHeader freshSealHeader(const SealParams& params) {
  SealHeader header;
  header.opsLimit = params.opsLimit;
  header.memLimit = params.memLimit;
  header.chunkLength = params.chunkLength;
  randombytes_buf(header.salt.data(), header.salt.size());
  return header;
}

SealKeys::~SealKeys() {
  sodium_memzero(streamKey.data(), streamKey.size());
  sodium_memzero(check.data(), check.size());
}

void wipeBytes(void* data, size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

void wipePassword(std::u16string& password) {
  if (!password.empty()) sodium_memzero(password.data(), password.size() * sizeof(char16_t));
}

// Argon2id turns the UTF-16LE password bytes into a master key with the header's salt and costs.
// crypto_kdf then splits that key into the stream key (id 1) and the check (id 2). The encoded
// bytes and the master key are zeroed on both outcomes; `out` is written only when the hash
// succeeds.
bool deriveSealKeys(const std::u16string& password, const SealHeader& header, SealKeys& out) {
  if (!sealCryptoReady()) return false;
  std::vector<uint8_t> bytes;
  try {
    // One byte more than the size() * 2 bytes that are hashed, so the buffer is never empty, even
    // for an empty password.
    bytes.resize(password.size() * 2 + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  putUtf16le(bytes.data(), password);
  uint8_t master[crypto_kdf_KEYBYTES];
  const bool derived =
      crypto_pwhash(master, sizeof master, reinterpret_cast<const char*>(bytes.data()),
                    password.size() * 2, header.salt.data(), header.opsLimit,
                    static_cast<size_t>(header.memLimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
  sodium_memzero(bytes.data(), bytes.size());
  if (derived) {
    crypto_kdf_derive_from_key(out.streamKey.data(), out.streamKey.size(), kStreamKeyId,
                               kKdfContext, master);
    crypto_kdf_derive_from_key(out.check.data(), out.check.size(), kCheckId, kKdfContext, master);
  }
  sodium_memzero(master, sizeof master);
  return derived;
}

// Joins first, so the derivation has finished with password_ and keys_ before they are wiped.
SealKeyTask::~SealKeyTask() {
  wait();
  wipePassword(password_);
}

// Any earlier derivation is joined before its members are reused. If the password copy fails,
// derived_ stays false and nothing runs. If no thread starts, the same lambda runs here, so wait()
// returns at once.
void SealKeyTask::start(const std::u16string& password, const SealHeader& header) {
  wait();
  wipePassword(password_);
  derived_ = false;
  header_ = header;
  try {
    password_ = password;
  } catch (const std::bad_alloc&) {
    return;  // wait() says the keys were not derived
  }
  // The copy is wiped as soon as Argon2id has read it, not only in the destructor.
  auto derive = [this] {
    derived_ = deriveSealKeys(password_, header_, keys_);
    wipePassword(password_);
  };
  try {
    thread_ = std::thread(derive);
  } catch (const std::system_error&) {
    derive();
  }
}

// After join() the thread's writes to derived_ and keys_ are visible here; with no thread running
// it returns the stored flag.
bool SealKeyTask::wait() {
  if (thread_.joinable()) thread_.join();
  return derived_;
}

}  // namespace pixcrate
