// Text rules of the desktop program that need no window: the quoted paths
// of the command line, the png name cleaning and the About banner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixcrate::shell {

// The paths of an argument text: the text between the first and second
// double quote, the third and fourth, and so on. Text outside quotes is
// ignored and an unpaired last quote yields nothing.
std::vector<std::u16string> quotedPaths(std::u16string_view argumentText);

// The png name as the png name dialog stores it. Each \ / : * ? " < > |
// becomes a space. When anything else but spaces is left, the spaces
// around it are cut; a name of nothing but those characters and spaces
// stays a run of spaces as long as what was typed.
std::u16string cleanPngName(std::u16string_view typed);

// The About banner: the engine banner, then libpng's copyright text as it
// is (it starts and ends with a line break), then the zlib banner.
std::u16string aboutBanner();

// Parts of the banner, for tests.
std::u16string engineBanner();
std::u16string libpngBanner();
std::u16string zlibBanner();

}  // namespace pixcrate::shell
