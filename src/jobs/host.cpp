/*
 * Helpers for job progress text, progress-bar reduction, chunk sizing and counters.
 */
#include "jobs/host.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/platform.h"

namespace pixcrate {

std::u16string percentText(int64_t done, int64_t total) {
  char text[32];
  const double share =
      total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0;
  std::snprintf(text, sizeof text, "%.2f%%", share);
  return platform::fromUtf8(text);
}

ProgressReduction reduceProgressSteps(int64_t totalSteps, bool wholePngs) {
  ProgressReduction reduction;
  reduction.barRange = totalSteps;
  if (wholePngs) return reduction;
  // Each halving widens the mask by a bit: 200000 steps become 100000 with mask 1, then 50000 with
  // mask 3.
  while (reduction.barRange >= kProgressStepLimit) {
    reduction.barRange >>= 1;
    reduction.mask = reduction.mask * 2 + 1;
  }
  return reduction;
}

int chunkRows(int64_t rowBytes, int64_t chunkBytes) {
  if (rowBytes <= 0) return 1;
  // A chunk smaller than a row still takes one row; the count is capped to fit an int.
  return static_cast<int>(std::clamp<int64_t>(chunkBytes / rowBytes, 1, INT_MAX));
}

std::u16string decimalText(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return platform::fromUtf8(text);
}

}  // namespace pixcrate
