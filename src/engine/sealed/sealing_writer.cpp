/*
 * Adapts SealedStreamSource to the package writer's carried-entry interface. setSeal starts the
 * key derivation as soon as a password is known, takeEntries hands the writer's table to a new
 * source, start() begins sealing and returns the header's first bytes for the carrying record, and
 * read() relays the sealed stream with its status mapped to the writer's. release() drops the
 * source and the seal, wiping the password.
 */
#include "engine/sealed/sealing_writer.h"

#include <algorithm>
#include <new>

#include "engine/sealed/sealed_writer.h"

namespace pixcrate {

PackageSealer::PackageSealer() = default;
PackageSealer::~PackageSealer() { release(); }

void PackageSealer::setSeal(const std::optional<std::u16string>& password,
                            const SealParams& params) {
  // The same seal again (the jobs set it before the walk and again when
  // they plan) keeps the derivation that is under way.
  if (password && password_ && *password == *password_ && keys_ &&
      params.opsLimit == params_.opsLimit && params.memLimit == params_.memLimit &&
      params.version == params_.version) {
    // Only the chunk geometry can differ here, and it is used later, so the new params are kept.
    params_ = params;
    return;
  }
  // Any other change drops the running derivation and wipes the old password before replacing it.
  keys_.reset();
  if (password_) wipePassword(*password_);
  password_ = password;
  params_ = params;
  // Without a password, or without the crypto library, no key task exists, so start() returns
  // false.
  if (!password || !sealCryptoReady()) return;
  // One derivation, with one fresh salt, serves every beginPackage of this
  // seal: each starts a stream of its own (a fresh stream header).
  const SealHeader header = freshSealHeader(params);
  try {
    keys_ = std::make_unique<SealKeyTask>();
  } catch (const std::bad_alloc&) {
    return;  // start() fails: no keys
  }
  keys_->start(*password, header);
}

void PackageSealer::takeEntries(std::vector<EntryInfo>& entries) {
  // A new source replaces any earlier one, whose destructor stops its workers.
  auto source = std::make_unique<SealedStreamSource>();
  source->setEntries(std::move(entries));
  source_ = std::move(source);
}

std::vector<EntryInfo> PackageSealer::giveBackEntries() {
  if (!source_) return {};
  std::vector<EntryInfo> entries = source_->releaseEntries();
  source_.reset();
  return entries;
}

const std::vector<EntryInfo>& PackageSealer::entries() const {
  // A shared empty table stands in when no source is held, so the returned reference always has
  // something to point to.
  static const std::vector<EntryInfo> none;
  return source_ ? source_->entries() : none;
}

int64_t PackageSealer::innerLength() const {
  return source_ ? source_->innerEntriesLength() : 0;
}

std::u16string PackageSealer::carryingName() const { return kSealedEntryName; }

uint32_t PackageSealer::carryingAttributes() const { return kSealedEntryAttributes; }

int64_t PackageSealer::carryingSize(int64_t innerLength) const {
  SealHeader header;
  header.version = params_.version;
  header.chunkLength = params_.chunkLength;
  // The chunk count comes from the given inner length, so the carrying entry can be sized before
  // anything is sealed.
  header.chunkCount = sealChunkCount(innerLength, params_.chunkLength);
  header.runChunks = params_.runChunks;
  return sealedStreamLength(header);
}

bool PackageSealer::canCarry() const {
  // The same geometry checks that SealedStreamSource::start makes on the chunk count, the header
  // length and the run length.
  return source_ && sealChunkCount(source_->innerEntriesLength(), params_.chunkLength) != 0 &&
         sealHeaderLength(params_.version) != 0 &&
         !(params_.version == kSealVersionRuns && params_.runChunks == 0);
}

std::u16string PackageSealer::storedPassword() const { return sealedPasswordMarker(); }

bool PackageSealer::start(const PackageIdBytes& id, uint16_t pieceCount, uint8_t* firstBytes) {
  if (!keys_ || !source_ || !source_->start(*keys_, params_, id, pieceCount)) return false;
  // The record carries the header's first kFirstBytesLength bytes; the source's read() starts
  // after them.
  std::copy(source_->header(), source_->header() + kFirstBytesLength, firstBytes);
  return true;
}

CarriedReadStatus PackageSealer::read(uint8_t* out, size_t size,
                                      std::vector<ShortRead>& shortReads) {
  // Needs the source that start() used; a crypto failure becomes the generic Failed.
  switch (source_->read(out, size, shortReads)) {
    case SealReadStatus::Ok: return CarriedReadStatus::Ok;
    case SealReadStatus::InputOpenFailed: return CarriedReadStatus::InputOpenFailed;
    case SealReadStatus::CryptoFailed: break;
  }
  return CarriedReadStatus::Failed;
}

const std::u16string& PackageSealer::failurePath() const {
  static const std::u16string none;
  return source_ ? source_->failurePath() : none;
}

int PackageSealer::failureError() const { return source_ ? source_->failureError() : 0; }

void PackageSealer::stop() {
  if (source_) source_->stop();
}

void PackageSealer::release() {
  source_.reset();
  // Clearing the seal wipes the stored password and drops the key task.
  setSeal(std::nullopt, SealParams{});
}

void SealingWriter::setSeal(const std::optional<std::u16string>& password,
                            const SealParams& params) {
  sealer_.setSeal(password, params);
  // The writer carries its entries through the sealer only while a password is set; otherwise it
  // writes an ordinary package.
  setCarrier(sealer_.sealing() ? &sealer_ : nullptr);
}

}  // namespace pixcrate
