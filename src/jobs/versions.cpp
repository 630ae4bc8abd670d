#include "jobs/versions.h"

#include <png.h>
#include <zlib.h>

#include "platform/platform.h"

namespace pixcrate {

// Both texts are plain ASCII in every release.
std::u16string linkedPngCopyright() { return platform::fromUtf8(png_get_copyright(nullptr)); }

std::u16string linkedZlibVersion() { return platform::fromUtf8(zlibVersion()); }

}  // namespace pixcrate
