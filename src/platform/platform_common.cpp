// System-independent parts of the platform seam: text conversion, path
// and folder helpers and the test fault hooks.
#include <mutex>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace pixcrate::platform {

namespace {
std::mutex& hooksMutex() {
  static std::mutex m;
  return m;
}
FaultHooks& hooks() {
  static FaultHooks h;
  return h;
}
}  // namespace

void setFaultHooks(FaultHooks newHooks) {
  std::lock_guard lock(hooksMutex());
  hooks() = std::move(newHooks);
}

void clearFaultHooks() { setFaultHooks({}); }

// The hook can only lower the count, never raise it: with size 100, a hook answering 40 gives 40
// and one answering 150 gives 100. It runs while the hooks mutex is held, so it must not call
// setFaultHooks or allowedWriteSize itself.
size_t allowedWriteSize(size_t size) {
  std::lock_guard lock(hooksMutex());
  if (!hooks().limitWrite) return size;
  const size_t allowed = hooks().limitWrite(size);
  return allowed < size ? allowed : size;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4) and its code
// point, or 0 when the bytes there are not one.
size_t utf8Sequence(const unsigned char* s, size_t n, size_t i, uint32_t& cp) {
  const unsigned char c = s[i];
  size_t len = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  // Keeps only the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For E2 82 AC this gives 2, then 0x82, then 0x20AC.
  uint32_t v = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i + k] & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16
  // surrogates, so every accepted code point can be re-encoded.
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

void appendUtf16(std::u16string& out, uint32_t cp) {
  // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D then 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void appendUtf8(std::string& out, uint32_t cp) {
  // Expects cp at most 0x10FFFF, as every caller here supplies.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that are not UTF-8 are carried as U+DC80..U+DCFF: those lone
// surrogates never come out of well-formed UTF-8, so the way back is exact.
constexpr char16_t kEscapeBase = 0xDC00;

}  // namespace

// Lossy: each byte that starts no well-formed sequence becomes one U+FFFD and the scan moves on by
// one byte, so "A\xFFB" gives A, U+FFFD, B.
std::u16string fromUtf8(const std::string& text) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 has bytes: four bytes become at most two units.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Sequence(s, text.size(), i, cp);
    appendUtf16(out, len == 0 ? 0xFFFD : cp);
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string toUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // lone surrogate
    }
    appendUtf8(out, cp);
  }
  return out;
}

// True for the empty string; false at the first malformed or truncated sequence.
bool isValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Sequence(s, text.size(), i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// On POSIX every byte outside a well-formed sequence is escaped rather than replaced. Bytes below
// 0x80 always decode, so the escapes fall in U+DC80..U+DCFF: byte 0xFF becomes U+DCFF. On Windows
// it is plain lossy fromUtf8.
std::u16string pathFromNative(const std::string& bytes) {
#ifdef _WIN32
  return fromUtf8(bytes);
#else
  std::u16string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8Sequence(s, bytes.size(), i, cp);
    if (len == 0) {
      out.push_back(static_cast<char16_t>(kEscapeBase + s[i]));
      ++i;
    } else {
      appendUtf16(out, cp);
      i += len;
    }
  }
  return out;
#endif
}

std::string pathToNative(const std::u16string& path) {
#ifdef _WIN32
  return toUtf8(path);
#else
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t unit = path[i];
    // The pair test must come before the escape test, because a real pair's low half can lie in
    // U+DC80..U+DCFF. pathFromNative emits high surrogates only as part of pairs, so this order
    // gives the bytes back exactly.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
        path[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (path[i + 1] - 0xDC00u));
      ++i;
    } else if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, 0xFFFD);  // a lone surrogate no POSIX name can hold
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
#endif
}

// An empty side yields the other side unchanged. A separator is added only when the folder lacks
// one, so "a/" and "a" joined with "b" both give one separator before "b".
std::u16string joinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  std::u16string out = folder;
  if (!isSeparator(out.back())) out.push_back(kNativeSeparator);
  out += name;
  return out;
}

std::u16string withTrailingSeparator(std::u16string folder) {
  if (!folder.empty() && !isSeparator(folder.back())) folder.push_back(kNativeSeparator);
  return folder;
}

// Index just past the last separator, or 0 when there is none: "a/b" gives 2, and "a/" gives 2,
// the size, for an empty name.
size_t nameOffset(const std::u16string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return i;
  }
  return 0;
}

// Only prefixes ending in a separator are made, so "x/y/z" creates "x/" and "x/y/" but not "z". A
// prefix that already has attributes is left alone.
void makeDirectories(const std::u16string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (!isSeparator(path[i])) continue;
    const std::u16string prefix = path.substr(0, i + 1);
    if (getAttributes(prefix) == kInvalidAttributes) createDirectory(prefix);
  }
}

}  // namespace pixcrate::platform

namespace pixcrate::platform {

// Level 0 holds the root with an empty name, and leave() never pops it.
FolderChain::FolderChain(Folder root) { levels_.push_back({{}, std::move(root)}); }

bool FolderChain::enter(const std::u16string& name, bool make, PathInfo& info, int& error,
                        bool* made) {
  info = PathInfo{};
  error = 0;
  if (made) *made = false;
  const Folder* parent = top(error);
  if (!parent) return false;
  int makeError = 0;
  // Made first and opened after: a folder another restore makes meanwhile
  // is opened all the same.
  if (make) {
    if (parent->makeChild(name)) {
      if (made) *made = true;
    } else if (!isAlreadyExists(lastError())) {
      makeError = lastError();
    }
  }
  Folder child = parent->openChild(name);
  if (!child) {
    // A make failure other than "already exists" is reported ahead of the open error, since it
    // explains why the open failed. info then says what actually sits at the name.
    error = makeError != 0 ? makeError : lastError();
    info = parent->query(name);
    return false;
  }
  levels_.push_back({name, std::move(child)});
  // The level that leaves the window is let go, unless it is one of the
  // levels held at every kHeldWindow-th step.
  const size_t depth = levels_.size() - 1;
  if (depth > kHeldWindow) {
    const size_t out = depth - kHeldWindow;
    // This bounds open descriptors. If kHeldWindow were 4, reaching depth 5 closes level 1, while
    // depth 8 keeps level 4 open. Level 0 is never closed, since out is at least 1.
    if (out % kHeldWindow != 0) levels_[out].folder.close();
  }
  return true;
}

void FolderChain::leave() {
  if (levels_.size() > 1) levels_.pop_back();
}

// Finds the deepest level still open, then reopens each closed level below the top by name from
// its parent, restoring the chain.
const Folder* FolderChain::top(int& error) {
  if (levels_.empty()) return nullptr;
  size_t held = levels_.size() - 1;
  while (held > 0 && !levels_[held].folder.valid()) --held;
  if (!levels_[held].folder.valid()) {
    error = lastError();
    return nullptr;
  }
  // At most kHeldWindow - 1 levels below a held one are let go.
  for (size_t k = held + 1; k < levels_.size(); ++k) {
    Folder reopened = levels_[k - 1].folder.openChild(levels_[k].name);
    if (!reopened) {
      error = lastError();
      // Keeps only the levels known to be open, so the failed name and all deeper ones are
      // dropped.
      levels_.resize(k);
      return nullptr;
    }
    levels_[k].folder = std::move(reopened);
  }
  return &levels_.back().folder;
}

}  // namespace pixcrate::platform
