#include "jobs/host.h"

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
  while (reduction.barRange >= kProgressStepLimit) {
    reduction.barRange >>= 1;
    reduction.mask = reduction.mask * 2 + 1;
  }
  return reduction;
}

std::u16string decimalText(int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return platform::fromUtf8(text);
}

}  // namespace pixcrate
