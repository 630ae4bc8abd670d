// Packages made through the jobs, for the tests of the reading side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/package_writer.h"
#include "jobs/encode_job.h"
#include "jobs/job_test_util.h"
#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate::testing {

struct Packed {
  std::vector<std::u16string> pieces;  // in piece order
  std::u16string id;
};

// Plans and writes the package of `dropped`; the stamp fixes its id.
inline Packed packWithJobs(const std::vector<std::filesystem::path>& dropped, PackOptions options,
                           const platform::LocalTime& stamp, uint32_t ticks = 9) {
  platform::FixedClock clock(stamp, ticks);
  Keystreams keys;
  PackageWriter writer(keys, clock);
  RecordingHost host;
  PackagePlan plan;
  std::vector<std::u16string> paths;
  for (const auto& p : dropped) paths.push_back(u16(p));
  Packed packed;
  if (planPackage(paths, options, writer, host, plan) != PlanResult::Planned) return packed;
  packed.id = writer.idText();
  const EncodeOutcome outcome =
      runEncodeJob(writer,
                   planEncodeSteps(options.memoryLevel, plan.outputHeight, writer.pieceCount(),
                                   writer.lastHeight()),
                   host);
  if (outcome.completed) packed.pieces = outcome.pieces;
  return packed;
}

// Three entries (a folder and two files) in pngs of 10 x `height` RGB at
// 8 bits, under dir/pngs.
inline Packed packThreeEntries(const TempDir& dir, int height, bool fullEncryption,
                               std::optional<std::u16string> password,
                               const platform::LocalTime& stamp) {
  writeText(dir / "data" / "a.txt", "alpha");
  writeBytes(dir / "data" / "b.bin", patternBytes(200));
  PackOptions o;
  o.shapeMode = ShapeMode::FixedSize;
  o.width = 10;
  o.height = height;
  o.alpha = false;
  o.sixteenBit = false;
  o.fullEncryption = fullEncryption;
  o.password = std::move(password);
  o.outputParent = u16(dir / "pngs");
  return packWithJobs({dir / "data"}, o, stamp);
}

}  // namespace pixcrate::testing
