/*
 * Implements the text rules of shell_text.h, which share no state. splitArguments turns an
 * argument text into paths, and commandLineProblem then checks those paths before they are used as
 * a drop. encodeHandOver and decodeHandOver pack and unpack the block that a second start sends,
 * and any block the encoder builds from nonempty paths with no zero code unit decodes back to the
 * same values. cleanPngName tidies a typed name, and the banner functions join library version
 * texts.
 */
#include "shell/core/shell_text.h"

#include "jobs/versions.h"
#include "platform/platform.h"

#ifndef PIXCRATE_VERSION
#error "PIXCRATE_VERSION must name the project version"
#endif

namespace pixcrate::shell {
namespace {

// The nine characters that cleanPngName turns into spaces.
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

std::vector<std::u16string> splitArguments(std::u16string_view text) {
  std::vector<std::u16string> arguments;
  std::u16string current;
  bool inArgument = false;
  bool quoted = false;
  size_t backslashes = 0;  // the run of backslashes just copied to `current`
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    // A blank closes an argument only if one has started, so a run of blanks gives no empty
    // argument.
    if ((c == u' ' || c == u'\t') && !quoted) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      backslashes = 0;
      ++i;
      continue;
    }
    // Any other code unit, a quote included, starts an argument, so the text "" still yields one
    // empty path at the end.
    inArgument = true;
    if (c == u'\\') {
      current.push_back(c);
      ++backslashes;
      ++i;
      continue;
    }
    if (c != u'"') {
      current.push_back(c);
      backslashes = 0;
      ++i;
      continue;
    }
    // A quote: the backslashes before it are halved; an odd one left over
    // escapes the quote.
    current.resize(current.size() - backslashes / 2);
    // Three backslashes then a quote: the resize removes one, two stay, and escaped is true.
    const bool escaped = backslashes % 2 == 1;
    backslashes = 0;
    ++i;
    if (escaped) {
      // The odd backslash left over is the last unit of current, so overwriting it turns a\\\"b
      // into a\"b.
      current.back() = u'"';
      continue;
    }
    // A run of quotes: counted from the state before the run, every third
    // quote is a literal one, and the run leaves the text quoted when one
    // quote of it is left over.
    int count = quoted ? 2 : 1;
    while (i < text.size() && text[i] == u'"') {
      if (++count == 3) {
        current.push_back(u'"');
        count = 0;
      }
      ++i;
    }
    // For "a""b": the first quote leaves count 1 and opens the run. Inside it, the pair reaches
    // count 3, which pushes a literal quote and ends the run. b is copied, and the last quote
    // opens a run again, giving a"b.
    quoted = count == 1;
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

std::u16string commandLineProblem(const std::vector<std::u16string>& paths,
                                  const std::function<bool(const std::u16string&)>& exists) {
  // Empty paths are skipped, not checked for existence.
  bool anyNamed = false;
  std::u16string missing;
  for (const std::u16string& path : paths) {
    if (path.empty()) continue;
    anyNamed = true;
    // Each missing path goes on its own line under the heading.
    if (!exists(path)) missing += u"\n" + path;
  }
  // Shows one "" per empty path given; with no paths at all the list is blank.
  if (!anyNamed) {
    std::u16string given;
    for (size_t i = 0; i < paths.size(); ++i) given += i == 0 ? u"\"\"" : u" \"\"";
    return u"The command line names no file or folder: " + given + u"\nNothing was done.";
  }
  if (missing.empty()) return {};
  return u"These paths of the command line do not exist, so nothing was done:" + missing;
}

// Takeover time 1500 and path C:\a give 1500\0C:\a\0.
std::u16string encodeHandOver(const HandOver& handOver) {
  std::u16string units = platform::fromUtf8(std::to_string(handOver.takeBefore));
  units.push_back(u'\0');
  for (const std::u16string& path : handOver.paths) {
    units += path;
    units.push_back(u'\0');
  }
  return units;
}

std::optional<HandOver> decodeHandOver(std::u16string_view units) {
  std::vector<std::u16string_view> parts;
  // A last part with no zero after it rejects the whole block.
  while (!units.empty()) {
    const size_t end = units.find(u'\0');
    if (end == std::u16string_view::npos) return std::nullopt;
    parts.push_back(units.substr(0, end));
    units.remove_prefix(end + 1);
  }
  // Needs the time and at least one path, and the time must be 1 to 20 code units long.
  if (parts.size() < 2 || parts[0].empty() || parts[0].size() > 20) return std::nullopt;
  HandOver handOver;
  for (char16_t c : parts[0]) {
    if (c < u'0' || c > u'9') return std::nullopt;
    handOver.takeBefore = handOver.takeBefore * 10 + static_cast<uint64_t>(c - u'0');
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    // Two zeros in a row, meaning an empty path, reject the whole block.
    if (parts[i].empty()) return std::nullopt;
    handOver.paths.emplace_back(parts[i]);
  }
  return handOver;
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
  // A name with nothing left but spaces, the empty name too, is returned before the find calls
  // could give npos.
  if (!other) return name;
  const size_t first = name.find_first_not_of(u' ');
  const size_t last = name.find_last_not_of(u' ');
  // "  a:b " becomes "  a b " and then "a b".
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

std::u16string isalBanner() {
  return u"ISA-L version " + linkedIsalVersion() +
         u"\nErasure codes of the recovery pngs and fast deflate, used under the BSD license.";
}

std::u16string sodiumBanner() {
  return u"libsodium version " + linkedSodiumVersion() +
         u"\nEncryption of sealed packages, used under the ISC license.";
}

std::u16string aboutBanner() {
  return engineBanner() + libpngBanner() + zlibBanner() + u"\n" + isalBanner() + u"\n" +
         sodiumBanner();
}

}  // namespace pixcrate::shell
