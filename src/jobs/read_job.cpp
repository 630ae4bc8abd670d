/*
 * Drives the read side over one scanner. scan recognises and groups the dropped pngs, finds checks
 * and recovery pngs, refuses pieces whose shape differs from what their package records, regroups,
 * and returns ScanFacts. restore, list and verify all go through read: recovery pngs first rebuild
 * what is missing or damaged into a temporary folder, a rescan puts the rebuilt pieces in front,
 * every package is read to its end, and the rebuilt files are removed. repair writes rebuilt
 * pieces beside the package's pngs instead. paths_, recovery_ and checks_ are set by scan and used
 * by every later step, so scan comes first.
 */
#include "jobs/read_job.h"

#include <filesystem>
#include <random>
#include <set>

#include "jobs/report.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// Keeps each entry's record and nothing of its contents.
class ListingOutput : public RestoreOutput {
 public:
  // Holds a reference to the caller's vector, which must outlive this output; every record it
  // makes lands there.
  explicit ListingOutput(std::vector<ListedPackage>& packages) : packages_(packages) {}
  // Each package opens a new record whose id is the last component of the package folder; the
  // entries that follow go to the most recent record.
  void beginPackage(const std::u16string& folder) override {
    ListedPackage package;
    package.id = folder.substr(platform::nameOffset(folder));
    packages_.push_back(std::move(package));
  }
  // Returns Skip so that no contents are delivered. While entries are held, an entry is only
  // remembered here and is listed by endEntry instead.
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t*, size_t) override {
    path_ = entry.name;
    entry_ = entry;
    if (!hold_) packages_.back().entries.push_back(entry);
    return OutputStep::Skip;
  }
  // Nothing is kept of the contents; Continue lets the read go on.
  OutputStep write(const uint8_t*, size_t) override { return OutputStep::Continue; }
  OutputStep endEntry() override {
    // Checked reading lists an entry once the pieces it lies in proved
    // intact.
    if (hold_) held_.push_back(entry_);
    return OutputStep::Continue;
  }
  const std::u16string& currentPath() const override { return path_; }
  void holdEntries(bool on) override { hold_ = on; }
  // Appends the held entries, in the order they ended, to the current package's list and forgets
  // them.
  void commitHeld() override {
    std::vector<EntryMeta>& listed = packages_.back().entries;
    listed.insert(listed.end(), held_.begin(), held_.end());
    held_.clear();
  }
  // The flag is not used here; the held entries are dropped from the listing, and their names are
  // returned for the caller to report.
  std::vector<std::u16string> discardHeld(bool) override {
    std::vector<std::u16string> names;
    for (const EntryMeta& entry : held_) names.push_back(entry.name);
    held_.clear();
    return names;
  }

 private:
  std::vector<ListedPackage>& packages_;
  std::u16string path_;
  // Copy of the entry being read, pushed onto held_ when it ends while holding.
  EntryMeta entry_;
  // Set by holdEntries; while on, beginEntry lists nothing and endEntry holds the entry instead.
  bool hold_ = false;
  std::vector<EntryMeta> held_;
};

// What a package records of its pngs: from its checks png or a recovery
// png when one was given, else from its pieces, where two or more agree.
struct RecordedShape {
  bool known = false;  // the kind
  int bitDepth = 0;
  bool alpha = false;
  bool dimensions = false;  // of the pieces before the last
  uint32_t width = 0, height = 0;
  // Only shapeOf sets this; shapeFromPieces leaves it false, so the last piece's size goes
  // unchecked when the shape comes from votes.
  bool lastDimensions = false;
  uint32_t lastWidth = 0, lastHeight = 0;
};

// Accepts any header with these fields, a checks header or a recovery header. All three flags are
// set because such a header records the kind and both sizes.
template <typename Header>
RecordedShape shapeOf(const Header& h) {
  RecordedShape shape;
  shape.known = shape.dimensions = shape.lastDimensions = true;
  shape.bitDepth = h.bitDepth;
  shape.alpha = h.alpha;
  shape.width = h.width;
  shape.height = h.height;
  shape.lastWidth = h.lastWidth;
  shape.lastHeight = h.lastHeight;
  return shape;
}

// For each present piece, counts how many present pieces share its kind and, among pieces before
// the last, its size. The highest count wins, and on a tie the earlier piece keeps it.
RecordedShape shapeFromPieces(const PackageInfo& package) {
  RecordedShape shape;
  // The kind and the dimensions most pieces share, if two at least do.
  int kindVotes = 0, sizeVotes = 0;
  for (const PieceInfo* a : package.pieces) {
    if (!a) continue;
    int sameKind = 0, sameSize = 0;
    for (const PieceInfo* b : package.pieces) {
      if (!b) continue;
      sameKind += a->bitDepth == b->bitDepth && a->alpha == b->alpha ? 1 : 0;
      // The last piece may be smaller, so only pieces numbered below the count vote on size, and a
      // last piece scores 0.
      const bool bothBeforeLast = a->pieceNumber < a->pieceCount && b->pieceNumber < b->pieceCount;
      sameSize += bothBeforeLast && a->width == b->width && a->height == b->height ? 1 : 0;
    }
    if (sameKind > kindVotes) {
      kindVotes = sameKind;
      shape.bitDepth = a->bitDepth;
      shape.alpha = a->alpha;
    }
    if (sameSize > sizeVotes) {
      sizeVotes = sameSize;
      shape.width = a->width;
      shape.height = a->height;
    }
  }
  // Needs two agreeing pieces and a strict majority of those found. Four found with 16, 16, 8, 16
  // bits gives 3 votes and 6 > 4, so it is known. Two of four agreeing gives 4 > 4, which is
  // false, so no piece is refused for its kind.
  shape.known = kindVotes >= 2 && 2 * kindVotes > package.piecesFound;
  // Two pieces of equal size are enough to fix the size.
  shape.dimensions = sizeVotes >= 2;
  return shape;
}

// Why a piece does not fit what its package records; empty when it does.
std::u16string misfit(const PieceInfo& piece, const RecordedShape& shape) {
  const auto dims = [](uint32_t w, uint32_t h) {
    return decimalText(w) + u" x " + decimalText(h);
  };
  // Bit depth is checked first, then alpha, then size; the first difference is the reason, and
  // fields the shape does not know are skipped.
  if (shape.known && piece.bitDepth != shape.bitDepth) {
    return u"converted from " + decimalText(shape.bitDepth) + u" to " +
           decimalText(piece.bitDepth) + u" bits per channel";
  }
  if (shape.known && piece.alpha != shape.alpha) {
    return shape.alpha ? u"its alpha channel was dropped" : u"an alpha channel was added to it";
  }
  // The last piece is compared with the recorded last size, the others with the common size.
  const bool last = piece.pieceNumber == piece.pieceCount;
  const bool knownSize = last ? shape.lastDimensions : shape.dimensions;
  const uint32_t width = last ? shape.lastWidth : shape.width;
  const uint32_t height = last ? shape.lastHeight : shape.height;
  if (knownSize && (piece.width != width || piece.height != height)) {
    return u"resized to " + dims(piece.width, piece.height) + u" from " + dims(width, height);
  }
  return {};
}

// The reason given for a png that is not read as a piece.
std::u16string notAPieceReason(const PieceInfo& piece) {
  // Any status but Converted is worded by its own status text; Converted is worded by the kind of
  // conversion.
  if (piece.status != PieceStatus::Converted) {
    return platform::fromUtf8(pieceStatusText(piece.status));
  }
  std::u16string how;
  switch (piece.conversion) {
    case PieceConversion::EightBits:
      how = u"converted from " + decimalText(piece.convertedFromBitDepth) + u" to " +
            decimalText(piece.bitDepth) + u" bits per channel";
      break;
    case PieceConversion::AlphaDropped: how = u"its alpha channel was dropped"; break;
    case PieceConversion::None: how = u"converted"; break;
  }
  return u"a png of package " + formatPackageId(piece.idBytes) + u", " + how +
         u": it cannot be read as one of its pieces";
}

}  // namespace

// True for a complete package, or for one with at least one recovery png given whose missing
// pieces counting says can be rebuilt.
bool ScanFacts::anyComplete() const {
  for (const PackageFacts& package : packages) {
    if (package.complete || (package.recoveryFound > 0 && package.rebuildable)) return true;
  }
  return false;
}

ScanFacts ReadJob::scan(const std::vector<std::u16string>& paths,
                        const std::optional<std::u16string>& destination) {
  // Kept for the rescans done here and in prepareRecovery, and for rebuildPackage.
  paths_ = paths;
  verdicts_.clear();
  scanner_.scanDroppedPngs(paths);
  // groupPieces runs only with a destination here. The refusal rescan and the facts read
  // destination() with an empty fallback.
  if (destination) scanner_.groupPieces(*destination);
  // Checks pngs are read before choosing among copies, because their records tell an intact copy
  // from an altered one.
  checks_ = scanChecksPngs(scanner_);
  // Of several copies of a piece, an intact one wins, whatever the order.
  const std::vector<std::u16string> preferred =
      pathsPreferringIntactCopies(scanner_, checks_, paths_);
  // An empty result keeps the first scan. Otherwise the reordered paths are scanned again so that
  // each intact copy comes first.
  if (!preferred.empty()) {
    paths_ = preferred;
    scanner_.scanDroppedPngs(paths_);
    if (destination) scanner_.groupPieces(*destination);
  }
  // Read only after the final path order is settled, so that set.package indexes refer to this
  // grouping.
  recovery_ = scanRecoveryPngs(scanner_);
  // A piece whose header reads but whose dimensions or kind are not those
  // its package records was converted: it is named and not read as a
  // piece (a package with recovery pngs rebuilds it like a lost one).
  std::vector<std::pair<const PieceInfo*, std::u16string>> misfits;
  for (int i = 0; i < scanner_.packageCount(); ++i) {
    const PackageInfo& package = scanner_.package(i);
    RecordedShape shape;
    // The shape comes from a checks png first, then from a recovery header, and only then from the
    // pieces' votes.
    if (const ChecksPng* checks = checks_.forPackage(package)) {
      shape = shapeOf(checks->header);
    } else if (const RecoverySet* set = recovery_.setOfPackage(i)) {
      shape = shapeOf(set->header);
    } else {
      shape = shapeFromPieces(package);
    }
    for (const PieceInfo* piece : package.pieces) {
      if (!piece) continue;
      std::u16string why = misfit(*piece, shape);
      if (!why.empty()) misfits.emplace_back(piece, std::move(why));
    }
  }
  // Reasons are kept by path so that the other-files list below can show the shape reason instead
  // of the bare status text.
  std::vector<std::pair<std::u16string, std::u16string>> misfitReasons;
  if (!misfits.empty()) {
    const std::vector<PieceInfo>& table = scanner_.pieceTable();
    for (auto& [piece, why] : misfits) {
      misfitReasons.emplace_back(piece->path, std::move(why));
      // The piece pointers point into pieceTable, so their offset from its start is the table
      // index.
      scanner_.refusePiece(static_cast<int>(piece - table.data()), PieceStatus::OtherShape);
    }
    // Refusing pieces changes the grouping, so the packages are regrouped, and the recovery and
    // checks scans are redone against the new package indexes.
    scanner_.groupPieces(scanner_.destination().value_or(std::u16string()));
    recovery_ = scanRecoveryPngs(scanner_);
    checks_ = scanChecksPngs(scanner_);
  }
  ScanFacts facts;
  facts.destination = scanner_.destination().value_or(std::u16string());
  for (int i = 0; i < scanner_.packageCount(); ++i) {
    const PackageInfo& package = scanner_.package(i);
    PackageFacts p;
    p.number = i + 1;
    p.id = package.id;
    p.complete = package.complete();
    p.points = scanner_.packagePoints(i);
    // Derived from the points: 0 means no password.
    p.hasPassword = p.points != 0;
    p.sealed = packageIsSealed(scanner_, i);
    p.entryCount = package.entryCount;
    p.pngCount = package.pieceCount;
    for (const PieceInfo* piece : package.pieces) {
      // Each slot holds the path of piece number k, or nullopt where no png of that number was
      // given.
      p.pngs.push_back(piece ? std::optional<std::u16string>(piece->path) : std::nullopt);
    }
    if (const ChecksPng* checks = checks_.forPackage(package)) {
      p.checksPng = checks->path;
      p.checksIntact = checks->status == ChecksPngStatus::Intact;
    }
    facts.packages.push_back(std::move(p));
  }
  // Packages of recovery pngs: those whose pieces were found get their
  // counts, the others are listed after them.
  for (const RecoverySet& set : recovery_.sets) {
    PackageFacts* p = nullptr;
    // facts.packages was filled in scanner order, so a set's package index selects its facts
    // directly.
    if (set.package >= 0) {
      p = &facts.packages[static_cast<size_t>(set.package)];
    } else {
      // A set matching no scanned package gets its own entry, numbered after the others, with
      // every png slot empty.
      PackageFacts fresh;
      fresh.number = static_cast<int>(facts.packages.size()) + 1;
      fresh.id = set.id;
      fresh.entryCount = set.header.entryCount;
      fresh.pngCount = set.header.pieceCount;
      fresh.pngs.assign(set.header.pieceCount, std::nullopt);
      facts.packages.push_back(std::move(fresh));
      p = &facts.packages.back();
    }
    p->recoveryCount = set.header.recoveryCount;
    p->recoveryFound = set.found;
    // Counting alone decides this; whether the pngs actually decode is found out only by
    // rebuildPackage.
    p->rebuildable = countRecovery(scanner_, set).rebuildable;
    for (int slot : set.pngs) {
      if (slot >= 0) p->recoveryPngs.push_back(recovery_.pngs[static_cast<size_t>(slot)].path);
    }
  }
  const std::vector<PieceInfo>& table = scanner_.pieceTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const PieceInfo& piece = table[i];
    // Anything in the table that is not a piece, a recovery png or a checks png is listed as
    // another file.
    if (piece.isPiece || recovery_.isRecoveryPng(static_cast<int>(i)) ||
        checks_.isChecksPng(piece.path)) {
      continue;
    }
    OtherFile other;
    other.path = piece.path;
    const platform::PathInfo info = platform::queryPath(piece.path);
    // Missing means queryPath could not read the path at all; the error is kept to say why.
    other.missing = info.kind == platform::PathKind::Unreadable;
    other.error = info.error;
    other.reason = notAPieceReason(piece);
    // A refused misfit's reason replaces the status text, and the last matching path wins.
    for (const auto& [path, why] : misfitReasons) {
      if (path == piece.path) other.reason = why;
    }
    facts.others.push_back(std::move(other));
  }
  return facts;
}

int64_t ReadJob::progressRange(int memoryLevel) const {
  // Planned from the scanner's current grouping; read calls this after prepareRecovery so that the
  // rebuilt pieces are counted.
  return planRestoreSteps(scanner_, memoryLevel).barRange;
}

namespace {

// A folder of this reader's own for rebuilt pieces, in the system's
// temporary folder; empty when none could be made.
std::u16string makeRebuildFolder() {
  std::error_code error;
  // Without a temporary folder nothing is made and the caller gets an empty path.
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  // Up to 16 random names are tried; a name whose folder cannot be created is skipped for another.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::u16string folder =
        platform::joinPath(temp.u16string(), u"pixcrate-rebuild-" + decimalText(random()));
    if (platform::createDirectory(folder)) return platform::withTrailingSeparator(folder);
  }
  return {};
}

}  // namespace

// Returns how many sets ended beyond repair; read adds that number to the failures.
int ReadJob::prepareRecovery(JobHost& host) {
  verdicts_.clear();
  if (recovery_.sets.empty()) return 0;
  const std::u16string destination = scanner_.destination().value_or(std::u16string());
  std::set<std::u16string> excluded;
  std::vector<std::u16string> rebuilt;
  int beyond = 0;
  for (const RecoverySet& set : recovery_.sets) {
    // A cancel stops before the next set; the sets already handled keep their verdicts and rebuilt
    // files.
    if (host.cancelRequested.load()) break;
    // The folder is made once, on the first set, and reused until removeRebuilt clears it.
    if (rebuildFolder_.empty()) rebuildFolder_ = makeRebuildFolder();
    RecoveryVerdict verdict;
    if (rebuildFolder_.empty()) {
      verdict.id = set.id;
      verdict.state = RecoveryState::BeyondRepair;
      verdict.reason = u"no temporary folder for the rebuilt pngs could be made";
    } else {
      RebuildTarget target;
      target.folder = rebuildFolder_;
      target.pngName = recoveryPngName(recovery_, set);
      verdict = rebuildPackage(scanner_, recovery_, set, target, paths_, &host.cancelRequested);
    }
    reportVerdict(verdict, host, false);
    // Every piece of a package beyond repair is left out of the rescan, so that package reads as
    // incomplete.
    if (verdict.state == RecoveryState::BeyondRepair) {
      ++beyond;
      // Nothing of it is read: a package that cannot be rebuilt restores nothing.
      if (set.package >= 0) {
        for (const PieceInfo* piece : scanner_.package(set.package).pieces) {
          if (piece) excluded.insert(piece->path);
        }
      }
    }
    for (const RebuiltPng& png : verdict.rebuilt) {
      // Empty paths are those rebuildPackage cleared when a package could not be rebuilt whole.
      if (png.path.empty()) continue;
      rebuilt.push_back(png.path);
      rebuiltFiles_.push_back(png.path);
      // The damaged png that a rebuilt piece replaces is left out of the rescan.
      if (png.damaged) excluded.insert(png.damagedPath);
    }
    // A damaged png that claims a piece's number would take its slot again.
    excluded.insert(verdict.damagedPieces.begin(), verdict.damagedPieces.end());
    verdicts_.push_back(std::move(verdict));
  }
  // When nothing was rebuilt or excluded, the scan stands and no rescan is done.
  if (rebuilt.empty() && excluded.empty()) return beyond;
  // Rebuilt pieces first, so that they win over any other png of their number.
  std::vector<std::u16string> paths = rebuilt;
  // The rebuilt paths are not in paths_, so they appear only once, ahead of every kept given path.
  for (const std::u16string& path : paths_) {
    if (!excluded.count(path)) paths.push_back(path);
  }
  // Regrouped with the destination read before the rescan, so restored packages still go where the
  // scan said.
  scanner_.scanDroppedPngs(paths);
  scanner_.groupPieces(destination);
  return beyond;
}

void ReadJob::removeRebuilt() {
  // Each rebuilt file is removed first, then the folder it was written into.
  for (const std::u16string& path : rebuiltFiles_) platform::removeFile(path);
  rebuiltFiles_.clear();
  if (!rebuildFolder_.empty()) platform::removeFolder(rebuildFolder_);
  rebuildFolder_.clear();
}

namespace {

// A package whose only checks png is damaged is read without checks, and
// says so: nothing then tells its pieces from altered ones.
int reportDamagedChecks(const PackageScanner& scanner, const ChecksScan& checks, JobHost& host) {
  // Counts packages whose checks png was found but is not intact; read adds the count to the
  // failures.
  int damaged = 0;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const ChecksPng* png = checks.forPackage(package);
    if (!png || png->status == ChecksPngStatus::Intact) continue;
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::ChecksPngDamaged;
    message.packageId = package.id;
    message.path = png->path;
    message.text = u"Package " + package.id + u": its checks png " + png->path +
                   u" is damaged; the package is read without checks.";
    host.showMessage(message);
    ++damaged;
  }
  return damaged;
}

}  // namespace

RestoreOutcome ReadJob::read(int memoryLevel, JobHost& host, RestoreOutput* output, bool checking,
                             bool keepDamaged) {
  // Has to run first: it may rescan, and the progress range and the read checks below must see the
  // rebuilt pieces.
  const int beyond = prepareRecovery(host);
  host.setProgressRange(progressRange(memoryLevel));
  const int checksDamaged = reportDamagedChecks(scanner_, checks_, host);
  // keepDamaged is passed on to makeReadChecks.
  const ReadChecks checks = makeReadChecks(scanner_, checks_, keepDamaged);
  // Every read goes to the end, as a check does: whatever makes a check
  // fail makes a restore or a listing fail too.
  RestoreOutcome outcome = runReadJob(scanner_, extractor_, memoryLevel, host, output, true,
                                      kStepChunkBytes, &checks, checking);
  // Packages beyond repair and damaged checks pngs count as failures beside those of the read
  // itself.
  outcome.failed += beyond + checksDamaged;
  outcome.recovery = verdicts_;
  // The rebuilt pieces and their folder are removed once the read returns, whatever its outcome.
  removeRebuilt();
  return outcome;
}

RestoreOutcome ReadJob::restore(int memoryLevel, JobHost& host) {
  // A null output sends entries to the file system; messages are worded as a restore's, and the
  // keepDamaged_ setting applies.
  return read(memoryLevel, host, nullptr, false, keepDamaged_);
}

ListOutcome ReadJob::list(int memoryLevel, JobHost& host) {
  ListOutcome outcome;
  ListingOutput output(outcome.packages);
  // A listing writes nothing: its messages are a check's.
  outcome.read = read(memoryLevel, host, &output, true, false);
  // Results are paired with listed packages by index, and only as far as the shorter list reaches.
  for (size_t k = 0; k < outcome.packages.size() && k < outcome.read.results.size(); ++k) {
    outcome.packages[k].result = outcome.read.results[k].result;
  }
  return outcome;
}

RestoreOutcome ReadJob::verify(int memoryLevel, JobHost& host) {
  // The contents are read and thrown away, with messages worded as a check's and damaged files not
  // kept.
  DiscardOutput output;
  return read(memoryLevel, host, &output, true, false);
}

// Unlike read, this writes each set's rebuilt pieces beside the package's own pngs, and nothing is
// read afterwards.
std::vector<RecoveryVerdict> ReadJob::repair(JobHost& host) {
  std::vector<RecoveryVerdict> verdicts;
  for (const RecoverySet& set : recovery_.sets) {
    if (host.cancelRequested.load()) break;
    // Beside the package's pngs: the folder of its first piece, else of its
    // first recovery png.
    std::u16string folder;
    if (set.package >= 0) {
      const int first = scanner_.firstPresentPiece(set.package);
      // Takes the full path of the first present piece; the file name is cut off below.
      if (first >= 0) folder = scanner_.package(set.package).pieces[static_cast<size_t>(first)]->path;
    }
    if (folder.empty()) {
      for (int slot : set.pngs) {
        if (slot >= 0) {
          folder = recovery_.pngs[static_cast<size_t>(slot)].path;
          break;
        }
      }
    }
    // Keeps only the folder part of the chosen path, with its separator.
    folder = folder.substr(0, platform::nameOffset(folder));
    RebuildTarget target;
    target.folder = folder;
    target.pngName = recoveryPngName(recovery_, set);
    // In place, rebuilt pieces are written as NAME.part, and finishRepair moves them to their own
    // names.
    target.inPlace = true;
    RecoveryVerdict verdict =
        rebuildPackage(scanner_, recovery_, set, target, paths_, &host.cancelRequested);
    reportVerdict(verdict, host, true);
    finishRepair(verdict, paths_, scanner_, host);
    verdicts.push_back(std::move(verdict));
  }
  // The scan is released after the last set, so a further read needs a new scan.
  scanner_.releaseAll();
  return verdicts;
}

std::u16string ReadJob::reportText() const {
  return pixcrate::reportText(scanner_, &recovery_, &checks_);
}

CxpExportOutcome ReadJob::exportCxp(const std::u16string& folder, platform::Clock& clock,
                                    bool keepExisting) {
  CxpExportOutcome outcome;
  const std::u16string target =
      folder.empty() ? firstDropFolder(paths_) : platform::withTrailingSeparator(folder);
  if (!target.empty()) platform::makeDirectories(target);
  for (int i = 0; i < scanner_.packageCount(); ++i) {
    const int points = scanner_.packagePoints(i);
    // Packages without a password are skipped and not counted.
    if (points == 0) continue;
    ++outcome.withPassword;
    // The name is made before the sealed test so that a failure can name the file that was not
    // written.
    const std::u16string name = cxpFileName(target, scanner_.package(i).id, points);
    if (packageIsSealed(scanner_, i)) {
      // Its header holds the sealed marker, which opens nothing.
      outcome.refused.push_back(scanner_.package(i).id +
                                u": the package is sealed; its password is not stored in it, so "
                                u"a cxp file would be of no use");
      continue;
    }
    // Only packages that are not sealed reach the writer; its failure is reported with the
    // system's last error.
    if (exportCxpFile(scanner_, target, i, keys_, clock, keepExisting)) {
      outcome.written.push_back(name);
    } else {
      outcome.failed.push_back(name + u": " + platform::errorText(platform::lastError()));
    }
  }
  return outcome;
}

}  // namespace pixcrate
