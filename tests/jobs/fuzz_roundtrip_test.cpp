// Replays the round-trip fuzz target's seeds (fuzz/corpus/roundtrip/) and
// every input it ever reported (tests/fixtures/crashers/roundtrip/) through
// the same harness in the ordinary test build: each must restore exactly
// the tree it packed, and every seed must get as far as the restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "jobs/job_test_util.h"
#include "../../fuzz/roundtrip_harness.h"

namespace pixcrate::testing {
namespace {

namespace fs = std::filesystem;

struct Replay {
  fs::path file;
  bool seed;  // a corpus seed, which must not be refused
};

std::ostream& operator<<(std::ostream& out, const Replay& r) {
  return out << r.file.parent_path().filename().string() << '/' << r.file.filename().string();
}

// The checkout, found from this file: tests/jobs/ -> root.
fs::path checkout() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

std::vector<Replay> replays() {
  std::vector<Replay> out;
  const auto add = [&](const fs::path& folder, bool seed) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
        out.push_back({entry.path(), seed});
      }
    }
  };
  add(checkout() / "fuzz" / "corpus" / "roundtrip", true);
  add(checkout() / "tests" / "fixtures" / "crashers" / "roundtrip", false);
  std::sort(out.begin(), out.end(),
            [](const Replay& a, const Replay& b) { return a.file < b.file; });
  return out;
}

fuzz::RoundTripOutcome runBytes(const std::vector<uint8_t>& bytes, const TempDir& dir) {
  const fuzz::RoundTripCase roundTrip = fuzz::decodeRoundTripCase(bytes.data(), bytes.size());
  return fuzz::runRoundTrip(roundTrip, u16(dir.path()));
}

class RoundTripReplay : public ::testing::TestWithParam<Replay> {};

TEST_P(RoundTripReplay, RestoresWhatItPacked) {
  const Replay& r = GetParam();
  const std::vector<uint8_t> bytes = readBytes(r.file);
  TempDir dir;
  const fuzz::RoundTripOutcome outcome = runBytes(bytes, dir);
  EXPECT_EQ(outcome.failure, "")
      << fuzz::describeCase(fuzz::decodeRoundTripCase(bytes.data(), bytes.size()));
  if (r.seed) {
    EXPECT_FALSE(outcome.refused) << "a seed that is refused never reaches the restore";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTripReplay, ::testing::ValuesIn(replays()),
                         [](const auto& info) {
                           std::string name = std::string(info.param.seed ? "seed_" : "crasher_") +
                                              info.param.file.stem().string();
                           const auto other = [](char c) {
                             return !std::isalnum(static_cast<unsigned char>(c));
                           };
                           std::replace_if(name.begin(), name.end(), other, '_');
                           return name;
                         });

// A fixed size below the header is refused by the pack, which the harness
// tells apart from a finding.
TEST(RoundTripHarness, AFixedSizeBelowTheHeaderIsRefused) {
  // Fixed size, 1x1 rgb8 (3 bytes, the header needs 20), one file "a".
  const std::vector<uint8_t> bytes = {0x40, 0x00, 0x00, 0x00, 0x00};
  TempDir dir;
  const fuzz::RoundTripOutcome outcome = runBytes(bytes, dir);
  EXPECT_TRUE(outcome.refused);
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace pixcrate::testing
