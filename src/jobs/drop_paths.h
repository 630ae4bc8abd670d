// Where a drop's outputs go by default.
#pragma once

#include <string>
#include <vector>

namespace pixcrate {

// The folder part of the first dropped path, with its final separator;
// empty when there is no path or it has no folder part.
std::u16string firstDropFolder(const std::vector<std::u16string>& droppedPaths);

}  // namespace pixcrate
