/*
 * Implements the encoding helpers declared in format.h: UTF-16 names as little-endian pairs, the
 * six-byte package id packed from a local time and decoded back to seventeen digits, the piece
 * header's encoding and checks, the piece count for a stream, and piece file names.
 * parsePieceHeader reads the fixed fields with parsePieceHeaderFields, checks them with
 * isPieceHeader and against the bytes available, and only then decodes the password.
 */
#include "engine/package/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pixcrate {

namespace {

// Each char becomes one unit as it is; the callers pass only snprintf output of digits and
// underscores.
std::u16string asciiToU16(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// For example 2024, 3, 5, 14, 7, 9, 42 gives "20240305140709042"; a field wider than its width
// makes the text longer.
std::u16string formatIdFields(int year, int month, int day, int hour, int minute, int second,
                              int millisecond) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d%02d%02d%02d%03d", year, month, day, hour,
                minute, second, millisecond);
  return asciiToU16(buffer);
}

}  // namespace

// `out` must hold 2 * units.size() bytes; no terminator is written.
void putUtf16le(uint8_t* out, std::u16string_view units) {
  for (size_t k = 0; k < units.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(units[k] & 0xFF);
    out[2 * k + 1] = static_cast<uint8_t>(units[k] >> 8);
  }
}

std::u16string getUtf16le(const uint8_t* in, size_t count) {
  std::u16string units(count, u'\0');
  for (size_t k = 0; k < count; ++k) {
    units[k] = static_cast<char16_t>(in[2 * k] | in[2 * k + 1] << 8);
  }
  return units;
}

// Example: 5 March 2024 14:07:09.042 packs as months 2024*12+2 = 24290, minutes 4*1440+14*60+7 =
// 6607 and 9*1000+42 = 9042; each fits 16 bits, since minutes in a month reach at most 44639.
PackageIdBytes stampPackageId(const platform::LocalTime& t) {
  PackageIdBytes id{};
  putU16(&id[0], static_cast<uint16_t>(t.year * 12 + t.month - 1));
  putU16(&id[2], static_cast<uint16_t>((t.day - 1) * 1440 + t.hour * 60 + t.minute));
  putU16(&id[4], static_cast<uint16_t>(t.second * 1000 + t.millisecond));
  return id;
}

std::u16string formatLocalTimeId(const platform::LocalTime& t) {
  return formatIdFields(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
}

// Reverses stampPackageId: 24290 gives year 2024, month 3; 6607 gives day 5, hour 14, minute 7;
// 9042 gives second 9, millisecond 42.
std::u16string formatPackageId(const PackageIdBytes& id) {
  const int months = getU16(&id[0]);
  const int minutes = getU16(&id[2]);
  const int ms = getU16(&id[4]);
  return formatIdFields(months / 12, months % 12 + 1, minutes / 1440 + 1, (minutes / 60) % 24,
                        minutes % 60, ms / 1000, ms % 1000);
}

// Hour, minute and millisecond come out of divisions and remainders that keep them in range, so
// only the year, the day and the second are checked.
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

// `out` must hold headerLength(header.password.size()) bytes.
void encodePieceHeader(const PieceHeader& header, uint8_t* out) {
  putU16(out + kHeaderSeedOffset, header.seed);
  putU16(out + kHeaderMagicOffset, header.magic);
  putU16(out + kHeaderFlagsOffset, header.flags);
  std::memcpy(out + kHeaderIdOffset, header.id.data(), header.id.size());
  putU16(out + kHeaderEntryCountOffset, header.entryCount);
  putU16(out + kHeaderPieceNumberOffset, header.pieceNumber);
  putU16(out + kHeaderPieceCountOffset, header.pieceCount);
  putU16(out + kHeaderPasswordLengthOffset, static_cast<uint16_t>(header.password.size()));
  putUtf16le(out + kHeaderPasswordOffset, header.password);
}

// The password is cleared so that a reused `out` keeps none from an earlier header.
uint16_t parsePieceHeaderFields(const uint8_t* clear, PieceHeader& out) {
  out.seed = getU16(clear + kHeaderSeedOffset);
  out.magic = getU16(clear + kHeaderMagicOffset);
  out.flags = getU16(clear + kHeaderFlagsOffset);
  std::memcpy(out.id.data(), clear + kHeaderIdOffset, out.id.size());
  out.entryCount = getU16(clear + kHeaderEntryCountOffset);
  out.pieceNumber = getU16(clear + kHeaderPieceNumberOffset);
  out.pieceCount = getU16(clear + kHeaderPieceCountOffset);
  out.password.clear();
  return getU16(clear + kHeaderPasswordLengthOffset);
}

bool isPieceHeader(const PieceHeader& header) {
  return header.magic == kMagic && (header.flags & ~kFlagFullEncryption) == 0 &&
         isValidPackageId(header.id) && header.pieceNumber >= 1 &&
         header.pieceNumber <= header.pieceCount;
}

// The fixed part's length is checked before any field is read, and the announced password length
// before its units are read, so no byte past `length` is touched.
bool parsePieceHeader(const uint8_t* clear, size_t length, PieceHeader& out) {
  if (length < kHeaderFixedLength) return false;
  const uint16_t passwordLength = parsePieceHeaderFields(clear, out);
  if (!isPieceHeader(out) || length < static_cast<size_t>(headerLength(passwordLength))) {
    return false;
  }
  out.password = getUtf16le(clear + kHeaderPasswordOffset, passwordLength);
  return true;
}

// Example: width 100, height 10, no alpha, 8-bit gives row 300 and capacity 3000; with no password
// the header is 20 and the payload 2980, so a 7000-byte stream needs 2 full pieces plus 1040
// bytes: pieceCount 3, lastUsedBytes 1060. A stream of 0 bytes gives pieceCount 0.
PiecePlan planPieces(int64_t totalStreamLength, int width, int height, bool alpha,
                     bool sixteenBit, size_t passwordLength) {
  PiecePlan plan;
  if (passwordLength > kMaxPasswordLength) return plan;
  plan.headerLength = headerLength(passwordLength);
  if (totalStreamLength < 0) return plan;
  plan.fit = PieceFit::TooSmall;
  if (width <= 0 || height <= 0) return plan;
  const int64_t row = rowLength(width, alpha, sixteenBit);
  if (row > INT64_MAX / height) {
    plan.fit = PieceFit::OutOfRange;
    return plan;
  }
  const int64_t capacity = row * height;
  if (capacity <= plan.headerLength) return plan;

  plan.fit = PieceFit::Fits;
  const int64_t payload = capacity - plan.headerLength;
  const int64_t full = totalStreamLength / payload;
  const int64_t rest = totalStreamLength - full * payload;
  plan.pieceCount = rest != 0 ? full + 1 : full;
  plan.lastUsedBytes = rest != 0 ? plan.headerLength + rest : 0;
  return plan;
}

// `folder` is joined as it is, so it must end in a separator; "img", 3, 12 gives
// "img_0003_0012.png".
std::u16string pieceFileName(const std::u16string& folder, const std::u16string& pngName,
                             int pieceNumber, int pieceCount) {
  std::u16string name = folder + pngName;
  if (pieceCount >= 2) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%04d_%04d", pieceNumber, pieceCount);
    name += asciiToU16(suffix);
  }
  name += u".png";
  return name;
}

}  // namespace pixcrate
