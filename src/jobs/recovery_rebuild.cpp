// Rebuilding a package's missing or damaged pieces from its recovery pngs,
// group by group, before it is read or in a repair; and a repair's last
// step, which puts the rebuilt pngs under their own names.
#include "jobs/recovery_job.h"

#include <algorithm>
#include <set>

#include "engine/recovery/recovery_coder.h"
#include "jobs/recovery_internal.h"
#include "platform/platform.h"

namespace pixcrate {

using recovery_internal::pieceInput;
using recovery_internal::text;

namespace {

CodeInput recoveryInput(const RecoveryHeader& header, const std::u16string& path) {
  CodeInput input;
  input.path = path;
  input.width = header.width;
  input.height = recoveryPngHeight(header);
  input.bitDepth = header.bitDepth;
  input.alpha = header.alpha;
  input.recovery = true;
  input.dataCount = header.dataCount;
  input.length = recoverySymbolLength(header);
  return input;
}

// Group `g` of a package: what it rebuilt, or why it could not.
struct GroupResult {
  bool ok = true;
  std::u16string reason;
  int lost = 0;    // too much lost: pngs missing or damaged, and recovery pngs usable
  int usable = 0;
  std::vector<RebuiltPng> rebuilt;
  std::vector<std::u16string> damagedRecovery;
  std::vector<std::u16string> damagedPieces;
};

bool ofPackage(const PieceInfo& piece, const RecoveryHeader& header) {
  return piece.idBytes == header.id && piece.entryCount == header.entryCount &&
         piece.pieceCount == header.pieceCount;
}

GroupResult rebuildGroup(const PackageScanner& scanner, const RecoveryScan& scan,
                         const RecoverySet& set, int g, const RebuildTarget& target,
                         const std::atomic<bool>* cancel) {
  GroupResult result;
  const RecoveryGroup& group = set.groups[static_cast<size_t>(g)];
  const RecoveryHeader& header = set.header;
  const int k = group.dataCount;
  const int m = group.parityCount;
  const uint64_t symbol = recoverySymbolLength(header);

  // Every candidate: the group's present pieces, then its recovery pngs.
  struct Candidate {
    CodeInput input;
    int row = 0;
    int number = 0;  // piece number, 0 for a recovery png
    bool excluded = false;
  };
  // Every png read as a piece of the package with a number in the group,
  // in drop order: not only the one the scanner put in each slot. A
  // damaged piece can claim another piece's number and take its slot by
  // coming first; the real piece then stands behind it, and only the
  // recorded hashes tell the two apart.
  std::vector<Candidate> candidates;
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (!piece.isPng || !piece.isPiece || !ofPackage(piece, header)) continue;
    const int number = piece.pieceNumber;
    if (number < group.firstPiece || number >= group.firstPiece + k) continue;
    candidates.push_back(
        {pieceInput(header, number, piece.path), number - group.firstPiece, number, false});
  }
  for (int i = 0; i < m; ++i) {
    const int slot = set.pngs[static_cast<size_t>(group.firstRecovery - 1 + i)];
    if (slot < 0) continue;
    // Its own header: the group's fields (k above all) differ between groups.
    const RecoveryPngInfo& png = scan.pngs[static_cast<size_t>(slot)];
    candidates.push_back({recoveryInput(png.header, png.path), k + i, 0, false});
  }

  auto pieceName = [&](int number) {
    return pieceFileName(u"", target.pngName, number, header.pieceCount);
  };

  for (;;) {
    std::vector<CodeInput> inputs;
    std::vector<size_t> origin;
    std::set<int> presentRows;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (candidates[c].excluded) continue;
      inputs.push_back(candidates[c].input);
      origin.push_back(c);
      presentRows.insert(candidates[c].row);
    }
    std::vector<int> missing;
    for (int j = 0; j < k; ++j) {
      if (!presentRows.count(j)) missing.push_back(j);
    }
    // Rows, not pngs: two pngs may claim one row.
    const int usable = static_cast<int>(presentRows.size());
    if (!missing.empty() && usable < k) {
      result.ok = false;
      result.reason = decimalText(static_cast<int64_t>(missing.size())) + text(" of the ") +
                      decimalText(k) + text(" pngs of group ") + decimalText(g + 1) +
                      text(" are missing or damaged and ") +
                      decimalText(usable - (k - static_cast<int64_t>(missing.size()))) +
                      text(" of its ") + decimalText(m) + text(" recovery pngs are usable");
      result.lost = static_cast<int>(missing.size());
      result.usable = usable - (k - static_cast<int>(missing.size()));
      return result;
    }
    std::vector<CodeOutput> outputs;
    if (!missing.empty()) {
      // The code's sources: the first png of each row, pieces first, k rows
      // in all. The others are only hashed, and stand in for a source that
      // fails its hash in the next round.
      std::set<int> sourceRows;
      for (size_t i = 0; i < inputs.size() && sourceRows.size() < static_cast<size_t>(k); ++i) {
        const int row = candidates[origin[i]].row;
        if (sourceRows.insert(row).second) inputs[i].row = row;
      }
      for (int j : missing) {
        CodeOutput output;
        const int number = group.firstPiece + j;
        recoveryPieceDimensions(header, number, output.width, output.height);
        output.bitDepth = header.bitDepth;
        output.alpha = header.alpha;
        output.row = j;
        output.length =
            recoveryPieceCapacity(output.width, output.height, header.bitDepth, header.alpha);
        output.path = target.folder + pieceName(number) + (target.inPlace ? u".part" : u"");
        outputs.push_back(output);
      }
    }
    PngEncoding encoding;
    encoding.compression = PngCompression::Auto;
    // A piece rebuilt for a restore is read once and removed: deflating it
    // would only cost time. A repair's pngs stay, so they are deflated.
    encoding.storeOnly = !target.inPlace;
    const CodeResult code = runCodePass(k, m, symbol, inputs, outputs, encoding, cancel);
    bool excludedMore = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].failed) {
        candidates[origin[i]].excluded = true;
        excludedMore = true;
      }
    }
    if (code == CodeResult::InputFailed && excludedMore) continue;
    if (code != CodeResult::Done) {
      result.ok = false;
      result.reason = code == CodeResult::Cancelled     ? text("cancelled")
                      : code == CodeResult::OutOfMemory ? text("out of memory")
                      : code == CodeResult::OutputFailed
                          ? text("a rebuilt png could not be written: ") +
                                platform::errorText(platform::lastError())
                          : text("the recovery pngs do not determine the missing pngs");
      return result;
    }
    // The recorded hashes, from the first recovery png that passed its checks.
    const std::vector<uint64_t>* hashes = nullptr;
    for (const CodeInput& input : inputs) {
      if (input.recovery && !input.failed &&
          input.pieceHashes.size() == static_cast<size_t>(k)) {
        hashes = &input.pieceHashes;
        break;
      }
    }
    auto removeOutputs = [&] {
      for (const CodeOutput& output : outputs) platform::removeFile(output.path);
    };
    if (!hashes) {
      removeOutputs();
      if (!missing.empty()) {
        result.ok = false;
        result.reason = text("no recovery png of group ") + decimalText(g + 1) +
                        text(" could be read");
        return result;
      }
      break;  // nothing to check against and nothing to rebuild
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Candidate& candidate = candidates[origin[i]];
      if (!candidate.input.recovery &&
          inputs[i].hash != (*hashes)[static_cast<size_t>(candidate.row)]) {
        candidates[origin[i]].excluded = true;
        excludedMore = true;
      }
    }
    if (excludedMore) {
      removeOutputs();
      continue;
    }
    for (const CodeOutput& output : outputs) {
      if (output.hash != (*hashes)[static_cast<size_t>(output.row)]) {
        removeOutputs();
        result.ok = false;
        result.reason = text("a rebuilt png of group ") + decimalText(g + 1) +
                        text(" does not match its recorded hash");
        return result;
      }
    }
    for (const CodeOutput& output : outputs) {
      RebuiltPng png;
      png.number = group.firstPiece + output.row;
      png.name = pieceName(png.number);
      png.path = output.path;
      for (const Candidate& candidate : candidates) {
        if (candidate.number == png.number) {
          png.damaged = true;
          png.damagedPath = candidate.input.path;
        }
      }
      result.rebuilt.push_back(png);
    }
    break;
  }
  for (const Candidate& candidate : candidates) {
    if (!candidate.excluded) continue;
    (candidate.number == 0 ? result.damagedRecovery : result.damagedPieces)
        .push_back(candidate.input.path);
  }
  return result;
}

}  // namespace

RecoveryVerdict rebuildPackage(const PackageScanner& scanner, const RecoveryScan& scan,
                               const RecoverySet& set, const RebuildTarget& target,
                               const std::vector<std::u16string>& droppedPaths,
                               const std::atomic<bool>* cancel) {
  (void)droppedPaths;
  RecoveryVerdict verdict;
  verdict.id = set.id;
  verdict.recoveryFound = set.found;
  verdict.recoveryCount = set.header.recoveryCount;
  std::vector<RebuiltPng> rebuilt;
  for (size_t g = 0; g < set.groups.size(); ++g) {
    GroupResult group = rebuildGroup(scanner, scan, set, static_cast<int>(g), target, cancel);
    verdict.damagedRecovery.insert(verdict.damagedRecovery.end(), group.damagedRecovery.begin(),
                                   group.damagedRecovery.end());
    verdict.damagedPieces.insert(verdict.damagedPieces.end(), group.damagedPieces.begin(),
                                 group.damagedPieces.end());
    rebuilt.insert(rebuilt.end(), group.rebuilt.begin(), group.rebuilt.end());
    if (!group.ok) {
      verdict.state = RecoveryState::BeyondRepair;
      verdict.reason = group.reason;
      if (group.lost > 0) {
        const RecoveryGroup& lostGroup = set.groups[g];
        verdict.lostGroup = static_cast<int>(g) + 1;
        verdict.lost = group.lost;
        verdict.groupPngs = lostGroup.dataCount;
        verdict.usable = group.usable;
        verdict.groupRecovery = lostGroup.parityCount;
      }
      break;
    }
  }
  if (verdict.state == RecoveryState::BeyondRepair) {
    // A package that cannot be rebuilt whole keeps nothing rebuilt.
    for (const RebuiltPng& png : rebuilt) platform::removeFile(png.path);
    verdict.rebuilt = std::move(rebuilt);
    for (RebuiltPng& png : verdict.rebuilt) png.path.clear();
    return verdict;
  }
  verdict.rebuilt = std::move(rebuilt);
  if (!verdict.rebuilt.empty()) verdict.state = RecoveryState::Repairable;
  return verdict;
}

namespace {

bool isGivenPiece(const PackageScanner& scanner, const std::u16string& path) {
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (piece.path == path) return piece.isPiece;
  }
  return false;
}

// Moves `path` aside to a free PATH.damaged name; the new name, or empty.
std::u16string moveAside(const std::u16string& path) {
  for (int n = 1; n < 100; ++n) {
    const std::u16string aside = path + u".damaged" + (n == 1 ? std::u16string() : decimalText(n));
    if (platform::queryPath(aside).kind != platform::PathKind::Unreadable) continue;
    if (platform::moveFile(path, aside, false)) return aside;
  }
  return {};
}

void repairFailed(const RecoveryVerdict& verdict, const std::u16string& path,
                  const std::u16string& reason, JobHost& host) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.code = MessageCode::PackageStopped;
  message.packageId = verdict.id;
  message.path = path;
  message.reason = reason;
  message.text = u"Package " + verdict.id + u": " + path + u" was not written: " + reason + u".";
  host.showMessage(message);
}

}  // namespace

void finishRepair(RecoveryVerdict& verdict, const std::vector<std::u16string>& droppedPaths,
                  const PackageScanner& scanner, JobHost& host) {
  for (RebuiltPng& png : verdict.rebuilt) {
    if (png.path.empty()) continue;
    const std::u16string part = png.path;
    const std::u16string final = part.substr(0, part.size() - 5);  // without ".part"
    png.path.clear();
    const bool occupied = platform::queryPath(final).kind != platform::PathKind::Unreadable;
    const bool given =
        std::find(droppedPaths.begin(), droppedPaths.end(), final) != droppedPaths.end();
    // A file in the way is moved aside only when it is the damaged piece, a
    // png the rebuild found damaged (one claiming another piece's number
    // sits under this name) or a given png that is no piece at all; a good
    // file is never touched.
    const bool damagedInTheWay =
        occupied && (final == png.damagedPath ||
                     std::find(verdict.damagedPieces.begin(), verdict.damagedPieces.end(),
                               final) != verdict.damagedPieces.end() ||
                     (given && !isGivenPiece(scanner, final)));
    if (occupied && !damagedInTheWay) {
      platform::removeFile(part);
      repairFailed(verdict, final, u"a file of that name is in the way and is not one of the given pngs",
                   host);
      continue;
    }
    if (damagedInTheWay) {
      png.keptAs = moveAside(final);
      if (png.keptAs.empty()) {
        platform::removeFile(part);
        repairFailed(verdict, final, u"the damaged png could not be moved aside", host);
        continue;
      }
    } else if (png.damaged && !png.damagedPath.empty()) {
      // A damaged piece under another name would still be read as a piece.
      png.keptAs = moveAside(png.damagedPath);
    }
    if (!platform::moveFile(part, final, false)) {
      const int error = platform::lastError();
      platform::removeFile(part);
      repairFailed(verdict, final, platform::errorText(error), host);
      continue;
    }
    png.path = final;
  }
}

}  // namespace pixcrate
