#include "shell/core/shell_text.h"

#include "jobs/versions.h"
#include "platform/platform.h"

#ifndef PIXCRATE_VERSION
#error "PIXCRATE_VERSION must name the project version"
#endif

namespace pixcrate::shell {
namespace {

bool forbiddenInName(char16_t c) {
  switch (c) {
    case u'\\': case u'/': case u':': case u'*': case u'?':
    case u'"': case u'<': case u'>': case u'|':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::u16string> quotedPaths(std::u16string_view text) {
  std::vector<std::u16string> paths;
  size_t from = 0;
  for (;;) {
    const size_t open = text.find(u'"', from);
    if (open == std::u16string_view::npos) break;
    const size_t close = text.find(u'"', open + 1);
    if (close == std::u16string_view::npos) break;
    paths.emplace_back(text.substr(open + 1, close - open - 1));
    from = close + 1;
  }
  return paths;
}

std::u16string cleanPngName(std::u16string_view typed) {
  std::u16string name(typed);
  bool other = false;
  for (char16_t& c : name) {
    if (forbiddenInName(c) || c == u' ') {
      c = u' ';
    } else {
      other = true;
    }
  }
  if (!other) return name;
  const size_t first = name.find_first_not_of(u' ');
  const size_t last = name.find_last_not_of(u' ');
  return name.substr(first, last - first + 1);
}

std::u16string engineBanner() {
  return platform::fromUtf8("pixcrate " PIXCRATE_VERSION
                            " package engine: files and folders in the pixels of PNG images.");
}

std::u16string libpngBanner() {
  return linkedPngCopyright();
}

std::u16string zlibBanner() {
  // zlib reports its version at run time but no notice text; the line
  // after the version says what the library is and under which terms.
  return u"zlib version " + linkedZlibVersion() +
         u"\nGeneral purpose compression library, used under the zlib license.";
}

std::u16string aboutBanner() {
  return engineBanner() + libpngBanner() + zlibBanner();
}

}  // namespace pixcrate::shell
