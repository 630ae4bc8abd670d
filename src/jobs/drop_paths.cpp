/*
 * Gives the leading folder part of the first dropped path, cut where its name begins.
 */
#include "jobs/drop_paths.h"

#include "platform/platform.h"

namespace pixcrate {

std::u16string firstDropFolder(const std::vector<std::u16string>& droppedPaths) {
  if (droppedPaths.empty()) return {};
  const std::u16string& first = droppedPaths.front();
  return first.substr(0, platform::nameOffset(first));
}

}  // namespace pixcrate
