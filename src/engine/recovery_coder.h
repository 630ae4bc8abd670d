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

#include "engine/png_write.h"
#include "engine/recovery_format.h"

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

}  // namespace pixcrate
