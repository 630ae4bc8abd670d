#include "jobs/versions.h"

#include <png.h>
#include <sodium.h>
#include <zlib.h>

#include "platform/platform.h"

namespace pixcrate {

// Both texts are plain ASCII in every release.
std::u16string linkedPngCopyright() { return platform::fromUtf8(png_get_copyright(nullptr)); }

std::u16string linkedZlibVersion() { return platform::fromUtf8(zlibVersion()); }

#ifndef PIXCRATE_ISAL_VERSION
// A build that does not define the ISA-L version gets this fixed text instead.
#define PIXCRATE_ISAL_VERSION "(version not recorded)"
#endif
std::u16string linkedIsalVersion() { return platform::fromUtf8(PIXCRATE_ISAL_VERSION); }

std::u16string linkedSodiumVersion() { return platform::fromUtf8(sodium_version_string()); }

}  // namespace pixcrate
