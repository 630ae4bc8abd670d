/*
 * Turns pngs into flat byte streams and computes Reed-Solomon parity over them with ISA-L.
 * StreamReader yields a png's row bytes followed by zeros, and StreamWriter writes a stream back
 * as whole rows padded with zeros. runCodePass opens every input and output, then walks the symbol
 * length a stripe at a time: it reads and hashes each input, codes the outputs from the k sources
 * and writes them, and finally checks the tails of recovery inputs and writes the tails of
 * recovery outputs. ParityAccumulator instead builds each group's parity piece by piece, in memory
 * or in a scratch file, as the package writer lays the pieces, and writeGroup later streams one
 * group's parity rows into new pngs.
 */
#include "engine/recovery/recovery_coder.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/png/png_read.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// Up to this many inputs each get a read-ahead thread (about 1 MiB each):
// a typical group then decodes on every core; a large one stays bounded.
constexpr size_t kMaxReadAheadInputs = 16;
// Rows an output hands the png writer at once.
constexpr size_t kWriteBatchBytes = size_t{256} << 10;

// A png's stream bytes in order: its capacity, then zeros.
class StreamReader {
 public:
  // Any mismatch between the png and what `input` expects (signature, header, size, bit depth,
  // alpha, row length) returns false, and the caller then marks the input failed.
  bool open(const CodeInput& input, bool readAhead) {
    file_ = platform::File::openRead(input.path);
    if (!file_) return false;
    uint64_t size = 0;
    uint8_t signature[8];
    if (!file_.size(size) || size < 8 || file_.read(signature, 8) != 8 ||
        !pngIsSignature(signature)) {
      return false;
    }
    // The 8 here matches the signature bytes already read from the file.
    reader_.reset(pngCreateReader(&file_, 8));
    if (!reader_) return false;
    // Any form a piece may take (engine/png/png_read.h), as long as its rows
    // are of the kind the recovery png records; an RGB png's tRNS stands
    // for alpha when that kind has alpha.
    PngImageHeader ihdr;
    if (!pngReadHeader(reader_.get(), ihdr,
                       input.alpha ? PngRgbTransparency::AsAlpha : PngRgbTransparency::Ignore)) {
      return false;
    }
    if (ihdr.width != input.width || ihdr.height != input.height ||
        ihdr.rowBitDepth != input.bitDepth || ihdr.rowAlpha != input.alpha || ihdr.tooLarge) {
      return false;
    }
    // The png's own row length must equal the recovery capacity of one row of this kind, so a row
    // with a different layout is rejected instead of misread.
    rowBytes_ = static_cast<size_t>(recoveryPieceCapacity(input.width, 1, input.bitDepth, input.alpha));
    if (ihdr.rowBytes != rowBytes_) return false;
    rowsLeft_ = input.height;
    try {
      row_.resize(rowBytes_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Marks the still-empty row buffer as used up, so the first read fetches row 0 before it
    // copies anything.
    rowPos_ = rowBytes_;
    if (readAhead) {
      // Every piece of a group is read at once, each on a thread of its
      // own, which keeps the cores busy already; segments on top would add
      // their workers and buffers once per piece.
      pngSetInflateSegments(reader_.get(), PngInflateSegments{});
      pngStartReadAhead(reader_.get());
    }
    return true;
  }

  // `n` bytes; zeros once the rows are used up. False when the png fails.
  bool read(uint8_t* out, size_t n) {
    // Copies across row boundaries. With rowBytes_ 3000, rowPos_ 2500 and n 1000, it takes 500
    // bytes, reads the next row, then takes 500 more. Once rowsLeft_ reaches 0 the rest of `out`
    // is zeroed, which pads a short png out to the symbol length.
    while (n > 0) {
      if (rowPos_ == rowBytes_) {
        if (rowsLeft_ == 0) {
          std::memset(out, 0, n);
          return true;
        }
        if (!pngReadRows(reader_.get(), row_.data(), 1, rowBytes_)) return false;
        --rowsLeft_;
        rowPos_ = 0;
      }
      const size_t take = std::min(n, rowBytes_ - rowPos_);
      std::memcpy(out, row_.data() + rowPos_, take);
      rowPos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

  // The rows not yet taken (with `zeros`, they must hold only zero bytes),
  // then the chunks to IEND, every CRC checked.
  bool finish(bool zeros) {
    // Bytes of the current row from rowPos_ on were never handed out, so with `zeros` they are
    // checked first, before any of the remaining rows.
    if (zeros) {
      for (size_t k = rowPos_; k < rowBytes_; ++k) {
        if (row_[k] != 0) return false;
      }
    }
    while (rowsLeft_ > 0) {
      if (!pngReadRows(reader_.get(), row_.data(), 1, rowBytes_)) return false;
      --rowsLeft_;
      if (zeros && std::any_of(row_.begin(), row_.end(), [](uint8_t b) { return b != 0; })) {
        return false;
      }
    }
    return pngReadEnd(reader_.get());
  }

  void close() {
    reader_.reset();
    file_.close();
  }

 private:
  platform::File file_;
  PngReaderPtr reader_;
  std::vector<uint8_t> row_;
  size_t rowBytes_ = 0;
  size_t rowPos_ = 0;
  uint32_t rowsLeft_ = 0;
};

// A png written from a stream of bytes, zeros after them.
class StreamWriter {
 public:
  // createNew makes open fail when a file already exists at the path. created_ is set only once
  // the file exists, so discard removes only a file this writer made.
  bool open(const CodeOutput& output, const PngEncoding& encoding) {
    path_ = output.path;
    file_ = platform::File::createNew(path_);
    if (!file_) return false;
    created_ = true;
    sink_ = PngWriteSink{&file_, false};
    writer_.reset(pngCreateWriter(&sink_, encoding));
    if (!writer_) return false;
    if (!pngWriteHeader(writer_.get(), output.width, output.height, output.bitDepth,
                        output.alpha)) {
      return false;
    }
    rowBytes_ =
        static_cast<size_t>(recoveryPieceCapacity(output.width, 1, output.bitDepth, output.alpha));
    // total_ is the png's whole capacity. write clamps to it and finish pads up to it.
    total_ = static_cast<uint64_t>(rowBytes_) * output.height;
    try {
      // The batch holds whole rows only: as many as fit in 256 KiB, and at least one. With
      // rowBytes_ 3000 that is 87 rows, or 261000 bytes.
      batch_.resize(std::max<size_t>(1, kWriteBatchBytes / rowBytes_) * rowBytes_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Bytes past the png's capacity are dropped: only zeros belong there.
  bool write(const uint8_t* bytes, size_t n) {
    // written_ never exceeds total_, so this difference cannot wrap. Extra bytes are counted as
    // dropped.
    n = static_cast<size_t>(std::min<uint64_t>(n, total_ - written_));
    while (n > 0) {
      const size_t take = std::min(n, batch_.size() - filled_);
      std::memcpy(batch_.data() + filled_, bytes, take);
      filled_ += take;
      written_ += take;
      bytes += take;
      n -= take;
      if (filled_ == batch_.size() && !flush()) return false;
    }
    return true;
  }

  bool finish() {
    // Pads with zeros up to total_. total_ is a multiple of rowBytes_, so by the final flush
    // filled_ holds whole rows and nothing is left in the batch.
    while (written_ < total_) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(batch_.size() - filled_, total_ - written_));
      std::memset(batch_.data() + filled_, 0, take);
      filled_ += take;
      written_ += take;
      if (filled_ == batch_.size() && !flush()) return false;
    }
    // The sink's writeFailed flag is checked together with the call's result.
    if (!flush() || !pngWriteEnd(writer_.get()) || sink_.writeFailed) return false;
    writer_.reset();
    file_.close();
    return true;
  }

  // Closes and removes what was written.
  void discard() {
    writer_.reset();
    file_.close();
    if (created_) platform::removeFile(path_);
    created_ = false;
  }

 private:
  // Hands over whole rows only. A trailing partial row is moved to the front of the batch, where
  // later writes complete it.
  bool flush() {
    const size_t rows = filled_ / rowBytes_;
    if (rows == 0) return true;
    if (!pngWriteRows(writer_.get(), batch_.data(), rows, rowBytes_) || sink_.writeFailed) {
      return false;
    }
    const size_t used = rows * rowBytes_;
    std::memmove(batch_.data(), batch_.data() + used, filled_ - used);
    filled_ -= used;
    return true;
  }

  std::u16string path_;
  platform::File file_;
  bool created_ = false;
  PngWriteSink sink_;
  PngWriterPtr writer_;
  std::vector<uint8_t> batch_;
  size_t filled_ = 0;
  size_t rowBytes_ = 0;
  uint64_t total_ = 0;
  uint64_t written_ = 0;
};

// Row `r` of the code's matrix: the identity for the pieces, then the
// Cauchy rows 1 / (r XOR j) that gf_gen_cauchy1_matrix builds.
std::vector<uint8_t> codeMatrix(int k, int m) {
  // The matrix has (k + m) rows of k bytes each, row-major, so row r's coefficients start at r *
  // k.
  std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k);
  gf_gen_cauchy1_matrix(matrix.data(), k + m, k);
  return matrix;
}

// Coefficients of every output over the sources, output by output.
bool outputCoefficients(int k, int m, const std::vector<int>& sourceRows,
                        const std::vector<CodeOutput>& outputs, std::vector<uint8_t>& out) {
  // The chosen source rows form a k×k matrix whose inverse maps the sources back to the pieces.
  // Each output's matrix row times that inverse therefore gives that output directly from the
  // sources that are present.
  const std::vector<uint8_t> matrix = codeMatrix(k, m);
  std::vector<uint8_t> chosen(static_cast<size_t>(k) * k);
  std::vector<uint8_t> inverse(static_cast<size_t>(k) * k);
  for (int i = 0; i < k; ++i) {
    // Row i of `chosen` is source i's row of the code. Column s of the result thus lines up with
    // the s-th source buffer that ec_encode_data receives.
    std::memcpy(&chosen[static_cast<size_t>(i) * k], &matrix[static_cast<size_t>(sourceRows[i]) * k],
                static_cast<size_t>(k));
  }
  // A nonzero result means these rows do not determine the pieces; the caller reports this as
  // Singular.
  if (gf_invert_matrix(chosen.data(), inverse.data(), k) != 0) return false;
  // Output row r = matrix[r] · inverse, over the sources.
  out.assign(outputs.size() * static_cast<size_t>(k), 0);
  for (size_t o = 0; o < outputs.size(); ++o) {
    const uint8_t* row = &matrix[static_cast<size_t>(outputs[o].row) * k];
    for (int s = 0; s < k; ++s) {
      uint8_t value = 0;
      for (int j = 0; j < k; ++j) {
        // This is a GF(2^8) dot product: addition is XOR and multiplication is gf_mul.
        value ^= gf_mul(row[j], inverse[static_cast<size_t>(j) * k + s]);
      }
      out[o * k + s] = value;
    }
  }
  return true;
}

// A recovery png's tail: the piece hashes of its group in order, then the
// hash of its parity bytes continued over those piece hashes.
std::vector<uint8_t> recoveryTail(uint64_t parityHash, const std::vector<uint64_t>& pieceHashes) {
  // With 4 piece hashes the tail is 40 bytes, and its last 8 bytes hold the hash chained from
  // parityHash over the first 32.
  std::vector<uint8_t> tail(8u * pieceHashes.size() + 8u);
  for (size_t j = 0; j < pieceHashes.size(); ++j) putU64(&tail[8u * j], pieceHashes[j]);
  putU64(&tail[tail.size() - 8], recoveryHash(parityHash, tail.data(), tail.size() - 8));
  return tail;
}

}  // namespace

// Reads only as many rows as the fixed header needs. The parsed header must then agree with the
// png's own width, depth, alpha and height.
bool readRecoveryPngHeader(const std::u16string& path, RecoveryHeader& out) {
  // The png's own kind first, from its header alone.
  platform::File file = platform::File::openRead(path);
  if (!file) return false;
  uint64_t size = 0;
  uint8_t signature[8];
  if (!file.size(size) || size < 8 || file.read(signature, 8) != 8 || !pngIsSignature(signature)) {
    return false;
  }
  const PngReaderPtr reader(pngCreateReader(&file, 8));
  if (!reader) return false;
  // In any form a piece may take (engine/png/png_read.h).
  PngImageHeader ihdr;
  if (!pngReadHeader(reader.get(), ihdr)) return false;
  if (ihdr.tooLarge || ihdr.width == 0 || ihdr.width > kMaxReadDimension ||
      ihdr.height > kMaxReadDimension) {
    return false;
  }
  const bool alpha = ihdr.rowAlpha;
  const size_t rowBytes =
      static_cast<size_t>(recoveryPieceCapacity(ihdr.width, 1, ihdr.rowBitDepth, alpha));
  if (ihdr.rowBytes != rowBytes) return false;
  // This is ceiling division capped at the png's height. With 64-byte rows, a 200-byte header
  // would need 4 rows. A png with fewer rows than that leaves rows * rowBytes short of the header,
  // and the next check rejects it.
  const size_t rows = std::min<size_t>(ihdr.height, (kRecoveryFixedLength + rowBytes - 1) / rowBytes);
  if (rows * rowBytes < kRecoveryFixedLength) return false;
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(rows * rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!pngReadRows(reader.get(), bytes.data(), rows, rowBytes)) return false;
  RecoveryHeader header;
  if (!parseRecoveryHeader(bytes.data(), header)) return false;
  if (header.width != ihdr.width || header.bitDepth != ihdr.rowBitDepth || header.alpha != alpha ||
      recoveryPngHeight(header) != ihdr.height) {
    return false;
  }
  out = header;
  return true;
}

CodeResult runCodePass(int dataCount, int parityCount, uint64_t symbolLength,
                       std::vector<CodeInput>& inputs, std::vector<CodeOutput>& outputs,
                       const PngEncoding& encoding, const std::atomic<bool>* cancel) {
  const int k = dataCount;
  std::vector<int> sources;  // indexes into inputs, in the order of their rows
  // Resets each input's results so a reused vector carries nothing over from an earlier pass.
  // sources lists the coding inputs in input order, which is also the order their rows are given
  // to outputCoefficients.
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].failed = false;
    inputs[i].hash = 0;
    inputs[i].pieceHashes.clear();
    if (inputs[i].row >= 0) sources.push_back(static_cast<int>(i));
  }
  // These checks come before any file is opened, so a Singular result leaves nothing behind.
  if (!outputs.empty() && static_cast<int>(sources.size()) != k) return CodeResult::Singular;
  for (const CodeOutput& output : outputs) {
    if (output.row < 0 || output.row >= k + parityCount) return CodeResult::Singular;
  }

  std::vector<StreamReader> readers;
  std::vector<StreamWriter> writers;
  std::vector<uint8_t> coefficients;
  std::vector<uint8_t> tables;
  std::vector<std::vector<uint8_t>> inBuffers;
  std::vector<std::vector<uint8_t>> outBuffers;
  try {
    if (!outputs.empty()) {
      std::vector<int> rows;
      for (int s : sources) rows.push_back(inputs[static_cast<size_t>(s)].row);
      if (!outputCoefficients(k, parityCount, rows, outputs, coefficients)) {
        return CodeResult::Singular;
      }
      // ec_init_tables takes 32 bytes per coefficient, so the table is k × outputs × 32 bytes.
      tables.resize(static_cast<size_t>(k) * outputs.size() * 32);
      ec_init_tables(k, static_cast<int>(outputs.size()), coefficients.data(), tables.data());
    }
    readers.resize(inputs.size());
    writers.resize(outputs.size());
    // All stripe buffers are allocated up front, so OutOfMemory is returned before any file is
    // opened or created.
    inBuffers.assign(inputs.size(), std::vector<uint8_t>(kRecoveryStripeBytes));
    outBuffers.assign(outputs.size(), std::vector<uint8_t>(kRecoveryStripeBytes));
  } catch (const std::bad_alloc&) {
    return CodeResult::OutOfMemory;
  }

  // Discards every writer; outputs not yet created remove nothing, because their created_ is
  // false.
  auto fail = [&](CodeResult result) {
    for (StreamWriter& writer : writers) writer.discard();
    for (StreamReader& reader : readers) reader.close();
    return result;
  };
  // Returns true only when the pass cannot go on: the failed input is a source and there are
  // outputs. Any other input is just marked failed and skipped from then on.
  auto inputFailed = [&](size_t i) {
    inputs[i].failed = true;
    readers[i].close();
    return inputs[i].row >= 0 && !outputs.empty();
  };

  std::vector<uint64_t> parityHashes(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Read-ahead threads are used only when there are at most kMaxReadAheadInputs inputs.
    if (!readers[i].open(inputs[i], inputs.size() <= kMaxReadAheadInputs)) {
      if (inputFailed(i)) return fail(CodeResult::InputFailed);
      continue;
    }
    // Skips a recovery input's fixed header, so that stripe offset 0 is parity byte 0, just as for
    // pieces.
    if (inputs[i].recovery) {
      uint8_t header[kRecoveryFixedLength];
      if (!readers[i].read(header, sizeof header) && inputFailed(i)) {
        return fail(CodeResult::InputFailed);
      }
    }
  }
  for (size_t o = 0; o < outputs.size(); ++o) {
    if (!writers[o].open(outputs[o], encoding)) return fail(CodeResult::OutputFailed);
    // Writing the header first puts a recovery output's parity right after it, at the same place
    // readers expect it.
    if (outputs[o].recovery && !writers[o].write(outputs[o].header, kRecoveryFixedLength)) {
      return fail(CodeResult::OutputFailed);
    }
  }

  std::vector<uint8_t*> sourcePointers(sources.size());
  std::vector<uint8_t*> outputPointers(outputs.size());
  for (size_t o = 0; o < outputs.size(); ++o) outputPointers[o] = outBuffers[o].data();
  // Each step codes n bytes at stream offset `at` across every live input and every output.
  for (uint64_t at = 0; at < symbolLength;) {
    if (cancel && cancel->load()) return fail(CodeResult::Cancelled);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kRecoveryStripeBytes, symbolLength - at));
    for (size_t i = 0; i < inputs.size(); ++i) {
      CodeInput& input = inputs[i];
      if (input.failed) continue;
      uint8_t* buffer = inBuffers[i].data();
      if (!readers[i].read(buffer, n)) {
        if (inputFailed(i)) return fail(CodeResult::InputFailed);
        continue;
      }
      // kept is the part of this stripe inside the input's length. With length 100000, at 65536
      // and n 65536, kept is 34464; past the length it is 0. Pieces hash only kept bytes, while
      // recovery inputs hash all n parity bytes.
      const uint64_t kept = at < input.length ? std::min<uint64_t>(n, input.length - at) : 0;
      if (input.recovery) {
        parityHashes[i] = recoveryHash(parityHashes[i], buffer, n);
      } else if (kept > 0) {
        input.hash = recoveryHash(input.hash, buffer, static_cast<size_t>(kept));
      }
    }
    if (!outputs.empty()) {
      for (size_t s = 0; s < sources.size(); ++s) {
        // Rebuilt on each stripe, in the order of `sources`, to match the columns of the
        // coefficients.
        sourcePointers[s] = inBuffers[static_cast<size_t>(sources[s])].data();
      }
      ec_encode_data(static_cast<int>(n), k, static_cast<int>(outputs.size()), tables.data(),
                     sourcePointers.data(), outputPointers.data());
      for (size_t o = 0; o < outputs.size(); ++o) {
        CodeOutput& output = outputs[o];
        // An output keeps only the bytes within its length. The rest of the stripe is coded but
        // not written, and finish fills it with zeros.
        const uint64_t kept = at < output.length ? std::min<uint64_t>(n, output.length - at) : 0;
        output.hash = recoveryHash(output.hash, outBuffers[o].data(), static_cast<size_t>(kept));
        if (!writers[o].write(outBuffers[o].data(), static_cast<size_t>(kept))) {
          return fail(CodeResult::OutputFailed);
        }
      }
    }
    at += n;
  }

  // The recovery inputs' tails: the piece hashes, then the hash of parity
  // and piece hashes together.
  for (size_t i = 0; i < inputs.size(); ++i) {
    CodeInput& input = inputs[i];
    if (input.failed) continue;
    bool ok = true;
    if (input.recovery) {
      // The tail is sized from the input's dataCount. When the chained hash does not match, no
      // piece hashes are kept and the input counts as failed.
      std::vector<uint8_t> tail(8u * static_cast<size_t>(input.dataCount) + 8u);
      ok = readers[i].read(tail.data(), tail.size());
      const size_t hashesLength = tail.size() - 8;
      ok = ok && getU64(tail.data() + hashesLength) ==
                     recoveryHash(parityHashes[i], tail.data(), hashesLength);
      for (size_t j = 0; ok && j < hashesLength; j += 8) {
        input.pieceHashes.push_back(getU64(tail.data() + j));
      }
    }
    // A recovery png's bytes after its tail are zeros: nothing else may
    // hide there unchecked.
    ok = ok && readers[i].finish(input.recovery);
    // A failing input that the pass does not need is only marked failed; a needed one ends the
    // pass and removes the outputs.
    if (!ok && inputFailed(i)) return fail(CodeResult::InputFailed);
    readers[i].close();
  }

  for (size_t o = 0; o < outputs.size(); ++o) {
    CodeOutput& output = outputs[o];
    if (output.recovery) {
      // One slot per piece row 0..k-1. Recovery-row sources (row ≥ k) fill no slot, and a slot
      // with no source stays 0.
      std::vector<uint64_t> pieceHashes(static_cast<size_t>(k), 0);
      for (size_t s = 0; s < sources.size(); ++s) {
        const CodeInput& piece = inputs[static_cast<size_t>(sources[s])];
        if (piece.row >= 0 && piece.row < k) pieceHashes[static_cast<size_t>(piece.row)] = piece.hash;
      }
      const std::vector<uint8_t> tail = recoveryTail(output.hash, pieceHashes);
      if (!writers[o].write(tail.data(), tail.size())) return fail(CodeResult::OutputFailed);
    }
    // Done is returned only after every output has been padded, finished and closed.
    if (!writers[o].finish()) return fail(CodeResult::OutputFailed);
  }
  return CodeResult::Done;
}

// After this call pieceRows ignores every further byte and complete returns false. It frees the
// parity memory and the stripe, and returns false so begin can return its result.
bool ParityAccumulator::fail() {
  failed_ = true;
  parity_.clear();
  parity_.shrink_to_fit();
  stripe_.clear();
  stripe_.shrink_to_fit();
  scratch_.close();
  return false;
}

// Starts from a released state. Each group's parity rows sit back to back in one flat range. With
// two groups of 3 and 2 parity rows and symbol_ 1000, the offsets are 0 and 3000 and the total is
// 5000.
bool ParityAccumulator::begin(const RecoveryHeader& header, const std::vector<RecoveryGroup>& groups,
                              size_t memoryBudget, const std::u16string& scratchPath) {
  release();
  failed_ = false;
  header_ = header;
  groups_ = groups;
  scratchPath_ = scratchPath;
  symbol_ = recoverySymbolLength(header);
  if (groups.empty() || header.pieceCount == 0 || symbol_ == 0) return fail();
  uint64_t total = 0;
  int maxParity = 0;
  try {
    for (const RecoveryGroup& group : groups) {
      groupOffsets_.push_back(total);
      total += static_cast<uint64_t>(group.parityCount) * symbol_;
      maxParity = std::max(maxParity, group.parityCount);
    }
    pieceDone_.assign(header.pieceCount, 0);
    pieceHashes_.assign(header.pieceCount, 0);
    // Pieces are numbered from 1 here. Each length is that piece's full capacity, which pieceRows
    // and complete compare against.
    for (int n = 1; n <= header.pieceCount; ++n) {
      uint32_t width = 0, height = 0;
      recoveryPieceDimensions(header, n, width, height);
      pieceLength_.push_back(recoveryPieceCapacity(width, height, header.bitDepth, header.alpha));
    }
    // When the total does not fit the budget, only one stripe per parity row of the largest group
    // is kept in memory; the scratch file itself is created on first use.
    if (total <= memoryBudget) {
      parity_.assign(static_cast<size_t>(total), 0);
      storage_ = Storage::Memory;
    } else {
      stripe_.resize(static_cast<size_t>(maxParity) * kRecoveryStripeBytes);
      storage_ = Storage::ScratchFile;
    }
  } catch (const std::bad_alloc&) {
    return fail();
  }
  return true;
}

void ParityAccumulator::pieceRows(int pieceIndex, uint64_t offset, const uint8_t* bytes,
                                  size_t length) {
  if (failed_) return;
  // Bytes are accepted only as the exact continuation of the stream. The offset must equal the
  // bytes already seen, the piece's capacity must not be overrun, and the previous piece must be
  // whole.
  if (pieceIndex < 0 || static_cast<size_t>(pieceIndex) >= pieceDone_.size() ||
      offset != pieceDone_[static_cast<size_t>(pieceIndex)] ||
      length > pieceLength_[static_cast<size_t>(pieceIndex)] - offset ||
      (pieceIndex > 0 && pieceDone_[static_cast<size_t>(pieceIndex) - 1] !=
                             pieceLength_[static_cast<size_t>(pieceIndex) - 1])) {
    fail();  // not the stream in order: a writer that started over, say
    return;
  }
  const size_t piece = static_cast<size_t>(pieceIndex);
  pieceHashes_[piece] = recoveryHash(pieceHashes_[piece], bytes, length);
  pieceDone_[piece] += length;
  // Picks the last group whose 1-based firstPiece is at or before this piece's number. With groups
  // starting at 1 and 5, index 4 (piece 5) goes to group 1.
  size_t g = 0;
  while (g + 1 < groups_.size() && groups_[g + 1].firstPiece <= pieceIndex + 1) ++g;
  const RecoveryGroup& group = groups_[g];
  if (group.parityCount == 0) return;  // a group without recovery pngs keeps no parity
  const int k = group.dataCount;
  const int m = group.parityCount;
  // The piece's 0-based position in its group, which is the data column ec_encode_data_update adds
  // in.
  const int index = pieceIndex + 1 - group.firstPiece;
  // Since pieces arrive in order, the tables are rebuilt only when a new group starts; k and m may
  // differ from group to group.
  if (tablesGroup_ != g) {
    try {
      std::vector<uint8_t> matrix = codeMatrix(k, m);
      tables_.assign(static_cast<size_t>(k) * m * 32, 0);
      // Only the m parity rows, which start after the k identity rows, go into the tables.
      ec_init_tables(k, m, matrix.data() + static_cast<size_t>(k) * k, tables_.data());
    } catch (const std::bad_alloc&) {
      fail();
      return;
    }
    tablesGroup_ = g;
  }
  if (storage_ == Storage::ScratchFile) {
    if (!updateFile(g, index, offset, bytes, length)) fail();
    return;
  }
  // In memory, parity row i of group g starts at groupOffset(g) + i * symbol_. The piece's bytes
  // at `offset` update that same offset in every row. Chunks of at most 1 GiB keep n within int.
  std::vector<uint8_t*> coding(static_cast<size_t>(m));
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, size_t{1} << 30));
    for (int i = 0; i < m; ++i) {
      coding[static_cast<size_t>(i)] =
          parity_.data() + groupOffset(g) + static_cast<uint64_t>(i) * symbol_ + offset + done;
    }
    ec_encode_data_update(static_cast<int>(n), k, m, index, tables_.data(),
                          const_cast<uint8_t*>(bytes + done), coding.data());
    done += n;
  }
}

bool ParityAccumulator::updateFile(size_t g, int index, uint64_t offset, const uint8_t* bytes,
                                   size_t length) {
  const RecoveryGroup& group = groups_[g];
  const int k = group.dataCount;
  const int m = group.parityCount;
  // The scratch file is created only when the first bytes need it.
  if (!scratch_) {
    scratch_ = platform::File::createScratch(scratchPath_);
    if (!scratch_) return false;
  }
  std::vector<uint8_t*> coding(static_cast<size_t>(m));
  // For each stripe it loads the current parity of every row at this offset, adds the piece, and
  // writes the rows back. This read-modify-write needs pieces to arrive in order.
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kRecoveryStripeBytes));
    for (int i = 0; i < m; ++i) {
      uint8_t* row = stripe_.data() + static_cast<size_t>(i) * kRecoveryStripeBytes;
      coding[static_cast<size_t>(i)] = row;
      const uint64_t at = groupOffset(g) + static_cast<uint64_t>(i) * symbol_ + offset + done;
      // The group's first piece starts its parity; the later ones add to it.
      if (index == 0) {
        std::memset(row, 0, n);
      } else if (!readScratch(at, row, n)) {
        return false;
      }
    }
    ec_encode_data_update(static_cast<int>(n), k, m, index, tables_.data(),
                          const_cast<uint8_t*>(bytes + done), coding.data());
    for (int i = 0; i < m; ++i) {
      const uint64_t at = groupOffset(g) + static_cast<uint64_t>(i) * symbol_ + offset + done;
      if (!scratch_.seek(at) || !scratch_.write(coding[static_cast<size_t>(i)], n)) return false;
      // Records the furthest byte written, so readScratch knows what lies beyond it.
      scratchEnd_ = std::max(scratchEnd_, at + n);
    }
    done += n;
  }
  return true;
}

bool ParityAccumulator::readScratch(uint64_t at, uint8_t* out, size_t n) {
  // Parity no piece reached (past a shorter piece's end) was never
  // written: zeros, as in memory. What was written must read back whole.
  const size_t stored =
      at >= scratchEnd_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n, scratchEnd_ - at));
  // With scratchEnd_ 5000, at 4000 and n 2000, the first 1000 bytes are read and the last 1000 are
  // zeroed.
  std::memset(out + stored, 0, n - stored);
  return stored == 0 || (scratch_ && scratch_.seek(at) && scratch_.read(out, stored) == stored);
}

bool ParityAccumulator::matches(const RecoveryHeader& h) const {
  // Compares every header field except the group fields.
  return h.id == header_.id && h.entryCount == header_.entryCount &&
         h.pieceCount == header_.pieceCount && h.recoveryCount == header_.recoveryCount &&
         h.groupCount == header_.groupCount && h.width == header_.width &&
         h.height == header_.height && h.lastWidth == header_.lastWidth &&
         h.lastHeight == header_.lastHeight && h.bitDepth == header_.bitDepth &&
         h.alpha == header_.alpha;
}

bool ParityAccumulator::complete() const {
  if (failed_) return false;
  for (size_t p = 0; p < pieceDone_.size(); ++p) {
    if (pieceDone_[p] != pieceLength_[p]) return false;
  }
  return true;
}

CodeResult ParityAccumulator::writeGroup(int g, std::vector<CodeOutput>& outputs,
                                         const PngEncoding& encoding,
                                         const std::atomic<bool>* cancel) {
  // Nothing is written unless every piece arrived whole and nothing failed.
  if (!complete() || g < 0 || static_cast<size_t>(g) >= groups_.size()) {
    return CodeResult::InputFailed;
  }
  const RecoveryGroup& group = groups_[static_cast<size_t>(g)];
  const int k = group.dataCount;
  for (const CodeOutput& output : outputs) {
    // Each output must be a recovery png for one of this group's parity rows, keeping the full
    // symbol length.
    if (!output.recovery || output.row < k || output.row >= k + group.parityCount ||
        output.length != symbol_) {
      return CodeResult::Singular;
    }
  }
  std::vector<StreamWriter> writers;
  std::vector<uint8_t> buffer;
  try {
    writers.resize(outputs.size());
    buffer.resize(kRecoveryStripeBytes);
  } catch (const std::bad_alloc&) {
    return CodeResult::OutOfMemory;
  }
  auto failWith = [&](CodeResult result) {
    for (StreamWriter& writer : writers) writer.discard();
    return result;
  };
  // Output by output (one png writer at a time): each parity row is one
  // run of the memory or the file.
  for (size_t o = 0; o < outputs.size(); ++o) {
    CodeOutput& output = outputs[o];
    // Reset because the hash chains over this output's parity bytes.
    output.hash = 0;
    if (!writers[o].open(output, encoding) ||
        !writers[o].write(output.header, kRecoveryFixedLength)) {
      return failWith(CodeResult::OutputFailed);
    }
    // The parity row of output.row starts (output.row − k) symbols past the group's offset.
    const uint64_t base =
        groupOffset(static_cast<size_t>(g)) + static_cast<uint64_t>(output.row - k) * symbol_;
    for (uint64_t at = 0; at < symbol_;) {
      if (cancel && cancel->load()) return failWith(CodeResult::Cancelled);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kRecoveryStripeBytes, symbol_ - at));
      const uint8_t* bytes = nullptr;
      if (storage_ == Storage::Memory) {
        bytes = parity_.data() + base + at;
      } else {
        if (!readScratch(base + at, buffer.data(), n)) return failWith(CodeResult::InputFailed);
        bytes = buffer.data();
      }
      output.hash = recoveryHash(output.hash, bytes, n);
      if (!writers[o].write(bytes, n)) return failWith(CodeResult::OutputFailed);
      at += n;
    }
    // firstPiece is 1-based, so the group's k piece hashes start at index firstPiece − 1.
    const auto first = pieceHashes_.begin() + (group.firstPiece - 1);
    const std::vector<uint8_t> tail =
        recoveryTail(output.hash, std::vector<uint64_t>(first, first + k));
    if (!writers[o].write(tail.data(), tail.size()) || !writers[o].finish()) {
      return failWith(CodeResult::OutputFailed);
    }
  }
  return CodeResult::Done;
}

// fail frees the parity and closes the scratch file. Resetting tablesGroup_ forces the tables to
// be rebuilt after the next begin.
void ParityAccumulator::release() {
  fail();
  groups_.clear();
  groupOffsets_.clear();
  pieceDone_.clear();
  pieceLength_.clear();
  pieceHashes_.clear();
  tables_.clear();
  tablesGroup_ = SIZE_MAX;
  scratchEnd_ = 0;
  storage_ = Storage::None;
}

}  // namespace pixcrate
