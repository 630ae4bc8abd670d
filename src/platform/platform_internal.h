// Shared between the platform implementations; not for callers.
#pragma once

#include <cstddef>

namespace pixcrate::platform {

// How many of `size` bytes the next write may put down (the test fault
// hooks can make it fewer, to imitate a full disk).
size_t allowedWriteSize(size_t size);

}  // namespace pixcrate::platform
