// The libraries the engine is linked with, as they name themselves at run
// time, for a front end's About box.
#pragma once

#include <string>

namespace pixcrate {

// libpng's copyright text as it is (it starts and ends with a line break).
std::u16string linkedPngCopyright();
// zlib's version text, as zlibVersion() gives it.
std::u16string linkedZlibVersion();
// ISA-L's version as the build found it (it names none at run time).
std::u16string linkedIsalVersion();
// libsodium's version text, as sodium_version_string() gives it.
std::u16string linkedSodiumVersion();

}  // namespace pixcrate
