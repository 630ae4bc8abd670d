#include "jobs/password_text.h"

#include <algorithm>

#include "engine/sealed/sealed_format.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// Collects UTF-16LE code units from bytes that may arrive in pieces.
class PasswordTextParser {
 public:
  void feed(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size && !done_; ++i) {
      if (pending_ < 0) {
        pending_ = bytes[i];
        continue;
      }
      const auto unit = static_cast<char16_t>(pending_ | (bytes[i] << 8));
      pending_ = -1;
      if (unit == u'\r' || unit == u'\n' || unit == u'\0') {
        done_ = true;
      } else {
        units_.push_back(unit);
      }
    }
  }
  ~PasswordTextParser() {
    wipePasswordText(units_);
    pending_ = -1;
  }
  PasswordTextParser() = default;
  PasswordTextParser(const PasswordTextParser&) = delete;
  PasswordTextParser& operator=(const PasswordTextParser&) = delete;
  bool done() const { return done_; }
  std::u16string result() const {
    if (!units_.empty() && units_.front() == u'\uFEFF') return units_.substr(1);
    return units_;
  }

 private:
  std::u16string units_;
  int pending_ = -1;  // a first byte waiting for its partner
  bool done_ = false;
};

// A password is compared unit by unit; a lone surrogate can only come from
// a damaged file.
bool hasLoneSurrogate(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// A password file is a small text; more than this is not one.
constexpr size_t kPasswordFileLimit = 1u << 20;

}  // namespace

std::u16string parsePasswordText(const uint8_t* bytes, size_t size) {
  PasswordTextParser parser;
  parser.feed(bytes, size);
  return parser.result();
}

void wipePasswordText(std::u16string& password) {
  // The whole buffer: units past the length may hold an earlier, longer
  // password.
  wipeBytes(password.data(), password.capacity() * sizeof(char16_t));
}

void wipePasswordText(std::optional<std::u16string>& password) {
  if (password) wipePasswordText(*password);
}

void wipePasswordText(std::string& bytes) { wipeBytes(bytes.data(), bytes.capacity()); }

void wipePasswordText(std::optional<std::string>& bytes) {
  if (bytes) wipePasswordText(*bytes);
}

std::optional<std::u16string> readPasswordFile(const std::u16string& path) {
  platform::File file = platform::File::openRead(path);
  if (!file) return std::nullopt;
  // Only the first line matters, so a long file is read only that far.
  PasswordTextParser parser;
  uint8_t chunk[4096];
  while (!parser.done()) {
    const size_t got = file.read(chunk, sizeof chunk);
    if (got == 0) break;
    parser.feed(chunk, got);
  }
  wipeBytes(chunk, sizeof chunk);
  return parser.result();
}

PasswordText decodePasswordText(const std::string& bytes) {
  PasswordText out;
  const bool utf16 = (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
                      static_cast<uint8_t>(bytes[1]) == 0xFE) ||
                     bytes.find('\0') != std::string::npos;
  if (utf16) {
    out.password =
        parsePasswordText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (hasLoneSurrogate(out.password)) out.status = PasswordTextStatus::InvalidText;
  } else {
    size_t begin = 0;
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) begin = 3;
    size_t end = bytes.find_first_of(std::string("\r\n", 2), begin);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(begin, end - begin);
    const WipeOnExit<std::string> wipeLine(line);
    if (!platform::isValidUtf8(line)) {
      out.status = PasswordTextStatus::InvalidText;
      return out;
    }
    out.password = platform::fromUtf8(line);
  }
  if (out.status == PasswordTextStatus::Ok && out.password.empty()) {
    out.status = PasswordTextStatus::Empty;
  }
  return out;
}

PasswordText readPasswordTextFile(const std::u16string& path) {
  platform::File file = platform::File::openRead(path, true);
  if (!file) {
    PasswordText out;
    out.status = PasswordTextStatus::OpenFailed;
    out.error = platform::lastError();
    return out;
  }
  std::string bytes;
  const WipeOnExit<std::string> wipeBytesRead(bytes);
  char chunk[4096];
  while (bytes.size() < kPasswordFileLimit) {
    const size_t got = file.read(chunk, sizeof chunk);
    if (got == 0) break;
    // Grown by hand so that no reallocation leaves an unwiped copy behind.
    if (bytes.size() + got > bytes.capacity()) {
      std::string larger;
      larger.reserve(std::max(bytes.capacity() * 2, bytes.size() + got));
      larger = bytes;
      wipePasswordText(bytes);
      bytes.swap(larger);
    }
    bytes.append(chunk, got);
  }
  wipeBytes(chunk, sizeof chunk);
  return decodePasswordText(bytes);
}

}  // namespace pixcrate
