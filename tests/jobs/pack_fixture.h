// Packages made through the jobs, for the tests of the reading side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/package/format.h"
#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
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
  SealingWriter writer(keys, clock);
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

// How a package's pngs are shaped; the last may differ from the others,
// which only a writer begun by hand gives for small packages.
struct PieceShape {
  int width = 10;
  int height = 10;
  int lastWidth = 0;      // 0: as wide as the others
  int lastExtraRows = 0;  // > 0: taller by as many rows; < 0: just tall enough for its bytes
  bool alpha = false;
  bool sixteenBit = false;
  bool fullEncryption = false;
};

struct ShapedPack {
  Packed packed;
  int lastWidth = 0;
  int lastHeight = 0;
  int64_t plannedSteps = 0;   // the plan's steps
  int64_t barSteps = 0;       // the bar's range
  int64_t progressSteps = 0;  // stepProgress calls the job made
  size_t progressTexts = 0;   // percent texts the job showed
};

// The package of `dropped`, planned at the fixed size of `shape`, begun
// again with the shape's last piece and written by the encode job at
// `memoryLevel` with sub-calls of at most `chunkBytes`.
inline ShapedPack packShaped(const std::vector<std::filesystem::path>& dropped,
                             const PieceShape& shape, int memoryLevel, int64_t chunkBytes,
                             const std::filesystem::path& outputParent,
                             const platform::LocalTime& stamp) {
  platform::FixedClock clock(stamp, 9);
  Keystreams keys;
  SealingWriter writer(keys, clock);
  RecordingHost host;
  PackagePlan plan;
  PackOptions o;
  o.shapeMode = ShapeMode::FixedSize;
  o.width = shape.width;
  o.height = shape.height;
  o.alpha = shape.alpha;
  o.sixteenBit = shape.sixteenBit;
  o.fullEncryption = shape.fullEncryption;
  o.outputParent = u16(outputParent);
  std::vector<std::u16string> paths;
  for (const auto& p : dropped) paths.push_back(u16(p));
  ShapedPack shaped;
  if (planPackage(paths, o, writer, host, plan) != PlanResult::Planned) return shaped;
  shaped.lastWidth = shape.lastWidth != 0 ? shape.lastWidth : shape.width;
  shaped.lastHeight = shape.height + std::max(shape.lastExtraRows, 0);
  if (shape.lastExtraRows < 0) {
    const int64_t row = rowLength(shaped.lastWidth, shape.alpha, shape.sixteenBit);
    shaped.lastHeight = static_cast<int>((writer.lastUsedBytes() + row - 1) / row);
  }
  if (!writer.beginPackage(shape.width, shape.height, shaped.lastWidth, shaped.lastHeight,
                           shape.alpha, shape.sixteenBit, shape.fullEncryption, std::nullopt,
                           plan.outputFolder, plan.pngName)) {
    return shaped;
  }
  shaped.packed.id = writer.idText();
  const EncodeStepPlan steps =
      planEncodeSteps(memoryLevel, shape.height, writer.pieceCount(), shaped.lastHeight);
  const EncodeOutcome outcome = runEncodeJob(writer, steps, host, chunkBytes);
  if (outcome.completed) shaped.packed.pieces = outcome.pieces;
  shaped.plannedSteps = steps.totalSteps;
  shaped.barSteps = steps.barRange;
  shaped.progressSteps = host.steps;
  shaped.progressTexts = host.texts.size();
  return shaped;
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
