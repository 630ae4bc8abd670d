/*
 * Finds and uses recovery pngs. scanRecoveryPngs picks the table entries that fail only on the
 * piece header, reads their recovery headers, groups them into one set per identical package
 * header, and links each set to a scanned package. countRecovery compares missing pieces with
 * given recovery pngs group by group. rebuildPackage runs rebuildGroup on each group, which codes
 * the present pieces and recovery pngs through runCodePass, drops inputs that fail to read or
 * disagree with the recorded hashes, and tries again. finishRepair renames in-place outputs, and
 * reportVerdict sends the messages. writeRecoveryPngs is the writing side: it codes each group
 * into .part files and names them only when every group is done.
 */
#include "jobs/recovery_job.h"

#include <algorithm>
#include <set>

#include "engine/recovery/recovery_coder.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// Compares only the fields that describe the package, not the per-png fields, so every recovery
// png of one package falls into one set.
bool samePackage(const RecoveryHeader& a, const RecoveryHeader& b) {
  return a.id == b.id && a.entryCount == b.entryCount && a.pieceCount == b.pieceCount &&
         a.recoveryCount == b.recoveryCount && a.width == b.width && a.height == b.height &&
         a.lastWidth == b.lastWidth && a.lastHeight == b.lastHeight &&
         a.bitDepth == b.bitDepth && a.alpha == b.alpha;
}

bool belongsTo(const PackageInfo& package, const RecoveryHeader& header) {
  // A package matches on its id, entry count and piece count; the sizes and the kind are not
  // compared here.
  return package.idBytes == header.id && package.entryCount == header.entryCount &&
         package.pieceCount == header.pieceCount;
}

const PieceInfo* pieceOf(const PackageScanner& scanner, const RecoverySet& set, int number) {
  // Null when the set matched no package, when the number lies outside 1 to the slot count, or
  // when that slot is empty.
  if (set.package < 0) return nullptr;
  const PackageInfo& package = scanner.package(set.package);
  return number >= 1 && static_cast<size_t>(number) <= package.pieces.size()
             ? package.pieces[static_cast<size_t>(number - 1)]
             : nullptr;
}

std::u16string text(const char* ascii) { return platform::fromUtf8(ascii); }

CodeInput pieceInput(const RecoveryHeader& header, int number, const std::u16string& path) {
  CodeInput input;
  input.path = path;
  // Each piece's own size comes from the header by its number, so the last piece gets the last
  // size. Its length is the capacity of that size.
  recoveryPieceDimensions(header, number, input.width, input.height);
  input.bitDepth = header.bitDepth;
  input.alpha = header.alpha;
  input.length = recoveryPieceCapacity(input.width, input.height, header.bitDepth, header.alpha);
  return input;
}

CodeInput recoveryInput(const RecoveryHeader& header, const std::u16string& path) {
  CodeInput input;
  input.path = path;
  input.width = header.width;
  // The height and the symbol length are worked out from the png's own header, whose dataCount is
  // the group's.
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
  std::vector<RebuiltPng> rebuilt;
  // Paths of recovery pngs that were left out because they failed to read.
  std::vector<std::u16string> damagedRecovery;
};

// Repeats a code pass until one completes with no new input to drop. Nothing missing still runs a
// pass, so that the present pieces are hashed against the record.
GroupResult rebuildGroup(const PackageScanner& scanner, const RecoveryScan& scan,
                         const RecoverySet& set, int g, const RebuildTarget& target,
                         const std::atomic<bool>* cancel) {
  GroupResult result;
  const RecoveryGroup& group = set.groups[static_cast<size_t>(g)];
  const RecoveryHeader& header = set.header;
  // k is the group's piece count and m its recovery png count; rows 0 to k-1 are pieces and k to
  // k+m-1 are recovery pngs.
  const int k = group.dataCount;
  const int m = group.parityCount;
  const uint64_t symbol = recoverySymbolLength(header);

  // Every candidate: the group's present pieces, then its recovery pngs.
  struct Candidate {
    CodeInput input;
    int row = 0;
    int number = 0;  // piece number, 0 for a recovery png
    // Set once a candidate fails to read or has the wrong hash; it then stays out of every later
    // pass.
    bool excluded = false;
  };
  std::vector<Candidate> candidates;
  for (int j = 0; j < k; ++j) {
    const int number = group.firstPiece + j;
    if (const PieceInfo* piece = pieceOf(scanner, set, number)) {
      candidates.push_back({pieceInput(header, number, piece->path), j, number, false});
    }
  }
  for (int i = 0; i < m; ++i) {
    // Recovery numbers are 1-based and package-wide, so the group's first one sits at index
    // firstRecovery - 1.
    const int slot = set.pngs[static_cast<size_t>(group.firstRecovery - 1 + i)];
    if (slot < 0) continue;
    // Its own header: the group's fields (k above all) differ between groups.
    const RecoveryPngInfo& png = scan.pngs[static_cast<size_t>(slot)];
    candidates.push_back({recoveryInput(png.header, png.path), k + i, 0, false});
  }

  auto pieceName = [&](int number) {
    // With an empty folder this gives only the file name; output paths prepend the target folder.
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
    // Rows of pieces that no remaining candidate supplies.
    std::vector<int> missing;
    for (int j = 0; j < k; ++j) {
      if (!presentRows.count(j)) missing.push_back(j);
    }
    // Decoding needs at least k inputs. For example, k = 5 and m = 2 with two pieces missing and
    // one recovery png left gives 4 inputs, which is less than 5, so the group fails. The usable
    // recovery count shown is 4 - (5 - 2) = 1.
    if (!missing.empty() && static_cast<int>(inputs.size()) < k) {
      result.ok = false;
      result.reason = decimalText(static_cast<int64_t>(missing.size())) + text(" of the ") +
                      decimalText(k) + text(" pngs of group ") + decimalText(g + 1) +
                      text(" are missing or damaged and ") +
                      decimalText(static_cast<int64_t>(inputs.size()) - (k - static_cast<int64_t>(missing.size()))) +
                      text(" of its ") + decimalText(m) + text(" recovery pngs are usable");
      return result;
    }
    std::vector<CodeOutput> outputs;
    if (!missing.empty()) {
      // Each input from the first up to the k-th is given its candidate's row, so the coder knows
      // what each input holds.
      for (size_t i = 0, used = 0; i < inputs.size() && used < static_cast<size_t>(k); ++i, ++used) {
        inputs[i].row = candidates[origin[i]].row;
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
        // In place, the output goes to NAME.part so that finishRepair can decide what to do with
        // the file of the final name.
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
    // Inputs the pass could not read are dropped from the next attempt.
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].failed) {
        candidates[origin[i]].excluded = true;
        excludedMore = true;
      }
    }
    // A read failure that dropped something tries again without it; one that dropped nothing new
    // ends the group as a failure.
    if (code == CodeResult::InputFailed && excludedMore) continue;
    if (code != CodeResult::Done) {
      result.ok = false;
      // Each coder result has its own reason; OutputFailed adds the system's last error text.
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
    // With no usable hash list, the outputs are removed. The group fails if anything was missing,
    // and with nothing missing it ends without any check.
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
    // Pieces whose hash differs from the recorded one for their row are dropped, and the pass is
    // run again without them. Recovery pngs are not compared here.
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Candidate& candidate = candidates[origin[i]];
      if (!candidate.input.recovery &&
          inputs[i].hash != (*hashes)[static_cast<size_t>(candidate.row)]) {
        candidates[origin[i]].excluded = true;
        excludedMore = true;
      }
    }
    // The outputs of this pass were decoded with a bad piece among the inputs, so they are deleted
    // before the retry.
    if (excludedMore) {
      removeOutputs();
      continue;
    }
    // Every rebuilt piece must match its recorded hash; one mismatch removes them all and fails
    // the group.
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
      // A rebuilt piece that also had a candidate of its number replaced a dropped, damaged png.
      // Recovery candidates carry number 0 and never match.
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
  // Only recovery pngs that were dropped are reported as damaged; dropped pieces show through the
  // damaged flag of what replaced them.
  for (const Candidate& candidate : candidates) {
    if (candidate.excluded && candidate.number == 0) {
      result.damagedRecovery.push_back(candidate.input.path);
    }
  }
  return result;
}

}  // namespace

bool RecoveryScan::isRecoveryPng(int tableIndex) const {
  // A linear search over the table indexes of the recovery pngs found.
  return std::find(tableIndexes.begin(), tableIndexes.end(), tableIndex) != tableIndexes.end();
}

const RecoverySet* RecoveryScan::setOfPackage(int index) const {
  // The first set linked to that package index, or null.
  for (const RecoverySet& set : sets) {
    if (set.package == index) return &set;
  }
  return nullptr;
}

RecoveryScan scanRecoveryPngs(const PackageScanner& scanner) {
  RecoveryScan scan;
  const std::vector<PieceInfo>& table = scanner.pieceTable();
  for (size_t i = 0; i < table.size(); ++i) {
    // A recovery png passes every check of a piece but its header's.
    if (!table[i].isPng || table[i].status != PieceStatus::NoHeader) continue;
    RecoveryHeader header;
    // A png whose recovery header does not read is left out.
    if (!readRecoveryPngHeader(table[i].path, header)) continue;
    scan.tableIndexes.push_back(static_cast<int>(i));
    scan.pngs.push_back({table[i].path, header});
  }
  for (size_t p = 0; p < scan.pngs.size(); ++p) {
    const RecoveryHeader& header = scan.pngs[p].header;
    auto set = std::find_if(scan.sets.begin(), scan.sets.end(),
                            [&](const RecoverySet& s) { return samePackage(s.header, header); });
    if (set == scan.sets.end()) {
      RecoverySet fresh;
      fresh.id = formatPackageId(header.id);
      fresh.header = header;
      // The groups are planned from the header's piece and recovery counts, and there is one slot
      // per recovery number, -1 while none was given.
      fresh.groups = planRecoveryGroups(header.pieceCount, header.recoveryCount);
      fresh.pngs.assign(header.recoveryCount, -1);
      for (int i = 0; i < scanner.packageCount(); ++i) {
        // When several scanned packages match, the last one is linked.
        if (belongsTo(scanner.package(i), header)) fresh.package = i;
      }
      scan.sets.push_back(std::move(fresh));
      set = scan.sets.end() - 1;
    }
    // recoveryIndex is 1-based.
    int& slot = set->pngs[header.recoveryIndex - 1u];
    if (slot >= 0) continue;  // the earlier path wins, as with pieces
    slot = static_cast<int>(p);
    ++set->found;
  }
  return scan;
}

RecoveryCount countRecovery(const PackageScanner& scanner, const RecoverySet& set) {
  // A group with more missing pieces than given recovery pngs clears rebuildable. For example, 10
  // pieces and 2 recovery pngs with 3 pieces missing cannot be rebuilt; missingPieces sums over
  // every group.
  RecoveryCount count;
  for (const RecoveryGroup& group : set.groups) {
    int missing = 0;
    for (int j = 0; j < group.dataCount; ++j) {
      if (!pieceOf(scanner, set, group.firstPiece + j)) ++missing;
    }
    int present = 0;
    for (int i = 0; i < group.parityCount; ++i) {
      if (set.pngs[static_cast<size_t>(group.firstRecovery - 1 + i)] >= 0) ++present;
    }
    count.missingPieces += missing;
    if (missing > present) count.rebuildable = false;
  }
  return count;
}

std::u16string recoveryPngName(const RecoveryScan& scan, const RecoverySet& set) {
  // Uses the first given recovery png whose file name yields a png name, else the package id text.
  for (int slot : set.pngs) {
    if (slot < 0) continue;
    const std::u16string& path = scan.pngs[static_cast<size_t>(slot)].path;
    const std::u16string name = pngNameOfRecoveryFile(path.substr(platform::nameOffset(path)));
    if (!name.empty()) return name;
  }
  return set.id;
}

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
  // Stops at the first group that fails; damaged recovery pngs and rebuilt pieces of the groups
  // already visited are still gathered.
  for (size_t g = 0; g < set.groups.size(); ++g) {
    GroupResult group = rebuildGroup(scanner, scan, set, static_cast<int>(g), target, cancel);
    verdict.damagedRecovery.insert(verdict.damagedRecovery.end(), group.damagedRecovery.begin(),
                                   group.damagedRecovery.end());
    rebuilt.insert(rebuilt.end(), group.rebuilt.begin(), group.rebuilt.end());
    if (!group.ok) {
      verdict.state = RecoveryState::BeyondRepair;
      verdict.reason = group.reason;
      break;
    }
  }
  if (verdict.state == RecoveryState::BeyondRepair) {
    // A package that cannot be rebuilt whole keeps nothing rebuilt.
    for (const RebuiltPng& png : rebuilt) platform::removeFile(png.path);
    verdict.rebuilt = std::move(rebuilt);
    // The records stay for the report, but their paths are cleared, which tells prepareRecovery
    // and finishRepair to skip them.
    for (RebuiltPng& png : verdict.rebuilt) png.path.clear();
    return verdict;
  }
  verdict.rebuilt = std::move(rebuilt);
  // With nothing rebuilt, the state stays as a fresh verdict starts it.
  if (!verdict.rebuilt.empty()) verdict.state = RecoveryState::Repairable;
  return verdict;
}

namespace {

bool isGivenPiece(const PackageScanner& scanner, const std::u16string& path) {
  // Looks only at the first table entry with that path.
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (piece.path == path) return piece.isPiece;
  }
  return false;
}

// Moves `path` aside to a free PATH.damaged name; the new name, or empty.
std::u16string moveAside(const std::u16string& path) {
  // Tries NAME.damaged, then NAME.damaged2 and on up to NAME.damaged99, skipping names that
  // already exist; returns empty when no move succeeds.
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
  // The text names the final path that was not written and the reason.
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
    // Expects the ".part" ending that rebuildGroup adds for in-place targets.
    const std::u16string final = part.substr(0, part.size() - 5);  // without ".part"
    // Cleared first, so any failure below leaves an empty path, and only a completed move sets it
    // again.
    png.path.clear();
    const bool occupied = platform::queryPath(final).kind != platform::PathKind::Unreadable;
    const bool given =
        std::find(droppedPaths.begin(), droppedPaths.end(), final) != droppedPaths.end();
    // A file in the way is moved aside only when it is the damaged piece or
    // a given png that is no piece at all; a good file is never touched.
    const bool damagedInTheWay =
        occupied && (final == png.damagedPath || (given && !isGivenPiece(scanner, final)));
    // A file of that name that is neither the damaged piece nor a given non-piece png stays; the
    // rebuilt .part is removed and the failure reported.
    if (occupied && !damagedInTheWay) {
      platform::removeFile(part);
      repairFailed(verdict, final, u"a file of that name is in the way and is not one of the given pngs",
                   host);
      continue;
    }
    // The damaged file in the way is moved to a free .damaged name first; if that fails, nothing
    // is written.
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
    // The final name is free now. A failed move removes the .part and reports the system's error.
    if (!platform::moveFile(part, final, false)) {
      const int error = platform::lastError();
      platform::removeFile(part);
      repairFailed(verdict, final, platform::errorText(error), host);
      continue;
    }
    png.path = final;
  }
}

// Damaged recovery pngs are reported first, then the failure or, when restoring, each rebuilt
// piece.
void reportVerdict(const RecoveryVerdict& verdict, JobHost& host, bool repairing) {
  for (const std::u16string& path : verdict.damagedRecovery) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.code = MessageCode::RecoveryPngDamaged;
    message.packageId = verdict.id;
    message.path = path;
    message.text = u"Package " + verdict.id + u": recovery png " + path +
                   u" is damaged and was not used.";
    host.showMessage(message);
  }
  if (verdict.state == RecoveryState::BeyondRepair) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::PackageBeyondRepair;
    message.packageId = verdict.id;
    message.reason = verdict.reason;
    message.text = u"Package " + verdict.id + u" cannot be rebuilt: " + verdict.reason +
                   (repairing ? u"." : u"; it was not restored.");
    host.showMessage(message);
    return;
  }
  if (repairing) return;  // the repair names what it wrote itself
  for (const RebuiltPng& png : verdict.rebuilt) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.code = MessageCode::PngRebuilt;
    message.packageId = verdict.id;
    // A damaged piece is named by its path; a missing one by the file name it would have had.
    message.path = png.damaged ? png.damagedPath : png.name;
    message.reason = png.damaged ? u"damaged" : u"missing";
    message.text = u"Package " + verdict.id + u": rebuilt " + png.name + u" (" + message.reason +
                   (png.damaged ? u": " + png.damagedPath : std::u16string()) +
                   u") from its recovery pngs.";
    host.showMessage(message);
  }
}

// Values are narrowed to the header's 16-bit and 32-bit fields.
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
  // With a single piece, that piece is also the last, so its size is the last size.
  header.width = static_cast<uint32_t>(pieceCount == 1 ? lastWidth : width);
  header.height = static_cast<uint32_t>(pieceCount == 1 ? lastHeight : height);
  header.lastWidth = static_cast<uint32_t>(lastWidth);
  header.lastHeight = static_cast<uint32_t>(lastHeight);
  header.bitDepth = sixteenBit ? 16 : 8;
  header.alpha = alpha;
  return header;
}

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
  // No groups are planned when the count does not fit the pieces; the reason gives the largest
  // count that would.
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
  // A parity accumulator is used only when it is complete and matches this header; otherwise the
  // parity is coded from the piece files.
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
    // A group without recovery pngs has nothing to write.
    if (group.parityCount == 0) continue;
    RecoveryHeader h = header;
    // Each png's header carries its group's fields on top of the package's.
    h.group = static_cast<uint16_t>(g + 1);
    h.firstPiece = static_cast<uint16_t>(group.firstPiece);
    h.dataCount = static_cast<uint16_t>(group.dataCount);
    h.parityCount = static_cast<uint16_t>(group.parityCount);
    std::vector<CodeInput> inputs;
    for (int j = 0; j < group.dataCount; ++j) {
      CodeInput input = pieceInput(h, group.firstPiece + j,
                                   pieces[static_cast<size_t>(group.firstPiece - 1 + j)]);
      input.row = j;
      inputs.push_back(input);
    }
    std::vector<CodeOutput> outputs;
    for (int i = 0; i < group.parityCount; ++i) {
      // parityIndex counts within the group, while recoveryIndex numbers the recovery pngs across
      // the package.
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
      const std::u16string name = recoveryFileName(folder, pngName, h.recoveryIndex, recoveryCount);
      // Written under NAME.part, while the final name is remembered for the rename at the end.
      output.path = name + u".part";
      finals.push_back(name);
      outputs.push_back(output);
    }
    const CodeResult code =
        parity ? parity->writeGroup(static_cast<int>(g), outputs, encoding, cancel)
               : runCodePass(group.dataCount, group.parityCount, symbol, inputs, outputs, encoding,
                             cancel);
    if (code != CodeResult::Done) {
      // The failed group's final names are dropped from finals; removeAll then deletes the .part
      // files of the groups already done.
      finals.resize(finals.size() - outputs.size());
      removeAll();
      outcome.cancelled = code == CodeResult::Cancelled;
      for (const CodeInput& input : inputs) {
        // The last input that failed to read is named; a write failure names the group's first
        // output instead.
        if (input.failed) outcome.failedPath = input.path;
      }
      if (code == CodeResult::OutputFailed) outcome.failedPath = outputs.front().path;
      outcome.reason = code == CodeResult::InputFailed
                           ? text(parity ? "the parity cannot be read from its scratch file"
                                         : "a package png cannot be read back")
                       : code == CodeResult::OutOfMemory ? text("out of memory")
                       : code == CodeResult::Cancelled   ? text("cancelled")
                                                         : text("a recovery png cannot be written");
      return outcome;
    }
    for (const CodeOutput& output : outputs) parts.push_back(output.path);
  }
  // Every recovery png complete: only now do they get their own names.
  for (size_t i = 0; i < parts.size(); ++i) {
    // Each .part is moved to its final name only after every group has succeeded.
    if (!platform::moveFile(parts[i], finals[i], false)) {
      outcome.failedPath = finals[i];
      outcome.reason = platform::errorText(platform::lastError());
      // On a failed rename, the files already renamed are moved back to their .part names, so that
      // removeAll deletes every one.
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

std::u16string recoveryGuaranteeText(const std::vector<RecoveryGroup>& groups) {
  // No groups gives empty text. One group of 10 pieces and 3 recovery pngs reads "any 3 of its 13
  // pngs ...".
  if (groups.empty()) return {};
  int recovery = 0;
  for (const RecoveryGroup& group : groups) recovery += group.parityCount;
  if (groups.size() == 1) {
    const RecoveryGroup& group = groups.front();
    return text("any ") + decimalText(group.parityCount) + text(" of its ") +
           decimalText(group.dataCount + group.parityCount) +
           text(" pngs may be lost or damaged and the package still restores whole");
  }
  // With several groups, guaranteedLosses is the count every group survives. When that count times
  // the group count falls short of the total recovery pngs, some groups survive one more.
  return text("coded in ") + decimalText(static_cast<int64_t>(groups.size())) +
         text(" groups of up to ") + decimalText(kMaxGroupPieces) +
         text(" pngs; in every group any ") + decimalText(guaranteedLosses(groups)) +
         text(" of its pngs (pieces or recovery pngs) may be lost or damaged") +
         (guaranteedLosses(groups) * static_cast<int>(groups.size()) != recovery
              ? text(", some groups one more")
              : std::u16string());
}

}  // namespace pixcrate
