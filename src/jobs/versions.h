// The libraries the engine is linked with, as they name themselves at run
// time, for a front end's About box.
#pragma once

#include <string>

namespace pixcrate {

// libpng's copyright text as it is (it starts and ends with a line break).
std::u16string linkedPngCopyright();
// zlib's version text, as zlibVersion() gives it.
std::u16string linkedZlibVersion();

}  // namespace pixcrate
