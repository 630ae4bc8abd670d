#include "cli/output_text.h"

#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

// What one character of a name needs.
enum class Kind {
  Plain,   // shown as it is, without quotes
  Quoted,  // shown as it is, inside quotes
  Quote,   // the single quote itself
  Escape,  // shown as an escape
};

bool isLoneSurrogateUnit(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Characters that change how the text around them reads without showing:
// direction marks and overrides, zero-width characters, line and
// paragraph separators.
bool isInvisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

void appendByteEscape(std::string& out, unsigned byte) {
  switch (byte) {
    case 0x07:
      out += "\\a";
      return;
    case 0x08:
      out += "\\b";
      return;
    case 0x09:
      out += "\\t";
      return;
    case 0x0A:
      out += "\\n";
      return;
    case 0x0B:
      out += "\\v";
      return;
    case 0x0C:
      out += "\\f";
      return;
    case 0x0D:
      out += "\\r";
      return;
    default:
      break;
  }
  char text[8];
  std::snprintf(text, sizeof text, "\\%03o", byte & 0xFFu);
  out += text;
}

void appendUnitEscape(std::string& out, unsigned unit) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04X", unit & 0xFFFFu);
  out += text;
}

// One character of `text` from `at`: its kind and how it is written
// (as UTF-8, or as the escape); `at` moves past it.
Kind nextCharacter(const std::u16string& text, size_t& at, std::string& written) {
  written.clear();
  const char16_t c = text[at++];
  if (c < 0x80) {
    if (c < 0x20 || c == 0x7F) {
      appendByteEscape(written, c);
      return Kind::Escape;
    }
    written.push_back(static_cast<char>(c));
    if (c == u'\'') return Kind::Quote;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
      return Kind::Plain;
    }
    switch (c) {
      case u'%':
      case u'+':
      case u',':
      case u'-':
      case u'.':
      case u'/':
      case u':':
      case u'=':
      case u'@':
      case u'_':
        return Kind::Plain;
#ifdef _WIN32
      case u'\\':
        return Kind::Plain;  // the separator of every path there
#endif
      case u'~':
      case u'#':
        return at == 1 ? Kind::Quoted : Kind::Plain;
      default:
        return Kind::Quoted;
    }
  }
  if (c >= 0x80 && c <= 0x9F) {
    // C1 controls: CSI (U+009B) alone starts a terminal sequence.
    appendByteEscape(written, 0xC0u | (c >> 6));
    appendByteEscape(written, 0x80u | (c & 0x3Fu));
    return Kind::Escape;
  }
  if (c >= 0xD800 && c <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) {
    written = platform::toUtf8(text.substr(at - 1, 2));
    ++at;
    return Kind::Plain;
  }
  if (isLoneSurrogateUnit(c)) {
#ifndef _WIN32
    // A byte of a POSIX name that is not UTF-8.
    if (c >= 0xDC80 && c <= 0xDCFF) {
      appendByteEscape(written, c & 0xFFu);
      return Kind::Escape;
    }
#endif
    appendUnitEscape(written, c);
    return Kind::Escape;
  }
  if (isInvisible(c)) {
    appendUnitEscape(written, c);
    return Kind::Escape;
  }
  written = platform::toUtf8(std::u16string(1, c));
  return Kind::Plain;
}

std::u16string fromNativeText(const std::string& utf8) {
#ifdef _WIN32
  return platform::fromUtf8(utf8);
#else
  // Bytes that are not UTF-8 come as lone surrogates, to be shown as bytes.
  return platform::pathFromNative(utf8);
#endif
}

}  // namespace

std::string quoteName(const std::u16string& name) {
  if (name.empty()) return "''";
  struct Part {
    Kind kind;
    std::string text;
  };
  std::vector<Part> parts;
  bool plain = true;
  std::string written;
  for (size_t at = 0; at < name.size();) {
    Kind kind = nextCharacter(name, at, written);
    if (kind != Kind::Plain) plain = false;
    if (kind == Kind::Plain) kind = Kind::Quoted;
    if (!parts.empty() && parts.back().kind == kind && kind != Kind::Quote) {
      parts.back().text += written;
    } else {
      parts.push_back({kind, written});
    }
  }
  if (plain) {
    std::string out;
    for (const Part& part : parts) out += part.text;
    return out;
  }
  std::string out;
  for (const Part& part : parts) {
    switch (part.kind) {
      case Kind::Quote:
        out += "\\'";
        break;
      case Kind::Escape:
        out += "$'" + part.text + "'";
        break;
      default:
        out += "'" + part.text + "'";
        break;
    }
  }
  return out;
}

std::string quoteName(const std::string& utf8Name) { return quoteName(fromNativeText(utf8Name)); }

std::string terminalSafe(const std::u16string& text) {
  std::string out;
  std::string written;
  for (size_t at = 0; at < text.size();) {
    nextCharacter(text, at, written);
    out += written;
  }
  return out;
}

std::string terminalSafe(const std::string& utf8Text) {
  return terminalSafe(fromNativeText(utf8Text));
}

void putExactText(nlohmann::ordered_json& object, const std::string& key,
                  const std::u16string& text) {
  bool exact = true;
  for (size_t k = 0; k < text.size(); ++k) {
    const char16_t c = text[k];
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < text.size() && text[k + 1] >= 0xDC00 &&
        text[k + 1] <= 0xDFFF) {
      ++k;
      continue;
    }
    if (isLoneSurrogateUnit(c)) exact = false;
  }
  object[key] = platform::toUtf8(text);
  if (exact) return;
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const char16_t c : text) units.push_back(static_cast<unsigned>(c));
  object[key + "Utf16"] = units;
}

std::u16string nativeName(const std::u16string& storedName) {
  std::u16string out = storedName;
  for (char16_t& c : out) {
    if (platform::isSeparator(c)) c = platform::kNativeSeparator;
  }
  return out;
}

}  // namespace pixcrate::cli
