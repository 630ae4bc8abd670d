// Packages that carry their entries inside one entry of the original
// format: an extension above this room (sealing) hands the writer a stream
// to lay as that one carrying entry's contents, and on reading takes that
// entry's contents back and restores the entries inside to the real output.
// The package is otherwise an ordinary one, so a reader of the original
// format alone restores the carrying entry as a file. The header stores a
// marker of the extension's in place of a password, by which a reader
// recognises the package.
//
// The writer and the extractor know only these two interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/restore_output.h"

namespace pixcrate {

struct EntryInfo;
struct ShortRead;

enum class CarriedReadStatus { Ok, InputOpenFailed, Failed };

// The writing side (PackageWriter::setCarrier).
class EntryCarrier {
 public:
  virtual ~EntryCarrier() = default;

  // Takes the table's entries (records built, unfilled slots dropped); may
  // throw std::bad_alloc, leaving the entries where they were.
  virtual void takeEntries(std::vector<EntryInfo>& entries) = 0;
  // Gives the entries taken back (the carrier is turned off again).
  virtual std::vector<EntryInfo> giveBackEntries() = 0;
  // The entries taken.
  virtual const std::vector<EntryInfo>& entries() const = 0;
  // Stream bytes of the entries taken, as an ordinary package would lay
  // them.
  virtual int64_t innerLength() const = 0;

  // The carrying entry: its stored name, attributes, and the length of its
  // contents for entries of `innerLength` stream bytes.
  virtual std::u16string carryingName() const = 0;
  virtual uint32_t carryingAttributes() const = 0;
  virtual int64_t carryingSize(int64_t innerLength) const = 0;
  // False when the entries taken cannot be carried with the settings given.
  virtual bool canCarry() const = 0;
  // What the header stores in place of a password.
  virtual std::u16string storedPassword() const = 0;

  // Starts the stream once the package's id and piece count are known;
  // writes its first kFirstBytesLength bytes (those the carrying record
  // holds) to `firstBytes`. False when it cannot start.
  virtual bool start(const PackageIdBytes& id, uint16_t pieceCount, uint8_t* firstBytes) = 0;
  // The next `size` bytes of the stream after the first ones. Files that
  // deliver fewer bytes than planned are noted in `shortReads`.
  virtual CarriedReadStatus read(uint8_t* out, size_t size, std::vector<ShortRead>& shortReads) = 0;
  // After InputOpenFailed: the file and the system's error.
  virtual const std::u16string& failurePath() const = 0;
  virtual int failureError() const = 0;
  // True when the stream's bytes do not compress (ciphertext): the png
  // writer stores them without trying.
  virtual bool incompressible() const = 0;
  // True when making the stream keeps a core busy of its own, so that the
  // png's deflate takes one thread fewer when it would take every core.
  virtual bool busiesACore() const = 0;
  // Stops the stream; the entries stay.
  virtual void stop() = 0;
  // The writer is released: forget the entries and anything kept for them.
  virtual void release() = 0;
};

// The reading side (Extractor::setCarriedReader).
class CarriedEntriesReader {
 public:
  virtual ~CarriedEntriesReader() = default;

  // True when a package whose header stores `storedPassword` is one of
  // this reader's.
  virtual bool carries(const std::u16string& storedPassword) const = 0;
  // Starts such a package: the carrying entry's contents go to the output
  // returned, which restores the entries inside into `inner`; `password`
  // opens it, and the id and piece count are the package's.
  virtual RestoreOutput& open(RestoreOutput& inner, const std::u16string& password,
                              const PackageIdBytes& id, uint16_t pieceCount) = 0;
  // The package read through open()'s output ended (after its last entry
  // was abandoned or finished).
  virtual void packageEnded() = 0;
  // The extractor was reset: what packageEnded() kept is forgotten.
  virtual void reset() = 0;
};

}  // namespace pixcrate
