/*
 * The pxc subcommands: pack, unpack, analyze, and the export of cxp files. Each run function
 * builds a ConsoleHost, turns its arguments into paths and drives the engine. Pack plans with a
 * PackageWriter, runs the encode job and prints the png paths. Unpack scans the given pngs with a
 * PackageScanner, reports the files that are not pieces, and restores through an Extractor and the
 * restore job. Analyze prints the report as text or JSON, and export writes one cxp file for each
 * package that stores a password. Exit codes come from the host's error count; usage problems go
 * to stderr and return kExitUsage.
 */
#include "cli/commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/console_host.h"
#include "cli/source_date.h"
#include "cli/terminal.h"
#include "engine/extractor.h"
#include "engine/package_scanner.h"
#include "engine/package_writer.h"
#include "jobs/cxp_export.h"
#include "jobs/drop_paths.h"
#include "jobs/encode_job.h"
#include "jobs/report.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

using platform::fromUtf8;
using platform::toUtf8;

// Prints UTF-8 with a bare newline, one result path per line, for scripts that read standard
// output.
void printLine(const std::u16string& text) { std::fputs((toUtf8(text) + "\n").c_str(), stdout); }

// Goes straight to stderr and bypasses the host, so it is not counted as a host error; callers
// return kExitUsage themselves.
void usageError(const std::string& text) {
  std::fprintf(stderr, "pxc: error: %s (see pxc --help)\n", text.c_str());
}

// A path as the jobs want it: without trailing separators (a dropped
// folder's own entry would otherwise get an empty name), and made absolute
// when its last part is "." or "..", which name no entry.
std::u16string argumentPath(const std::string& argument) {
  // The strip loop stops at one character, so a lone root separator survives; "photos//" becomes
  // "photos".
  std::u16string path = platform::pathFromNative(argument);
  while (path.size() > 1 && platform::isSeparator(path.back())) path.pop_back();
  // nameOffset marks where the last part starts, so "a/.." yields "..".
  const std::u16string name = path.substr(platform::nameOffset(path));
  if (name == u"." || name == u"..") {
    std::error_code ec;
    // With a current folder of /home/u/work, "." gives "/home/u/work/." and lexically_normal makes
    // it "/home/u/work/", so the strip loop below runs again.
    const std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
    // If the path cannot be made absolute, it stays as the user typed it.
    if (!ec) {
      path = absolute.u16string();
      while (path.size() > 1 && platform::isSeparator(path.back())) path.pop_back();
    }
  }
  return path;
}

std::vector<std::u16string> argumentPaths(const std::vector<std::string>& arguments) {
  std::vector<std::u16string> paths;
  paths.reserve(arguments.size());
  for (const std::string& argument : arguments) paths.push_back(argumentPath(argument));
  return paths;
}

// Only Unreadable paths count. Each one becomes a host error and makes the result true, and the
// loop still reports the rest.
bool reportMissingPaths(const std::vector<std::u16string>& paths, ConsoleHost& host) {
  bool missing = false;
  for (const std::u16string& path : paths) {
    const platform::PathInfo info = platform::queryPath(path);
    if (info.kind == platform::PathKind::Unreadable) {
      host.error(toUtf8(path) + ": " + toUtf8(platform::errorText(info.error)));
      missing = true;
    }
  }
  return missing;
}

// An empty result means the text is usable; `source` names the file or standard input in the
// message. The final return covers status values outside the listed cases.
std::string passwordTextProblem(const PasswordText& text, const std::string& source) {
  switch (text.status) {
    case PasswordTextStatus::Ok: return {};
    case PasswordTextStatus::OpenFailed:
      return "cannot read " + source + ": " + toUtf8(platform::errorText(text.error));
    case PasswordTextStatus::Empty:
      return "the password in " + source + " is empty; leave out the password option for none";
    case PasswordTextStatus::InvalidText:
      return "the password in " + source + " is not valid UTF-8 or UTF-16 text";
  }
  return "cannot read " + source;
}

// The SOURCE_DATE_EPOCH clock when the variable is set, else the system's.
struct ClockChoice {
  // Set only when SOURCE_DATE_EPOCH is set and valid; clock() then hands out a reference to this
  // member rather than to the system clock.
  std::optional<platform::FixedClock> fixed;
  platform::Clock& clock() {
    return fixed ? static_cast<platform::Clock&>(*fixed) : platform::systemClock();
  }
};

// Returns false only when the variable is set, non-empty and rejected by sourceDateClock, after
// printing why; unset or empty keeps the system clock.
bool chooseClock(ClockChoice& choice) {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return true;
  std::string error;
  choice.fixed = sourceDateClock(value, error);
  if (!choice.fixed) usageError(error);
  return choice.fixed.has_value();
}

enum class PasswordStatus { Ok, Failed, Usage };

// Reads from one source only, checking the file first, then standard input, then the prompt. With
// none of them set, `password` is left untouched and Ok is returned. Usage is returned only for
// --ask-password without a terminal.
PasswordStatus passwordFromArgs(const PasswordArgs& args, bool confirm,
                                std::optional<std::u16string>& password, std::string& error) {
  if (!args.file.empty()) {
    const PasswordText text = readPasswordTextFile(platform::pathFromNative(args.file));
    error = passwordTextProblem(text, "the password file " + args.file);
    if (!error.empty()) return PasswordStatus::Failed;
    password = text.password;
  } else if (args.fromStdin) {
    std::string line;
    // At end of input the empty line goes through decodePasswordText like any other line.
    if (!std::getline(std::cin, line)) line.clear();
    const PasswordText text = decodePasswordText(line);
    error = passwordTextProblem(text, "standard input");
    if (!error.empty()) return PasswordStatus::Failed;
    password = text.password;
  } else if (args.ask) {
    if (!stdinIsTerminal()) {
      error = "--ask-password needs a terminal; use --password-stdin or --password-file";
      return PasswordStatus::Usage;
    }
    const std::optional<std::string> first = readHiddenLine("Password: ");
    if (!first) {
      error = "no password was entered";
      return PasswordStatus::Failed;
    }
    if (confirm) {
      // A mistyped password would lock the package for good.
      const std::optional<std::string> second = readHiddenLine("Password again: ");
      if (!second || *second != *first) {
        error = "the two passwords differ";
        return PasswordStatus::Failed;
      }
    }
    // Checked after confirmation, so two equal entries that are not valid UTF-8 still fail here.
    if (!platform::isValidUtf8(*first)) {
      error = "the password is not valid UTF-8 text";
      return PasswordStatus::Failed;
    }
    password = fromUtf8(*first);
  }
  return PasswordStatus::Ok;
}

// Only errors decide the code; warnings and notes do not.
int exitCode(const ConsoleHost& host) {
  return host.errorCount() == 0 ? kExitSuccess : kExitFailure;
}

// Ends the progress display before the message, so the message does not land inside the bar's
// line.
int interrupted(ConsoleHost& host) {
  host.finishProgress();
  std::fputs("pxc: interrupted\n", stderr);
  std::fflush(stderr);
  interruptHandled();
  return kExitInterrupted;
}

}  // namespace

int runPack(const PackArgs& args, const CommonArgs& common) {
  // Progress is shown only when output is not quiet and stderr is a terminal.
  ConsoleHost host(!common.quiet && stderrIsTerminal(), !common.quiet);
  PackOptions options = args.options;
  // A separator in --name is rejected before the clock or password is read, so a bad name never
  // prompts for a password.
  for (const char16_t c : options.pngName) {
    if (platform::isSeparator(c)) {
      usageError("--name must be a file name without folders");
      return kExitUsage;
    }
  }
  ClockChoice clock;
  if (!chooseClock(clock)) return kExitUsage;

  std::string error;
  // Pack passes confirm = true, so a prompted password must be typed twice.
  switch (passwordFromArgs(args.password, true, options.password, error)) {
    case PasswordStatus::Ok: break;
    case PasswordStatus::Failed: host.error(error); return kExitFailure;
    case PasswordStatus::Usage: usageError(error); return kExitUsage;
  }

  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  // Unreadable inputs stop the run before anything is planned or written.
  if (reportMissingPaths(paths, host)) return kExitFailure;
  options.outputParent = platform::pathFromNative(args.outputParent);

  // The scope lasts to the end of the function, which covers both planning and encoding.
  InterruptScope interrupts(host.cancelRequested);
  Keystreams keystreams;
  PackageWriter writer(keystreams, clock.clock());
  PackagePlan plan;
  const PlanResult planned = planPackage(paths, options, writer, host, plan);
  switch (planned) {
    case PlanResult::Planned: break;
    case PlanResult::CollectionCancelled: return interrupted(host);
    case PlanResult::PlanOutOfMemory:
      host.error("the files could not be collected (out of memory)");
      return kExitFailure;
    case PlanResult::NothingToPlan: host.error("nothing to pack"); return kExitFailure;
    case PlanResult::DuplicateNames:
    // For these two results the job already reported the problem, so adding a message here would
    // repeat it.
    case PlanResult::OutputExists: return kExitFailure;  // the job said why
    default: host.error(toUtf8(planResultText(planned))); return kExitFailure;
  }

  // The step plan depends on the memory level, the output height, the number of pieces and the
  // height of the last piece.
  const EncodeStepPlan steps = planEncodeSteps(options.memoryLevel, plan.outputHeight,
                                               writer.pieceCount(), writer.lastHeight());
  host.setProgressRange(steps.barRange);
  const EncodeOutcome outcome = runEncodeJob(writer, steps, host);
  host.finishProgress();
  if (outcome.cancelled) return interrupted(host);
  // Pieces are printed after the bar ends and before the completeness check, so a failed pack
  // still lists what it wrote.
  for (const std::u16string& piece : outcome.pieces) printLine(piece);
  // A file that changed while it was read is stored otherwise than it is:
  // the pack did not do all it was asked, as archivers count it.
  if (!outcome.completed || host.warningCount() > 0) return kExitFailure;
  return exitCode(host);
}

int runUnpack(const UnpackArgs& args, const CommonArgs& common) {
  ConsoleHost host(!common.quiet && stderrIsTerminal(), !common.quiet);
  std::optional<std::u16string> password;
  std::string error;
  // Unpack does not confirm: a wrong password is caught by the restore itself.
  switch (passwordFromArgs(args.password, false, password, error)) {
    case PasswordStatus::Ok: break;
    case PasswordStatus::Failed: host.error(error); return kExitFailure;
    case PasswordStatus::Usage: usageError(error); return kExitUsage;
  }
  host.setPassword(password);
  host.setMayPrompt(true);

  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  InterruptScope interrupts(host.cancelRequested);
  Keystreams keystreams;
  PackageScanner scanner(keystreams);
  Extractor extractor(scanner, keystreams);
  // Without --destination no grouping is done, and destination() may then be empty; value_or makes
  // the printed prefix "" in that case.
  scanner.scanDroppedPngs(paths);
  if (!args.destination.empty()) {
    scanner.groupPieces(platform::pathFromNative(args.destination));
  }
  // Unreadable non-pieces are errors that fail the run. Other non-pieces, such as ordinary pngs,
  // only get a note.
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (piece.isPiece) continue;
    const platform::PathInfo info = platform::queryPath(piece.path);
    if (info.kind == platform::PathKind::Unreadable) {
      host.error(toUtf8(piece.path) + ": " + toUtf8(platform::errorText(info.error)));
    } else {
      // As the desktop program skips them: worth a note, not a failure.
      host.note(toUtf8(piece.path) + ": not a package png (" + pieceStatusText(piece.status) +
                ")");
    }
  }
  // Finding no package is a failure, even when every input was readable.
  if (scanner.packageCount() == 0) {
    host.error("no package found");
    return kExitFailure;
  }
  const std::u16string destination = scanner.destination().value_or(std::u16string());

  const RestoreStepPlan steps = planRestoreSteps(scanner, args.memoryLevel);
  host.setProgressRange(steps.barRange);
  const RestoreOutcome outcome = runRestoreJob(scanner, extractor, args.memoryLevel, host);
  host.finishProgress();
  // Packages restored before an interrupt are still printed before the interrupt exit.
  for (const std::u16string& id : outcome.restoredPackages) printLine(destination + id);
  if (outcome.cancelled) return interrupted(host);
  return exitCode(host);
}

int runAnalyze(const AnalyzeArgs& args, const CommonArgs& common) {
  // Analyze never shows progress.
  ConsoleHost host(false, !common.quiet);
  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  Keystreams keystreams;
  PackageScanner scanner(keystreams);
  // A missing path is listed among the other files, as a folder is.
  const std::u16string report = buildReport(scanner, paths);

  // Stripping CR turns the report's CR LF line ends into bare LF.
  if (!args.json) {
    // The report's own line ends are CR LF; the console gets its own.
    std::string text = toUtf8(report);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
      if (c != '\r') out.push_back(c);
    }
    std::fputs(out.c_str(), stdout);
    return exitCode(host);
  }

  nlohmann::ordered_json json;
  json["packages"] = nlohmann::ordered_json::array();
  // Package numbers are 1-based, and "password" is true exactly when points is nonzero. pieces is
  // indexed k - 1, and a missing piece gives null for both file and path.
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const PackageInfo& package = scanner.package(i);
    const int points = scanner.packagePoints(i);
    nlohmann::ordered_json entry;
    entry["number"] = i + 1;
    entry["id"] = toUtf8(package.id);
    entry["points"] = points;
    entry["complete"] = package.complete();
    entry["password"] = points != 0;
    entry["entries"] = package.entryCount;
    entry["pngCount"] = package.pieceCount;
    entry["pngs"] = nlohmann::ordered_json::array();
    for (int k = 1; k <= package.pieceCount; ++k) {
      const PieceInfo* piece = package.pieces[static_cast<size_t>(k - 1)];
      nlohmann::ordered_json png;
      png["number"] = k;
      png["file"] = piece ? nlohmann::ordered_json(toUtf8(piece->fileName())) : nullptr;
      png["path"] = piece ? nlohmann::ordered_json(toUtf8(piece->path)) : nullptr;
      entry["pngs"].push_back(png);
    }
    json["packages"].push_back(entry);
  }
  json["otherFiles"] = nlohmann::ordered_json::array();
  for (const PieceInfo& piece : scanner.pieceTable()) {
    if (piece.isPiece) continue;
    json["otherFiles"].push_back(
        {{"path", toUtf8(piece.path)}, {"reason", pieceStatusText(piece.status)}});
  }
  // Indent of 2, non-ASCII kept as is, and invalid UTF-8 replaced with U+FFFD instead of throwing.
  std::fputs(
      (json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
      stdout);
  return exitCode(host);
}

int runExportCxp(const ExportArgs& args, const CommonArgs& common) {
  ConsoleHost host(false, !common.quiet);
  ClockChoice clock;
  if (!chooseClock(clock)) return kExitUsage;
  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  if (reportMissingPaths(paths, host)) return kExitFailure;

  Keystreams keystreams;
  PackageScanner scanner(keystreams);
  scanner.scanDroppedPngs(paths);
  // Without --folder, files go to firstDropFolder(paths). A given folder gets a trailing separator
  // so that cxpFileName can append the file name.
  const std::u16string folder =
      args.folder.empty() ? firstDropFolder(paths)
                          : platform::withTrailingSeparator(platform::pathFromNative(args.folder));
  if (!folder.empty()) platform::makeDirectories(folder);

  int withPassword = 0;
  for (int i = 0; i < scanner.packageCount(); ++i) {
    const int points = scanner.packagePoints(i);
    // Zero points means the package stores no password; it is skipped and not counted.
    if (points == 0) continue;
    ++withPassword;
    const std::u16string name = cxpFileName(folder, scanner.package(i).id, points);
    if (exportCxpFile(scanner, folder, i, keystreams, clock.clock())) {
      printLine(name);
    } else {
      // lastError is read right after the failed export, before any other platform call can change
      // it.
      host.error("cannot write " + toUtf8(name) + ": " +
                 toUtf8(platform::errorText(platform::lastError())));
    }
  }
  // Finding only packages without a password is an error, so the exit code is a failure.
  if (withPassword == 0) host.error("no package that stores a password was found");
  return exitCode(host);
}

}  // namespace pixcrate::cli
