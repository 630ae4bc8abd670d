/*
 * Packs a local time into the six-byte package id and turns either back into a 17-digit decimal
 * text, checks whether a stored id decodes to a plausible date, and builds the file name of one
 * piece png. The id holds three little fields, months since year zero, minutes within the month
 * and milliseconds within the minute, which formatPackageId unpacks with the same arithmetic
 * stampPackageId packs.
 */
#include "engine/format.h"

#include <cstdio>

namespace pixcrate {

namespace {

// Widens each byte to one UTF-16 unit, which is right here because the buffers given hold only
// digits and underscores.
std::u16string asciiToU16(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

std::u16string formatIdFields(int year, int month, int day, int hour, int minute, int second,
                              int millisecond) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d%03d", year, month, day, hour,
                minute, second, millisecond);
  return asciiToU16(buffer);
}

}  // namespace

PackageIdBytes stampPackageId(const platform::LocalTime& t) {
  PackageIdBytes id{};
  // For example, March 2024 gives 2024 * 12 + 2 = 24290; day 31 at 23:59 gives 30 * 1440 + 1439 =
  // 44639; both fit 16 bits.
  putU16(&id[0], static_cast<uint16_t>(t.year * 12 + t.month - 1));
  putU16(&id[2], static_cast<uint16_t>((t.day - 1) * 1440 + t.hour * 60 + t.minute));
  putU16(&id[4], static_cast<uint16_t>(t.second * 1000 + t.millisecond));
  return id;
}

std::u16string formatLocalTimeId(const platform::LocalTime& t) {
  return formatIdFields(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

std::u16string formatPackageId(const PackageIdBytes& id) {
  const int months = getU16(&id[0]);
  const int minutes = getU16(&id[2]);
  const int ms = getU16(&id[4]);
  // The same 24290 unpacks to year 2024 and month 24290 % 12 + 1 = 3.
  return formatIdFields(months / 12, months % 12 + 1, minutes / 1440 + 1, (minutes / 60) % 24,
                        minutes % 60, ms / 1000, ms % 1000);
}

bool isValidPackageId(const PackageIdBytes& id) {
  const int months = getU16(&id[0]);
  const int year = months / 12;
  const int month = months % 12 + 1;
  const int day = getU16(&id[2]) / 1440 + 1;
  const int second = getU16(&id[4]) / 1000;
  if (year < 1901 || year > 2099 || second >= 60) return false;
  int maxDay = 31;
  if (month == 4 || month == 6 || month == 9 || month == 11) maxDay = 30;
  if (month == 2) maxDay = 29;  // no leap-year test: ids of 29 February always pass
  return day <= maxDay;
}

std::u16string pieceFileName(const std::u16string& folder, const std::u16string& pngName,
                             int pieceNumber, int pieceCount) {
  std::u16string name = folder + pngName;
  // A package of one piece gets no numbers; piece 2 of 5 ends in "_0002_0005.png".
  if (pieceCount >= 2) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%04d_%04d", pieceNumber, pieceCount);
    name += asciiToU16(suffix);
  }
  name += u".png";
  return name;
}

}  // namespace pixcrate
