#include "jobs/read_job.h"

#include "platform/platform.h"

namespace pixcrate {

namespace {

// Keeps each entry's record and nothing of its contents.
class ListingOutput : public RestoreOutput {
 public:
  explicit ListingOutput(std::vector<ListedPackage>& packages) : packages_(packages) {}
  void beginPackage(const std::u16string& folder) override {
    ListedPackage package;
    package.id = folder.substr(platform::nameOffset(folder));
    packages_.push_back(std::move(package));
  }
  OutputStep beginEntry(const EntryMeta& entry, const uint8_t*, size_t) override {
    path_ = entry.name;
    packages_.back().entries.push_back(entry);
    return OutputStep::Skip;
  }
  OutputStep write(const uint8_t*, size_t) override { return OutputStep::Continue; }
  OutputStep endEntry() override { return OutputStep::Continue; }
  const std::u16string& currentPath() const override { return path_; }

 private:
  std::vector<ListedPackage>& packages_;
  std::u16string path_;
};

}  // namespace

bool ScanFacts::anyComplete() const {
  for (const PackageFacts& package : packages) {
    if (package.complete) return true;
  }
  return false;
}

ScanFacts ReadJob::scan(const std::vector<std::u16string>& paths,
                        const std::optional<std::u16string>& destination) {
  paths_ = paths;
  scanner_.scanDroppedPngs(paths);
  if (destination) scanner_.groupPieces(*destination);
  ScanFacts facts;
  facts.destination = scanner_.destination().value_or(std::u16string());
  for (int i = 0; i < scanner_.packageCount(); ++i) {
    const PackageInfo& package = scanner_.package(i);
    PackageFacts p;
    p.number = i + 1;
    p.id = package.id;
    p.complete = package.complete();
    p.points = scanner_.packagePoints(i);
    p.hasPassword = p.points != 0;
    p.sealed = packageIsSealed(scanner_, i);
    p.entryCount = package.entryCount;
    p.pngCount = package.pieceCount;
    for (const PieceInfo* piece : package.pieces) {
      p.pngs.push_back(piece ? std::optional<std::u16string>(piece->path) : std::nullopt);
    }
    facts.packages.push_back(std::move(p));
  }
  for (const PieceInfo& piece : scanner_.pieceTable()) {
    if (piece.isPiece) continue;
    OtherFile other;
    other.path = piece.path;
    const platform::PathInfo info = platform::queryPath(piece.path);
    other.missing = info.kind == platform::PathKind::Unreadable;
    other.error = info.error;
    other.reason = platform::fromUtf8(pieceStatusText(piece.status));
    facts.others.push_back(std::move(other));
  }
  return facts;
}

int64_t ReadJob::progressRange(int memoryLevel) const {
  return planRestoreSteps(scanner_, memoryLevel).barRange;
}

RestoreOutcome ReadJob::restore(int memoryLevel, JobHost& host) {
  host.setProgressRange(progressRange(memoryLevel));
  return runRestoreJob(scanner_, extractor_, memoryLevel, host);
}

ListOutcome ReadJob::list(int memoryLevel, JobHost& host) {
  ListOutcome outcome;
  ListingOutput output(outcome.packages);
  host.setProgressRange(progressRange(memoryLevel));
  outcome.read = runReadJob(scanner_, extractor_, memoryLevel, host, &output, false);
  for (size_t k = 0; k < outcome.packages.size() && k < outcome.read.results.size(); ++k) {
    outcome.packages[k].result = outcome.read.results[k].result;
  }
  return outcome;
}

RestoreOutcome ReadJob::verify(int memoryLevel, JobHost& host) {
  DiscardOutput output;
  host.setProgressRange(progressRange(memoryLevel));
  return runReadJob(scanner_, extractor_, memoryLevel, host, &output, true);
}

std::u16string ReadJob::reportText() const { return pixcrate::reportText(scanner_); }

CxpExportOutcome ReadJob::exportCxp(const std::u16string& folder, platform::Clock& clock) {
  CxpExportOutcome outcome;
  const std::u16string target =
      folder.empty() ? firstDropFolder(paths_) : platform::withTrailingSeparator(folder);
  if (!target.empty()) platform::makeDirectories(target);
  for (int i = 0; i < scanner_.packageCount(); ++i) {
    const int points = scanner_.packagePoints(i);
    if (points == 0) continue;
    ++outcome.withPassword;
    const std::u16string name = cxpFileName(target, scanner_.package(i).id, points);
    if (packageIsSealed(scanner_, i)) {
      // Its header holds the sealed marker, which opens nothing.
      outcome.refused.push_back(scanner_.package(i).id +
                                u": the package is sealed; its password is not stored in it, so "
                                u"a cxp file would be of no use");
      continue;
    }
    if (exportCxpFile(scanner_, target, i, keys_, clock)) {
      outcome.written.push_back(name);
    } else {
      outcome.failed.push_back(name + u": " + platform::errorText(platform::lastError()));
    }
  }
  return outcome;
}

}  // namespace pixcrate
