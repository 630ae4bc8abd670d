// pixcrate.ini: the package options that options.txt has no field for,
// kept in a file of their own beside it so that options.txt keeps its
// format. An INI file of 8-bit text:
//
//   [package]
//   recovery=10%
//   seal=0
//   checks=1
//
// recovery is 0 (none), a count of recovery pngs, or a percentage of the
// package's pngs, as pxc's --recovery takes them; seal and checks are 0 or
// 1. A missing file, section or key means the default; a bad value is
// ignored as if it were missing. Other sections and keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pixcrate::shell {

struct PackageIni {
  int recoveryCount = 0;    // both 0: no recovery pngs
  int recoveryPercent = 0;  // used when the count is 0
  bool seal = false;
  bool checks = true;

  bool operator==(const PackageIni&) const = default;
};

struct RecoveryAmount {
  int count = 0;
  int percent = 0;
};
// "0", "3" or "10%" (at most four digits; a percentage up to 1000%), as
// typed or as the file holds it, without blanks; nullopt for anything else.
std::optional<RecoveryAmount> parseRecoveryText(std::u16string_view text);
// The text of a recovery amount: "0", "3" or "10%".
std::u16string recoveryText(int count, int percent);

PackageIni decodePackageIni(std::string_view text);
std::string encodePackageIni(const PackageIni& ini);

// pixcrate.ini in the folder of options.txt at `optionsPath`.
std::u16string packageIniPath(const std::u16string& optionsPath);
// Defaults when the file is missing or unreadable; only its first 64 KiB
// are read.
PackageIni loadPackageIni(const std::u16string& path);
// Written to a temporary name and renamed over the file, so a failed write
// never leaves half a file. False when it could not be written.
bool savePackageIni(const std::u16string& path, const PackageIni& ini);

}  // namespace pixcrate::shell
