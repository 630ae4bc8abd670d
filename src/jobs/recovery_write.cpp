// Writing a package's recovery pngs: after a pack, from the parity built as
// the pieces were written or by reading the pieces back.
#include "jobs/recovery_job.h"

#include "engine/recovery/recovery_coder.h"
#include "jobs/recovery_internal.h"
#include "platform/platform.h"

namespace pixcrate {

using recovery_internal::pieceInput;
using recovery_internal::text;

// Every recovery png of the package starts from this header; groupCount is how many groups
// planRecoveryGroups makes. A package of one piece has only its last piece, so the last piece's
// size serves as the piece size.
RecoveryHeader recoveryPackageHeader(const PackageIdBytes& id, int entryCount, int pieceCount,
                                     int recoveryCount, int width, int height, int lastWidth,
                                     int lastHeight, bool alpha, bool sixteenBit) {
  RecoveryHeader header;
  header.id = id;
  header.entryCount = static_cast<uint16_t>(entryCount);
  header.pieceCount = static_cast<uint16_t>(pieceCount);
  header.recoveryCount = static_cast<uint16_t>(recoveryCount);
  header.groupCount =
      static_cast<uint16_t>(planRecoveryGroups(pieceCount, recoveryCount).size());
  header.width = static_cast<uint32_t>(pieceCount == 1 ? lastWidth : width);
  header.height = static_cast<uint32_t>(pieceCount == 1 ? lastHeight : height);
  header.lastWidth = static_cast<uint32_t>(lastWidth);
  header.lastHeight = static_cast<uint32_t>(lastHeight);
  header.bitDepth = sixteenBit ? 16 : 8;
  header.alpha = alpha;
  return header;
}

// Each group's outputs are written as .part files, from the parity accumulator or from a code pass
// over the pieces read back. Only when every group is done are all the files renamed to their own
// names. Any failure removes what was written, and the outcome's reason says why.
RecoveryWriteOutcome writeRecoveryPngs(const std::vector<std::u16string>& pieces,
                                       const PackageIdBytes& id, int entryCount, int width,
                                       int height, int lastWidth, int lastHeight, bool alpha,
                                       bool sixteenBit, int recoveryCount,
                                       const std::u16string& folder, const std::u16string& pngName,
                                       const PngEncoding& encoding, const std::atomic<bool>* cancel,
                                       ParityAccumulator* parity) {
  RecoveryWriteOutcome outcome;
  const int pieceCount = static_cast<int>(pieces.size());
  outcome.groups = planRecoveryGroups(pieceCount, recoveryCount);
  // An empty plan means recoveryCount is more than the package can take.
  if (outcome.groups.empty()) {
    outcome.reason = text("at most ") + decimalText(maxRecoveryCount(pieceCount)) +
                     text(" recovery pngs fit a package of ") + decimalText(pieceCount) +
                     text(" pngs");
    return outcome;
  }
  const RecoveryHeader header =
      recoveryPackageHeader(id, entryCount, pieceCount, recoveryCount, width, height, lastWidth,
                            lastHeight, alpha, sixteenBit);
  const uint64_t symbol = recoverySymbolLength(header);
  // The accumulated parity is used only when it is complete and was built for this very header;
  // otherwise the pieces are read back.
  if (parity && (!parity->complete() || !parity->matches(header))) parity = nullptr;
  if (parity) outcome.parity = parity->storage();

  std::vector<std::u16string> finals;
  std::vector<std::u16string> parts;
  auto removeAll = [&] {
    for (const std::u16string& path : parts) platform::removeFile(path);
    for (const std::u16string& path : finals) platform::removeFile(path);
  };
  for (size_t g = 0; g < outcome.groups.size(); ++g) {
    const RecoveryGroup& group = outcome.groups[g];
    // A group given no recovery pngs needs no code pass.
    if (group.parityCount == 0) continue;
    // A copy per group: the group fields, and per png the indexes, are set on it and encoded into
    // each output's header.
    RecoveryHeader h = header;
    h.group = static_cast<uint16_t>(g + 1);
    h.firstPiece = static_cast<uint16_t>(group.firstPiece);
    h.dataCount = static_cast<uint16_t>(group.dataCount);
    h.parityCount = static_cast<uint16_t>(group.parityCount);
    std::vector<CodeInput> inputs;
    for (int j = 0; j < group.dataCount; ++j) {
      // Piece numbers count from 1 while `pieces` counts from 0, hence the -1.
      CodeInput input = pieceInput(h, group.firstPiece + j,
                                   pieces[static_cast<size_t>(group.firstPiece - 1 + j)]);
      input.row = j;
      inputs.push_back(input);
    }
    std::vector<CodeOutput> outputs;
    for (int i = 0; i < group.parityCount; ++i) {
      // parityIndex counts within the group, recoveryIndex across the package: with firstRecovery
      // 4, the second png (i = 1) gets parityIndex 1 and recoveryIndex 5.
      h.parityIndex = static_cast<uint16_t>(i);
      h.recoveryIndex = static_cast<uint16_t>(group.firstRecovery + i);
      CodeOutput output;
      output.width = h.width;
      output.height = recoveryPngHeight(h);
      output.bitDepth = h.bitDepth;
      output.alpha = h.alpha;
      output.row = group.dataCount + i;
      output.length = symbol;
      output.recovery = true;
      encodeRecoveryHeader(h, output.header);
      // Only what a reader recognises is written: a guarantee is printed
      // for these pngs.
      RecoveryHeader readBack;
      if (!parseRecoveryHeader(output.header, readBack)) {
        removeAll();
        outcome.reason = text("the package's pngs are larger than recovery pngs can cover");
        return outcome;
      }
      const std::u16string name = recoveryFileName(folder, pngName, h.recoveryIndex, recoveryCount);
      output.path = name + u".part";
      finals.push_back(name);
      outputs.push_back(output);
    }
    const CodeResult code =
        parity ? parity->writeGroup(static_cast<int>(g), outputs, encoding, cancel)
               : runCodePass(group.dataCount, group.parityCount, symbol, inputs, outputs, encoding,
                             cancel);
    if (code != CodeResult::Done) {
      // This group's final names are dropped so that finals again matches parts, which holds only
      // the groups already done.
      finals.resize(finals.size() - outputs.size());
      removeAll();
      outcome.cancelled = code == CodeResult::Cancelled;
      // When several inputs failed, the last one's path is the one reported.
      for (const CodeInput& input : inputs) {
        if (input.failed) outcome.failedPath = input.path;
      }
      // An output failure names the group's first output, not the one that failed.
      if (code == CodeResult::OutputFailed) outcome.failedPath = outputs.front().path;
      outcome.reason = code == CodeResult::InputFailed
                           ? text(parity ? "the parity cannot be read from its scratch file"
                                         : "a package png cannot be read back")
                       : code == CodeResult::OutOfMemory ? text("out of memory")
                       : code == CodeResult::Cancelled   ? text("cancelled")
                                                         : text("a recovery png cannot be written");
      return outcome;
    }
    // parts is filled only after a group succeeds, so parts[i] and finals[i] always name the same
    // png.
    for (const CodeOutput& output : outputs) parts.push_back(output.path);
  }
  // Every recovery png complete: only now do they get their own names.
  for (size_t i = 0; i < parts.size(); ++i) {
    // On a failed rename, the pngs already renamed are moved back to their .part names and finals
    // is cleared, so that removeAll deletes only .part files.
    if (!platform::moveFile(parts[i], finals[i], false)) {
      outcome.failedPath = finals[i];
      outcome.reason = platform::errorText(platform::lastError());
      for (size_t j = 0; j < i; ++j) platform::moveFile(finals[j], parts[j], false);
      finals.clear();
      removeAll();
      return outcome;
    }
  }
  outcome.written = true;
  outcome.pngs = finals;
  return outcome;
}

}  // namespace pixcrate
