// Replays the fuzz targets' seed corpora and every input the fuzzers ever
// reported (tests/fixtures/crashers/<target>/) through the same harness in
// the ordinary test build: none may crash, stall or write beside its
// package folder, and every seed must still be a package that restores.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "package_fixtures.h"
#include "../../fuzz/package_reader_harness.h"

namespace pixcrate::testing {
namespace {

namespace fs = std::filesystem;

// Selects the harness entry point a file is fed to; each corpus folder and each crasher folder
// maps to exactly one of these.
enum class Target { Png, Stream, Sealed };

// One replayed input: its file, the target it is fed to, and whether it is a corpus seed or a
// reported crasher.
struct Replay {
  fs::path file;
  Target target;
  bool seed;  // a corpus seed, which must restore
};

// Prints the parent folder and file name, such as package_png/name, so a failing case points at
// the exact input.
std::ostream& operator<<(std::ostream& out, const Replay& r) {
  return out << r.file.parent_path().filename().string() << '/' << r.file.filename().string();
}

// The checkout, found from this file: tests/engine/ -> root.
fs::path checkout() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

// Collects every file from the three seed corpora and the three crasher folders, then sorts by
// path so the generated list of tests keeps a stable order.
std::vector<Replay> replays() {
  std::vector<Replay> out;
  const auto add = [&](const fs::path& folder, Target target, bool seed) {
    // With an error_code, a folder that cannot be opened yields no entries instead of throwing, so
    // an empty or absent crasher folder adds no tests.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      // Files whose names start with a dot are skipped, as are entries that are not regular files.
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
        out.push_back({entry.path(), target, seed});
      }
    }
  };
  add(checkout() / "fuzz" / "corpus" / "package_png", Target::Png, true);
  add(checkout() / "fuzz" / "corpus" / "package_stream", Target::Stream, true);
  add(checkout() / "tests" / "fixtures" / "crashers" / "package_png", Target::Png, false);
  add(checkout() / "tests" / "fixtures" / "crashers" / "package_stream", Target::Stream, false);
  add(checkout() / "fuzz" / "corpus" / "sealed_stream", Target::Sealed, true);
  add(checkout() / "tests" / "fixtures" / "crashers" / "sealed_stream", Target::Sealed, false);
  std::sort(out.begin(), out.end(), [](const Replay& a, const Replay& b) { return a.file < b.file; });
  return out;
}

class FuzzRegression : public ::testing::TestWithParam<Replay> {};

TEST_P(FuzzRegression, RunsToAnEnd) {
  const Replay& r = GetParam();
  const std::vector<uint8_t> bytes = readBytes(r.file);
  // Each input gets its own temporary folder as the output path, and escaped is judged against
  // that folder.
  TempDir dir;
  const fuzz::ReaderOutcome outcome =
      r.target == Target::Png      ? fuzz::readPackagePng(bytes.data(), bytes.size(), pathIn(dir))
      : r.target == Target::Stream ? fuzz::readPackageStream(bytes.data(), bytes.size(), pathIn(dir))
                                   : fuzz::readSealedStream(bytes.data(), bytes.size(), pathIn(dir));
  // Every input, seed or crasher, must finish without stalling and without writing outside its
  // folder.
  EXPECT_FALSE(outcome.stalled);
  EXPECT_FALSE(outcome.escaped);
  // Only seeds must be recognised as pieces; when the harness also extracted them, extraction must
  // have run through to PackageDone.
  if (r.seed) {
    EXPECT_EQ(outcome.status, PieceStatus::Piece);
    if (outcome.extracted) {
      EXPECT_EQ(outcome.result, ExtractResult::PackageDone);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, ::testing::ValuesIn(replays()),
                         [](const auto& info) {
                           // Builds names such as png_seed_<stem>; every character that is not a
                           // letter or digit becomes an underscore, because test names accept only
                           // those.
                           std::string name =
                               std::string(info.param.target == Target::Png      ? "png_"
                                           : info.param.target == Target::Stream ? "stream_"
                                                                                 : "sealed_") +
                               (info.param.seed ? "seed_" : "crasher_") +
                               info.param.file.stem().string();
                           std::replace_if(name.begin(), name.end(),
                                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                                           '_');
                           return name;
                         });

}  // namespace
}  // namespace pixcrate::testing
