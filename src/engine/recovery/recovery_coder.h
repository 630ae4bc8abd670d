// One coding pass over a group of pngs, a stripe of bytes at a time.
//
// The pass reads its input pngs (pieces and recovery pngs) side by side,
// a stripe of their coded bytes at a time, hashes each, and writes its
// outputs (recovery pngs when packing, rebuilt pieces when restoring) from
// the Reed-Solomon code over GF(2^8) that ISA-L computes. Memory is a
// reader and a stripe per input and a writer per output, whatever the pngs'
// size. Every byte read is untrusted: a png that fails or is not of the
// expected kind is marked failed, never read past its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "engine/png/png_write.h"
#include "engine/recovery/recovery_format.h"

namespace pixcrate {

// Stream bytes of every input and output taken in one step.
constexpr size_t kRecoveryStripeBytes = size_t{64} << 10;

struct CodeInput {
  std::u16string path;
  // The kind it must have; anything else is a failure.
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  bool alpha = false;
  bool recovery = false;  // a recovery png: coded bytes after its fixed header
  int dataCount = 0;      // recovery only: piece hashes after the parity
  uint64_t length = 0;    // coded bytes it holds; zeros after them up to the symbol length
  int row = -1;           // its row of the code (0..k-1 piece, k+i recovery); -1: hashed only

  // What the pass found.
  bool failed = false;          // unreadable, of another kind, or (recovery) its hash is wrong
  uint64_t hash = 0;            // of its coded bytes (pieces)
  std::vector<uint64_t> pieceHashes;  // recovery only, when not failed
};

struct CodeOutput {
  std::u16string path;  // created new; never replaces a file
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  bool alpha = false;
  int row = 0;                  // the row of the code it holds
  uint64_t length = 0;          // coded bytes it keeps (a piece's capacity, or the symbol length)
  bool recovery = false;        // header first, then the piece hashes and the tail hash
  uint8_t header[kRecoveryFixedLength] = {};

  uint64_t hash = 0;  // of the kept bytes
};

enum class CodeResult {
  Done,
  InputFailed,   // an input the code needs failed (its `failed` says which)
  OutputFailed,  // an output could not be created or written
  Singular,      // the inputs' rows do not determine the outputs
  OutOfMemory,
  Cancelled,
};

// The header of the recovery png at `path`: true when the png is one, of
// the kind and height its header calls for.
bool readRecoveryPngHeader(const std::u16string& path, RecoveryHeader& out);

// Reads every input across `symbolLength` bytes and writes every output.
// Inputs with a row >= 0 are the code's sources: exactly k of them, or none
// when there are no outputs. Outputs of a recovery kind are given the
// hashes of the inputs of rows 0..k-1 (the pieces) after their parity.
// Outputs are removed again unless the result is Done.
CodeResult runCodePass(int dataCount, int parityCount, uint64_t symbolLength,
                       std::vector<CodeInput>& inputs, std::vector<CodeOutput>& outputs,
                       const PngEncoding& encoding, const std::atomic<bool>* cancel);

// Parity a pack keeps in memory at most; beyond it the parity goes to a
// scratch file. With the pack's own buffers this keeps a pack with
// recovery pngs well under 64 MiB.
constexpr size_t kParityMemoryBudget = size_t{32} << 20;

// The parity and piece hashes of a package's recovery pngs, built from the
// pieces' bytes as the package writer lays them (ISA-L's
// ec_encode_data_update adds one piece at a time), so that the finished
// pngs are never read back. The parity of every group is held in memory
// when it fits the budget, else in a scratch file that is gone once this is
// released, however the process ends (platform::File::createScratch).
// Anything out of the way (a piece out of order, no memory, no scratch
// file, a failed read or write) makes it incomplete, never wrong: the
// caller then writes the recovery pngs the other way.
class ParityAccumulator final : public PieceRowObserver {
 public:
  enum class Storage { None, Memory, ScratchFile };

  // `header`: the package's fields (the group fields are unused); `groups`
  // from planRecoveryGroups. The scratch file, when needed, is made at
  // `scratchPath` on the first piece's bytes (the folder exists by then).
  bool begin(const RecoveryHeader& header, const std::vector<RecoveryGroup>& groups,
             size_t memoryBudget, const std::u16string& scratchPath);
  void pieceRows(int pieceIndex, uint64_t offset, const uint8_t* bytes, size_t length) override;
  // Every byte of every piece arrived in order and nothing failed.
  bool complete() const;
  // Begun for a package of these fields (the group fields aside).
  bool matches(const RecoveryHeader& header) const;
  Storage storage() const { return storage_; }
  // Writes group `g`'s recovery pngs, outputs as runCodePass takes them
  // (rows k..k+m-1, recovery kind, header set); the same bytes as
  // runCodePass writes from the finished pieces. Outputs are removed again
  // unless the result is Done.
  CodeResult writeGroup(int g, std::vector<CodeOutput>& outputs, const PngEncoding& encoding,
                        const std::atomic<bool>* cancel);
  // Frees the parity and closes (so removes) the scratch file.
  void release();

 private:
  bool fail();
  bool updateFile(size_t g, int index, uint64_t offset, const uint8_t* bytes, size_t length);
  bool readScratch(uint64_t at, uint8_t* out, size_t n);
  uint64_t groupOffset(size_t g) const { return groupOffsets_[g]; }

  RecoveryHeader header_;
  std::vector<RecoveryGroup> groups_;
  uint64_t symbol_ = 0;
  std::vector<uint64_t> groupOffsets_;  // where each group's parity starts
  std::vector<uint64_t> pieceDone_;     // bytes of each piece seen
  std::vector<uint64_t> pieceLength_;
  std::vector<uint64_t> pieceHashes_;
  std::vector<uint8_t> parity_;         // Memory
  platform::File scratch_;              // ScratchFile
  std::u16string scratchPath_;
  uint64_t scratchEnd_ = 0;             // the end of what was written to it
  std::vector<uint8_t> stripe_;         // ScratchFile: one stripe of every parity row
  size_t tablesGroup_ = SIZE_MAX;       // the group `tables_` were made for
  std::vector<uint8_t> tables_;
  Storage storage_ = Storage::None;
  bool failed_ = true;
};

}  // namespace pixcrate
