// The pxc commands over the jobs. Each returns the process exit code:
// 0 success, 1 when any package or file failed (or a file changed while it
// was packed), 2 for a usage error, 130 when interrupted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jobs/plan.h"

namespace pixcrate::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

struct CommonArgs {
  bool quiet = false;
};

// Where a password comes from; at most one is set.
struct PasswordArgs {
  std::string file;  // UTF-16LE text file, first line
  bool fromStdin = false;
  bool ask = false;  // prompt without echo (pack asks twice)
};

struct PackArgs {
  std::vector<std::string> paths;
  std::string outputParent;
  PackOptions options;
  PasswordArgs password;
  bool nameGiven = false;  // --name, even an empty one
  std::string recovery;    // --recovery as given, for messages
  std::vector<std::string> excludes;  // --exclude patterns
};

// unpack, list and verify.
struct UnpackArgs {
  std::vector<std::string> paths;
  std::string destination;
  int memoryLevel = 4;
  PasswordArgs password;
  bool json = false;  // list only
  bool keepDamaged = false;  // unpack only
  // unpack only: the entries to restore (--include patterns, and the names
  // after "--"; neither: all), and what becomes of files already there.
  std::vector<std::string> includes;
  std::vector<std::string> names;
  bool noClobber = false;
  bool keepNewer = false;
};

// Whether `name` (a stored name, "/" between folders, no trailing "/")
// matches `pattern` as --exclude and --include take them: a pattern
// without "/" against any one name along the path, a pattern with "/"
// against the path from its top or any folder on it; "*" any run of
// characters but "/", "?" one such, "[...]" one of a set ("[!...]" one not
// in it), "\\" the next character as it is (POSIX); a trailing "/" only
// folders, and a folder's pattern takes everything below it.
bool entryMatches(const std::u16string& pattern, const std::u16string& name, bool folder);
// Whether a name given after "--" is `name` or a folder above it.
bool entryNamed(const std::u16string& given, const std::u16string& name);

struct AnalyzeArgs {
  std::vector<std::string> paths;
  bool json = false;
};

struct ExportArgs {
  std::vector<std::string> paths;
  std::string folder;
};

struct RepairArgs {
  std::vector<std::string> paths;
};

int runPack(const PackArgs& args, const CommonArgs& common);
int runUnpack(const UnpackArgs& args, const CommonArgs& common);
int runList(const UnpackArgs& args, const CommonArgs& common);
int runVerify(const UnpackArgs& args, const CommonArgs& common);
int runAnalyze(const AnalyzeArgs& args, const CommonArgs& common);
int runExportCxp(const ExportArgs& args, const CommonArgs& common);
int runRepair(const RepairArgs& args, const CommonArgs& common);

}  // namespace pixcrate::cli
