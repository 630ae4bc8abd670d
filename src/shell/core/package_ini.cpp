/*
 * Reads and writes pixcrate.ini. decodePackageIni walks the text line by line and reads the
 * recovery, seal and checks keys only while it is inside the [package] section. encodePackageIni
 * always writes all three keys with CRLF line ends. Loading reads at most kMaxIniBytes; saving
 * writes a ".part" file and then moves it over the target.
 */
#include "shell/core/package_ini.h"

#include <cstdint>

#include "platform/platform.h"

namespace pixcrate::shell {
namespace {

constexpr size_t kMaxIniBytes = 64u << 10;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<bool> parseFlag(std::string_view value) {
  if (value == "0") return false;
  if (value == "1") return true;
  return std::nullopt;
}

}  // namespace

std::optional<RecoveryAmount> parseRecoveryText(std::u16string_view text) {
  const bool percent = !text.empty() && text.back() == u'%';
  if (percent) text.remove_suffix(1);
  // "%" alone, or more than four digits, is refused. At most four digits keeps the number at or
  // below 9999, well inside int.
  if (text.empty() || text.size() > 4) return std::nullopt;
  int number = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    number = number * 10 + (c - u'0');
  }
  if (percent && number > 1000) return std::nullopt;
  RecoveryAmount amount;
  (percent ? amount.percent : amount.count) = number;
  return amount;
}

std::u16string recoveryText(int count, int percent) {
  // A positive count wins over the percentage; with neither above 0 the text is "0".
  if (count > 0) return platform::fromUtf8(std::to_string(count));
  if (percent > 0) return platform::fromUtf8(std::to_string(percent) + "%");
  return u"0";
}

PackageIni decodePackageIni(std::string_view text) {
  PackageIni ini;
  // A leading UTF-8 byte order mark is skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inPackage = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The whole trimmed line is compared without regard to case; any other section header ends
      // the package section.
      inPackage = lowered(line) == "[package]";
      continue;
    }
    const size_t equals = line.find('=');
    // Keys before any section, and lines without "=", are skipped.
    if (!inPackage || equals == std::string_view::npos) continue;
    const std::string key = lowered(trimmed(line.substr(0, equals)));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "recovery") {
      // A bad value keeps the value held so far, and a later duplicate key overrides an earlier
      // one.
      if (const auto amount = parseRecoveryText(platform::fromUtf8(std::string(value)))) {
        ini.recoveryCount = amount->count;
        ini.recoveryPercent = amount->percent;
      }
    } else if (key == "seal") {
      if (const auto flag = parseFlag(value)) ini.seal = *flag;
    } else if (key == "checks") {
      if (const auto flag = parseFlag(value)) ini.checks = *flag;
    }
  }
  return ini;
}

std::string encodePackageIni(const PackageIni& ini) {
  return "[package]\r\nrecovery=" +
         platform::toUtf8(recoveryText(ini.recoveryCount, ini.recoveryPercent)) +
         "\r\nseal=" + (ini.seal ? "1" : "0") + "\r\nchecks=" + (ini.checks ? "1" : "0") + "\r\n";
}

std::u16string packageIniPath(const std::u16string& optionsPath) {
  const size_t last = optionsPath.find_last_of(u"\\/");
  // Both kinds of slash are taken as separators; a path without one gives the bare file name.
  return (last == std::u16string::npos ? std::u16string() : optionsPath.substr(0, last + 1)) +
         u"pixcrate.ini";
}

PackageIni loadPackageIni(const std::u16string& path) {
  platform::File file = platform::File::openRead(path);
  if (!file) return {};
  std::string bytes(kMaxIniBytes, '\0');
  // A shorter file shrinks the buffer to the bytes actually read.
  bytes.resize(file.read(bytes.data(), bytes.size()));
  return decodePackageIni(bytes);
}

bool savePackageIni(const std::u16string& path, const PackageIni& ini) {
  const std::string bytes = encodePackageIni(ini);
  const std::u16string temporary = path + u".part";
  {
    platform::File file = platform::File::createAlways(temporary);
    const bool written = file && file.write(bytes.data(), bytes.size());
    // The file is closed before it is removed or moved.
    file.close();
    if (!written) {
      platform::removeFile(temporary);
      return false;
    }
  }
  if (platform::moveFile(temporary, path, true)) return true;
  // When the move fails, the temporary file is removed and the old file stays as it was.
  platform::removeFile(temporary);
  return false;
}

}  // namespace pixcrate::shell
