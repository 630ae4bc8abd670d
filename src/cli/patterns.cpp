// The patterns of --exclude and --include, and the names after "--".
#include <string>
#include <vector>

#include "cli/pxc_commands.h"

namespace pixcrate::cli {

namespace {

constexpr size_t kNone = std::u16string::npos;

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Code units of the character at `at` of `text`: 2 for a surrogate pair.
size_t characterLength(const std::u16string& text, size_t at) {
  return isHigh(text[at]) && at + 1 < text.size() && isLow(text[at + 1]) ? 2 : 1;
}

#ifdef _WIN32
constexpr bool kBackslashEscapes = false;  // it is a separator there
#else
constexpr bool kBackslashEscapes = true;
#endif

// Whether the pattern item at `pi` ("?", "[...]", "\\x" or a character)
// takes the character of `text` at `ti`; `patternLength` is the item's
// length in the pattern.
bool matchOne(const std::u16string& pattern, size_t pi, const std::u16string& text, size_t ti,
              size_t& patternLength) {
  const char16_t c = pattern[pi];
  const char16_t t = text[ti];
  if (c == u'?') {
    patternLength = 1;
    return t != u'/';
  }
  if (c == u'\\' && kBackslashEscapes && pi + 1 < pattern.size()) {
    patternLength = 2;
    return pattern[pi + 1] == t;
  }
  if (c == u'[') {
    size_t at = pi + 1;
    const bool negated = at < pattern.size() && (pattern[at] == u'!' || pattern[at] == u'^');
    if (negated) ++at;
    const size_t first = at;
    bool found = false;
    while (at < pattern.size() && (pattern[at] != u']' || at == first)) {
      char16_t low = pattern[at];
      if (low == u'\\' && kBackslashEscapes && at + 1 < pattern.size()) low = pattern[++at];
      char16_t high = low;
      if (at + 2 < pattern.size() && pattern[at + 1] == u'-' && pattern[at + 2] != u']') {
        high = pattern[at + 2];
        at += 2;
      }
      if (t >= low && t <= high) found = true;
      ++at;
    }
    if (at < pattern.size()) {  // a closed set
      patternLength = at + 1 - pi;
      return t != u'/' && found != negated;
    }
    // "[" with no "]" after it is itself.
  }
  patternLength = 1;
  return c == t;
}

// `text` against the whole of `pattern`; "*" never takes a "/".
bool glob(const std::u16string& pattern, const std::u16string& text) {
  size_t pi = 0, ti = 0;
  size_t starPattern = kNone, starText = 0;
  while (ti < text.size()) {
    if (pi < pattern.size()) {
      if (pattern[pi] == u'*') {
        starPattern = ++pi;
        starText = ti;
        continue;
      }
      size_t length = 0;
      if (matchOne(pattern, pi, text, ti, length)) {
        pi += length;
        ti += pattern[pi - length] == u'?' ? characterLength(text, ti) : 1;
        continue;
      }
    }
    if (starPattern == kNone || text[starText] == u'/') return false;
    starText += characterLength(text, starText);
    pi = starPattern;
    ti = starText;
  }
  while (pi < pattern.size() && pattern[pi] == u'*') ++pi;
  return pi == pattern.size();
}

std::u16string withSlashes(std::u16string text) {
#ifdef _WIN32
  for (char16_t& c : text) {
    if (c == u'\\') c = u'/';
  }
#endif
  return text;
}

}  // namespace

bool entryMatches(const std::u16string& givenPattern, const std::u16string& name, bool folder) {
  std::u16string pattern = withSlashes(givenPattern);
  bool foldersOnly = false;
  while (!pattern.empty() && pattern.back() == u'/') {
    pattern.pop_back();
    foldersOnly = true;
  }
  const bool anchored = pattern.find(u'/') != kNone;
  while (!pattern.empty() && pattern.front() == u'/') pattern.erase(0, 1);
  if (pattern.empty()) return false;
  // Every folder along the path, then the entry itself (k == parts - 1).
  std::vector<size_t> ends;
  for (size_t at = name.find(u'/'); at != kNone; at = name.find(u'/', at + 1)) ends.push_back(at);
  ends.push_back(name.size());
  size_t begin = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const bool isFolder = k + 1 < ends.size() || folder;
    const std::u16string candidate =
        anchored ? name.substr(0, ends[k]) : name.substr(begin, ends[k] - begin);
    if ((!foldersOnly || isFolder) && glob(pattern, candidate)) return true;
    begin = ends[k] + 1;
  }
  return false;
}

bool entryNamed(const std::u16string& givenName, const std::u16string& name) {
  std::u16string given = withSlashes(givenName);
  while (given.size() > 1 && given.back() == u'/') given.pop_back();
  if (given.empty()) return false;
  return name == given || (name.size() > given.size() &&
                           name.compare(0, given.size(), given) == 0 && name[given.size()] == u'/');
}

}  // namespace pixcrate::cli
