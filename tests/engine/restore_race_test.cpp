// A restore into a folder someone else can write to, while they keep
// swapping its folders for links to a folder outside it: nothing may ever
// be created or changed outside the destination.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/package/extractor.h"
#include "engine/package/package_scanner.h"
#include "package_fixtures.h"

namespace pixcrate::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 12;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 12;

std::u16string folderName(int k) {
  std::u16string name = u"d";
  name += platform::fromUtf8(std::to_string(10 + k));
  return name;
}

// Swaps each victim for a link to `outside` and back, as fast as it can,
// until told to stop. Folders the restore holds may refuse to move; those
// are simply tried again.
class Swapper {
 public:
  Swapper(fs::path root, fs::path outside, std::vector<std::u16string> victims)
      : root_(std::move(root)), outside_(std::move(outside)), victims_(std::move(victims)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_; }

 private:
  void run() {
    while (!done_) {
      for (const std::u16string& victim : victims_) {
        const fs::path real = root_ / fs::path(victim);
        const fs::path aside = root_ / fs::path(victim + u".aside");
        std::error_code ec;
        fs::rename(real, aside, ec);
        if (ec) continue;
        std::string why;
        if (makeFolderLink(outside_, real, why)) {
          ++swaps_;
          std::this_thread::yield();
          fs::remove(real, ec);  // the link itself
        }
        // The restore may have made the folder again meanwhile; what was
        // put aside then stays aside, inside the destination all the same.
        fs::rename(aside, real, ec);
      }
    }
  }

  fs::path root_;
  fs::path outside_;
  std::vector<std::u16string> victims_;
  std::atomic<bool> done_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

TEST(RestoreRace, FoldersSwappedForLinksNeverRedirectAWrite) {
  TempDir dir;
  // The link the swapper makes must be possible here at all.
  {
    std::string why;
    if (!makeFolderLink(dir.path(), dir / "probe", why)) {
      GTEST_SKIP() << "this system does not let the test create folder links: " << why;
    }
    fs::remove(dir / "probe");
  }
  std::vector<TreeEntry> tree;
  for (int k = 0; k < kFolders; ++k) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::u16string name = folderName(k);
      name += u"/f";
      name += platform::fromUtf8(std::to_string(f));
      name += u".bin";
      tree.push_back({name,
                      patternBytes(40 + static_cast<size_t>(f % 7), static_cast<uint8_t>(k + f)),
                      0});
    }
  }
  const std::u16string source = pathIn(dir, u"source/src");
  makeTree(source, tree);
  Keystreams keys;
  PackOptions options;
  options.width = 512;
  options.height = 512;
  const Packed packed = packItems(keys, {source}, pathIn(dir, u"in"), options);
  ASSERT_TRUE(packed.ok);

  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  writeBytes(outside / "keep.txt", {'k'});
  const fs::path packageRoot = dir / "in" / fs::path(kPackId);

  int swaps = 0;
  int linkSkips = 0;
  for (int round = 0; round < kRounds; ++round) {
    PackageScanner scanner(keys);
    ASSERT_TRUE(scanner.scanDroppedPngs(packed.pieces));
    Extractor extractor(scanner, keys);
    // The package's own folder is made before the swapper starts on the
    // folders inside it; from the second round on they exist already.
    fs::create_directories(packageRoot / "src");
    // Even rounds swap the package's top folder, odd rounds folders inside
    // it. Never both at once: the inner swapper works by path, and through a
    // top folder swapped for a link it would itself write outside.
    std::vector<std::u16string> victims;
    fs::path swapRoot = packageRoot;
    if (round % 2 == 0) {
      victims.push_back(u"src");
    } else {
      swapRoot = packageRoot / "src";
      for (int k = 0; k < kFolders; k += 3) victims.push_back(folderName(k));
    }
    Swapper swapper(swapRoot, outside, victims);
    RestoreOptions restore;
    restore.rowsPerStep = 2;
    const std::vector<ExtractResult> results = restorePackages(scanner, extractor, restore);
    swapper.stop();
    swaps += swapper.swaps();
    ASSERT_EQ(results, std::vector<ExtractResult>{ExtractResult::PackageDone});
    for (const SkippedEntry& entry : extractor.takeSkippedEntries()) {
      if (entry.problem == EntryProblem::LinkInPath) ++linkSkips;
    }
    std::error_code ec;
    // A link the swapper left when it stopped would show at the next round.
    if (platform::queryPath(pathIn(dir, u"in/" + kPackId + u"/src")).link) {
      fs::remove(packageRoot / "src", ec);
    }
    if (!fs::exists(packageRoot / "src", ec)) fs::rename(packageRoot / "src.aside", packageRoot / "src", ec);

    // Nothing outside the destination was created or changed.
    ASSERT_EQ(namesIn(pathIn(dir, u"outside")),
              std::vector<std::u16string>{u"keep.txt"})
        << "round " << round;
    EXPECT_EQ(readBytes(outside / "keep.txt"), std::vector<uint8_t>{'k'});
    EXPECT_EQ(namesIn(pathIn(dir)),
              (std::vector<std::u16string>{u"in", u"outside", u"source"}));
  }
  EXPECT_GT(swaps, 0);
  // How often the restore met a link is up to the scheduler; shown, not held.
  std::cout << "swaps: " << swaps << ", entries refused for a link on their way: " << linkSkips
            << "\n";
}

}  // namespace
}  // namespace pixcrate::testing
