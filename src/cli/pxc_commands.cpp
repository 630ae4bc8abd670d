/*
 * Runs pxc's pack, unpack, list, verify, repair, analyze and export-cxp commands from parsed
 * arguments. Each command checks its arguments for usage errors first, builds a ConsoleHost to
 * carry messages and progress, and hands the work to a PackJob or ReadJob. It then prints the
 * written paths or verdicts to standard output and turns the host's counts into an exit code.
 * Native argument strings become paths through argumentPath, and passwords come from
 * passwordFromArgs and are wiped when they leave scope. unpack, list and verify share runReading,
 * which scans first and then calls the chosen ReadJob member through a member pointer.
 */
#include "cli/pxc_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/console_host.h"
#include "cli/output_text.h"
#include "cli/source_date.h"
#include "cli/terminal.h"
#include "jobs/pack_job.h"
#include "jobs/password_text.h"
#include "jobs/read_job.h"
#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

using platform::fromUtf8;
using platform::toUtf8;

// A line of pxc's own making that may hold names: safe for a terminal.
void printLine(const std::u16string& text) {
  // terminalSafe gives the narrow text; the newline is appended after it, so it is never escaped.
  std::fputs((terminalSafe(text) + "\n").c_str(), stdout);
}

// A path, quoted as a shell reads it back.
void printPath(const std::u16string& path) {
  std::fputs((quoteName(path) + "\n").c_str(), stdout);
}

// Written straight to stderr rather than through ConsoleHost, so it shows whatever --quiet says
// and adds nothing to the host's error count; callers follow it with kExitUsage.
void usageError(const std::string& text) {
  std::fprintf(stderr, "pxc: error: %s (see pxc --help)\n", text.c_str());
}

// A path as the jobs want it: without trailing separators (a dropped
// folder's own entry would otherwise get an empty name), and made absolute
// when its last part is "." or "..", which name no entry.
std::u16string argumentPath(const std::string& argument) {
  // Trailing separators go first: "docs/" becomes "docs", while a lone "/" keeps its one character
  // because the loop stops at size 1.
  std::u16string path = platform::pathFromNative(argument);
  while (path.size() > 1 && platform::isSeparator(path.back())) path.pop_back();
  // nameOffset marks where the last part starts, so for "src/.." the name checked is "..".
  const std::u16string name = path.substr(platform::nameOffset(path));
  if (name == u"." || name == u"..") {
    std::error_code ec;
    // For "src/.." the absolute path is normalized so that its last part is a real folder name; if
    // absolute() fails, ec is set and the path is returned as it came.
    const std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
    if (!ec) {
      // lexically_normal can leave a trailing separator (a parent folder ending in "/"), so it is
      // stripped again.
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

// Every path is checked, not just up to the first bad one, so all unreadable inputs are reported
// in one run; returns true if any was.
bool reportMissingPaths(const std::vector<std::u16string>& paths, ConsoleHost& host) {
  bool missing = false;
  for (const std::u16string& path : paths) {
    const platform::PathInfo info = platform::queryPath(path);
    if (info.kind == platform::PathKind::Unreadable) {
      host.error(quoteName(path) + ": " + toUtf8(platform::errorText(info.error)));
      missing = true;
    }
  }
  return missing;
}

// An empty result means the text is usable; callers test the string for emptiness rather than the
// status.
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
  // Reached only for a status value the switch does not name.
  return "cannot read " + source;
}

// The SOURCE_DATE_EPOCH clock when the variable is set, else the system's.
struct ClockChoice {
  // Set only when SOURCE_DATE_EPOCH was given and accepted by sourceDateClock.
  std::optional<platform::FixedClock> fixed;
  // The reference points into `fixed`, so the ClockChoice must outlive any job built with it, as
  // it does in runPack's retry loop.
  platform::Clock& clock() {
    return fixed ? static_cast<platform::Clock&>(*fixed) : platform::systemClock();
  }
};

// Returns true with the system clock when the variable is unset or empty, and false after printing
// a usage error when sourceDateClock rejects its value.
bool chooseClock(ClockChoice& choice) {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return true;
  std::string error;
  choice.fixed = sourceDateClock(value, error);
  if (!choice.fixed) usageError(error);
  return choice.fixed.has_value();
}

enum class PasswordStatus { Ok, Failed, Usage };

// At most one source is read, in the order file, standard input, prompt; with none of them given
// it returns Ok and leaves `password` untouched, which means no password. Only --ask-password
// without a terminal yields Usage.
PasswordStatus passwordFromArgs(const PasswordArgs& args, bool confirm,
                                std::optional<std::u16string>& password, std::string& error) {
  if (!args.file.empty()) {
    PasswordText text = readPasswordTextFile(platform::pathFromNative(args.file));
    // The decoded text is wiped on every return, the failing ones included; only the copy placed
    // in `password` survives.
    const WipeOnExit<std::u16string> wipeText(text.password);
    error = passwordTextProblem(text, "the password file " + args.file);
    if (!error.empty()) return PasswordStatus::Failed;
    password = text.password;
  } else if (args.fromStdin) {
    std::string line;
    const WipeOnExit<std::string> wipeLine(line);
    // When nothing can be read, the line is cleared so decoding sees empty text and
    // passwordTextProblem reports that status.
    if (!std::getline(std::cin, line)) line.clear();
    PasswordText text = decodePasswordText(line);
    const WipeOnExit<std::u16string> wipeText(text.password);
    error = passwordTextProblem(text, "standard input");
    if (!error.empty()) return PasswordStatus::Failed;
    password = text.password;
  } else if (args.ask) {
    // The hidden prompt needs a terminal on standard input; a pipe there is a usage mistake, not a
    // failed read.
    if (!stdinIsTerminal()) {
      error = "--ask-password needs a terminal; use --password-stdin or --password-file";
      return PasswordStatus::Usage;
    }
    std::optional<std::string> first = readHiddenLine("Password: ");
    const WipeOnExit<std::optional<std::string>> wipeFirst(first);
    if (!first) {
      error = "no password was entered";
      return PasswordStatus::Failed;
    }
    if (confirm) {
      // A mistyped password would lock the package for good.
      std::optional<std::string> second = readHiddenLine("Password again: ");
      const WipeOnExit<std::optional<std::string>> wipeSecond(second);
      // A prompt that returns nothing the second time counts as a mismatch too.
      if (!second || *second != *first) {
        error = "the two passwords differ";
        return PasswordStatus::Failed;
      }
    }
    // Validity is checked only after the two typings were compared byte for byte, so a mismatch is
    // reported before any encoding problem.
    if (!platform::isValidUtf8(*first)) {
      error = "the password is not valid UTF-8 text";
      return PasswordStatus::Failed;
    }
    password = fromUtf8(*first);
  }
  return PasswordStatus::Ok;
}

// Only errors decide here; warnings leave the code at success, so runPack checks them itself.
int exitCode(const ConsoleHost& host) {
  return host.errorCount() == 0 ? kExitSuccess : kExitFailure;
}

// The progress line is finished first so the interrupt message starts on a line of its own.
int interrupted(ConsoleHost& host) {
  host.finishProgress();
  std::fputs("pxc: interrupted\n", stderr);
  std::fflush(stderr);
  interruptHandled();
  return kExitInterrupted;
}

}  // namespace

namespace {

// A name for the pngs that is a file name: not empty, not "." or "..",
// no folders and nothing a terminal would act on.
std::string pngNameProblem(const std::u16string& name) {
  // Each check returns the first problem found, so only one is reported per run.
  if (name.empty()) return "--name must not be empty";
  // A name of dots alone fails ("..." included), while ".a" passes this check.
  if (name.find_first_not_of(u'.') == std::u16string::npos) {
    return "--name must be more than dots: " + quoteName(name) + " would make hidden pngs";
  }
  for (const char16_t c : name) {
    if (platform::isSeparator(c)) return "--name must be a file name without folders";
    // Only ASCII control characters (below 0x20 and DEL) are refused.
    if (c < 0x20 || c == 0x7F) return "--name must not hold control characters";
  }
  return {};
}

// The folders of `folder` that do not exist yet, deepest last: what a
// pack makes on its way and removes again when it stops.
std::vector<std::u16string> missingFolders(std::u16string folder) {
  // Example: for "/out/a/b" where only "/out" exists, the loop records "/out/a/b", then "/out/a",
  // and stops at "/out"; inserting at the front yields ["/out/a", "/out/a/b"].
  std::vector<std::u16string> missing;
  while (folder.size() > 1 && platform::isSeparator(folder.back())) folder.pop_back();
  while (!folder.empty() && platform::queryPath(folder).kind == platform::PathKind::Unreadable) {
    missing.insert(missing.begin(), folder);
    const size_t name = platform::nameOffset(folder);
    // A relative single name such as "b" has its name at offset 0: it is recorded and there is no
    // parent left to climb to.
    if (name == 0) break;
    folder.resize(name);
    while (folder.size() > 1 && platform::isSeparator(folder.back())) folder.pop_back();
    // Stops before a root is recorded, since a root can never be made or removed.
    if (platform::nameOffset(folder) == folder.size()) break;  // a root
  }
  return missing;
}

void removeMadeFolders(const std::vector<std::u16string>& made) {
  // Deepest first; a folder that holds anything stays.
  for (auto it = made.rbegin(); it != made.rend(); ++it) platform::removeFolder(*it);
}

// A stored name as the patterns see it: "/" between folders.
std::u16string slashed(std::u16string name) {
  // Example: stored "a\b\" becomes "a/b"; trailing slashes are dropped so folder entries match
  // patterns written without them.
  for (char16_t& c : name) {
    if (c == u'\\') c = u'/';
  }
  while (!name.empty() && name.back() == u'/') name.pop_back();
  return name;
}

// Turns a failed plan into the message shown; any value without a case here falls back to
// planResultText.
std::string planProblem(PlanResult plan) {
  switch (plan) {
    case PlanResult::PlanOutOfMemory: return "the files could not be collected (out of memory)";
    case PlanResult::NothingToPlan: return "nothing to pack";
    case PlanResult::TooManyEntries:
      return "more than 65535 files and folders to pack; a package holds no more";
    case PlanResult::PngTooSmall:
      return "the pngs are too small to hold the package header; choose a larger --width or "
             "--height";
    case PlanResult::TooManyPieces:
      return "more than 9999 pngs would be needed; choose a larger --width or --height";
    case PlanResult::PasswordTooLong:
      return "the password is longer than 65535 characters, which a package cannot hold";
    case PlanResult::SealNeedsPassword: return "--seal needs a password";
    default: return toUtf8(planResultText(plan));
  }
}

// A pack is run again without an input that could no longer be opened when
// its contents were due, at most this many times.
constexpr int kPackAttempts = 8;

}  // namespace

// Packs the given paths into pngs. Every usage check runs before any input is read, then the job
// may be retried, leaving out inputs that vanished after being collected. Prints each written
// png's path, and fails on errors, on warnings or on an incomplete encode.
int runPack(const PackArgs& args, const CommonArgs& common) {
  // Progress is drawn only when not quiet and stderr is a terminal; messages are shown whenever
  // not quiet.
  ConsoleHost host(!common.quiet && stderrIsTerminal(), !common.quiet);
  host.setActivity(Activity::Pack);
  PackOptions options = args.options;
  // Every usage error is found before anything is read or written.
  if (args.nameGiven) {
    const std::string problem = pngNameProblem(options.pngName);
    if (!problem.empty()) {
      usageError(problem);
      return kExitUsage;
    }
  }
  for (const std::string& pattern : args.excludes) {
    if (pattern.empty()) {
      usageError("--exclude needs a pattern");
      return kExitUsage;
    }
  }
  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  for (const std::u16string& path : paths) {
    // A path with an empty name part, such as a root, has nothing to be stored under.
    if (platform::nameOffset(path) == path.size()) {
      usageError(quoteName(path) +
                 " has no name to be stored under; pack the files and folders in it instead");
      return kExitUsage;
    }
  }
  ClockChoice clock;
  // The clock is settled before the password so a bad SOURCE_DATE_EPOCH fails without prompting.
  if (!chooseClock(clock)) return kExitUsage;

  std::string error;
  // The password's copies here and in the job go when the pack is done.
  const WipeOnExit<std::optional<std::u16string>> wipePassword(options.password);
  // Pack passes confirm=true, so an asked password is typed twice.
  switch (passwordFromArgs(args.password, true, options.password, error)) {
    case PasswordStatus::Ok: break;
    case PasswordStatus::Failed: host.error(error); return kExitFailure;
    case PasswordStatus::Usage: usageError(error); return kExitUsage;
  }
  if (options.seal && !options.password) {
    usageError("--seal needs a password: --ask-password, --password-file or --password-stdin");
    return kExitUsage;
  }

  // Unreadable inputs stop the run before any output folder is computed or made.
  if (reportMissingPaths(paths, host)) return kExitFailure;
  options.outputParent = platform::pathFromNative(args.outputParent);
  // Computed before the job runs, so that only folders this run creates are candidates for removal
  // when it fails.
  const std::vector<std::u16string> made =
      options.outputParent.empty() ? std::vector<std::u16string>() : missingFolders(options.outputParent);

  std::vector<std::u16string> patterns;
  for (const std::string& pattern : args.excludes) patterns.push_back(platform::pathFromNative(pattern));
  std::vector<std::u16string> gone;  // inputs that could no longer be opened
  std::vector<JobMessage> goneMessages;
  // Captures `patterns` and `gone` by reference: `gone` grows between attempts, so each new
  // attempt also skips the inputs that vanished before. Patterns are matched against the slashed
  // stored name, left-out inputs against the exact path.
  options.exclude = [&patterns, &gone](const std::u16string& path, const std::u16string& name,
                                       bool folder) {
    for (const std::u16string& pattern : patterns) {
      if (entryMatches(pattern, slashed(name), folder)) return true;
    }
    for (const std::u16string& left : gone) {
      if (left == path) return true;
    }
    return false;
  };

  // Ties interrupts to host.cancelRequested for as long as the pack runs.
  InterruptScope interrupts(host.cancelRequested);
  PackOutcome outcome;
  for (int attempt = 1;; ++attempt) {
    // An attempt's messages wait until it is known to stand.
    host.holdMessages(true);
    // A fresh job for each attempt; the options, including the exclude callback, carry over.
    PackJob job(clock.clock());
    outcome = job.run(paths, options, host);
    const std::u16string failed = outcome.encode.failedInput;
    // Retries only a planned, uncancelled run that failed on one input not already left out, and
    // only while attempts remain. With 8 attempts at most 7 inputs can be left out; a failure on
    // the eighth attempt stands and its held messages are shown.
    if (!outcome.cancelled && outcome.plan == PlanResult::Planned && !failed.empty() &&
        attempt < kPackAttempts &&
        std::find(gone.begin(), gone.end(), failed) == gone.end()) {
      // A file that vanished or became unreadable after it was collected
      // is left out like one that could not be read, and the rest packed.
      JobMessage message;
      message.kind = MessageKind::Error;
      message.code = MessageCode::LeftOut;
      message.detail = static_cast<int>(LeftOutReason::OpenFailedLater);
      message.path = failed;
      // The system error is taken from the job's PackStopped message for that path, so the
      // left-out message can say why; the last such message wins.
      for (const JobMessage& held : host.held()) {
        if (held.code == MessageCode::PackStopped && held.path == failed) {
          message.systemError = held.systemError;
        }
      }
      // The attempt's messages are discarded; only the synthesized left-out message survives to be
      // shown.
      host.dropHeld();
      goneMessages.push_back(message);
      gone.push_back(failed);
      continue;
    }
    break;
  }
  host.finishProgress();
  // Left-out messages come after progress is finished and before the last attempt's own held
  // messages.
  for (const JobMessage& message : goneMessages) host.showMessage(message);
  host.releaseHeld();
  // Made folders are removed on cancellation and on an incomplete encode, deepest first; one that
  // holds anything stays.
  if (outcome.cancelled || !outcome.encode.completed) removeMadeFolders(made);
  if (outcome.cancelled) return interrupted(host);
  switch (outcome.plan) {
    case PlanResult::Planned: break;
    case PlanResult::TooManyRecoveryPngs:
      // Reported as a usage error because the --recovery value caused it; the job wrote nothing.
      usageError("--recovery " + args.recovery + ": at most " +
                 std::to_string(outcome.recoveryLimit) + " recovery pngs fit a package of " +
                 std::to_string(outcome.plannedPngs) + " pngs; nothing was written");
      return kExitUsage;
    case PlanResult::DuplicateNames:
    case PlanResult::OutputExists: return kExitFailure;  // the job said why
    default: host.error(planProblem(outcome.plan)); return kExitFailure;
  }
  // Standard output receives only the written paths, one quoted path per line.
  for (const std::u16string& piece : outcome.encode.pieces) printPath(piece);
  if (outcome.checks.written) printPath(outcome.checks.path);
  // Recovery pngs are listed only if they were asked for and actually written.
  if (outcome.recoveryAsked && outcome.recovery.written) {
    for (const std::u16string& png : outcome.recovery.pngs) printPath(png);
    host.note("recovery: " + toUtf8(recoveryGuaranteeText(outcome.recovery.groups)));
  }
  // A file that changed while it was read is stored otherwise than it is:
  // the pack did not do all it was asked, as archivers count it.
  if (!outcome.encode.completed || host.warningCount() > 0) return kExitFailure;
  // A complete run without warnings can still fail on errors, such as inputs that were left out.
  return exitCode(host);
}

namespace {

// The scan that unpack, list and verify share: notes for what is not a
// package png, an error for what is not there, and whether to go on.
bool scanForReading(ReadJob& job, const UnpackArgs& args, ConsoleHost& host) {
  // Both Failed and Usage count as ordinary errors here, so reading commands never exit with the
  // usage code over a password.
  std::optional<std::u16string> password;
  const WipeOnExit<std::optional<std::u16string>> wipePassword(password);
  std::string error;
  // confirm=false: an asked password is typed once, since a wrong one locks nothing.
  switch (passwordFromArgs(args.password, false, password, error)) {
    case PasswordStatus::Ok: break;
    case PasswordStatus::Failed:
    case PasswordStatus::Usage: host.error(error); return false;
  }
  host.setPassword(password);
  host.setMayPrompt(true);
  std::optional<std::u16string> destination;
  if (!args.destination.empty()) destination = platform::pathFromNative(args.destination);
  const ScanFacts facts = job.scan(argumentPaths(args.paths), destination);
  for (const OtherFile& other : facts.others) {
    // An input that is not there is an error; a file that is merely not a package png only gets a
    // note.
    if (other.missing) {
      host.error(quoteName(other.path) + ": " + toUtf8(platform::errorText(other.error)));
    } else {
      // As the desktop program skips them: worth a note, not a failure.
      host.note(quoteName(other.path) + ": not a package png (" + terminalSafe(other.reason) + ")");
    }
  }
  // Without a package, the read stops here with an error already counted in the host.
  if (facts.packages.empty()) {
    host.error("no package found");
    return false;
  }
  return true;
}

// Fills `out` and returns its buffer, which stays valid only until `out` is changed again;
// printListing therefore calls it once per printf.
const char* attributeLetters(uint32_t attributes, std::string& out) {
  out.clear();
  out += (attributes & platform::kAttrDirectory) ? 'd' : '-';
  out += (attributes & platform::kAttrReadOnly) ? 'r' : '-';
  out += (attributes & platform::kAttrHidden) ? 'h' : '-';
  out += (attributes & 0x04) ? 's' : '-';  // system
  out += (attributes & platform::kAttrArchive) ? 'a' : '-';
  return out.c_str();
}

// FILETIME as "YYYY-MM-DD hh:mm:ss" UTC; zero (unknown) as dashes.
std::string timeText(platform::FileTime time) {
  // Nineteen dashes, the width of "YYYY-MM-DD hh:mm:ss", keep the columns aligned.
  if (time == 0) return "-------------------";
  // FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC; this constant is the number of
  // seconds from then to 1970-01-01.
  constexpr int64_t kEpochDifference = 11644473600LL;
  int64_t seconds = static_cast<int64_t>(time / 10000000u) - kEpochDifference;
  // Floor division keeps secondOfDay in 0..86399 for times before 1970: seconds -1 gives days -1
  // and secondOfDay 86399.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  // An era is 400 years, which is 146097 days; negative days are floored as above.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // mp counts months from March. Example: day 0 (1970-01-01) gives era 4, dayOfEra 135080,
  // yearOfEra 369, dayOfYear 306 and mp 10, so day 1, month 1, year 369+1600+1 = 1970.
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February (mp 10 and 11) belong to the year after the one counted from March.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return text;
}

// Stored names separate folders with "\"; the listing shows "/".
std::u16string listedName(const std::u16string& name) {
  // Unlike slashed, trailing separators are kept.
  std::u16string shown = name;
  for (char16_t& c : shown) {
    if (c == u'\\') c = u'/';
  }
  return shown;
}

}  // namespace

namespace {

// unpack, list and verify: the scan, the job, then `print` over its outcome.
template <typename Outcome>
int runReading(const UnpackArgs& args, const CommonArgs& common, Activity activity,
               Outcome (ReadJob::*read)(int, JobHost&), bool (*cancelledOf)(const Outcome&),
               const std::function<void(const Outcome&, ConsoleHost&)>& print,
               const RestoreChoices& choices = {}) {
  // Progress is drawn only when not quiet and stderr is a terminal.
  ConsoleHost host(!common.quiet && stderrIsTerminal(), !common.quiet);
  host.setActivity(activity);
  InterruptScope interrupts(host.cancelRequested);
  ReadJob job;
  job.setKeepDamaged(args.keepDamaged);
  job.setRestoreChoices(choices);
  // A failed scan ends the run before the job reads anything.
  if (!scanForReading(job, args, host)) return kExitFailure;
  // Calls restore, list or verify on the job through the member pointer, passing the memory level.
  const Outcome outcome = (job.*read)(args.memoryLevel, host);
  host.finishProgress();
  // Printing comes before the cancellation check, so whatever was done before an interrupt is
  // still reported.
  print(outcome, host);
  if (cancelledOf(outcome)) return interrupted(host);
  // One verdict for unpack, list and verify: a package that reads whole
  // only thanks to its recovery pngs is a damaged set (pxc repair mends
  // it), whatever was restored or listed from it.
  for (const RecoveryVerdict& verdict : job.recoveryVerdicts()) {
    // Any repairable package makes the whole run fail, even if every error count is zero.
    if (verdict.state == RecoveryState::Repairable) return kExitFailure;
  }
  return exitCode(host);
}

// Adapters so runReading can ask either outcome type whether it was cancelled; a listing keeps
// that flag in its read outcome.
bool readCancelled(const RestoreOutcome& outcome) { return outcome.cancelled; }
bool listCancelled(const ListOutcome& outcome) { return outcome.read.cancelled; }

// Times are written as raw FILETIME numbers, unlike the text listing; the replace handler swaps
// invalid UTF-8 for U+FFFD instead of throwing.
void printListingJson(const ListOutcome& outcome, ConsoleHost&) {
  nlohmann::ordered_json json;
  json["packages"] = nlohmann::ordered_json::array();
  for (const ListedPackage& package : outcome.packages) {
    nlohmann::ordered_json p;
    p["id"] = toUtf8(package.id);
    // True only when the package read through to PackageDone.
    p["complete"] = package.result == ExtractResult::PackageDone;
    p["entries"] = nlohmann::ordered_json::array();
    for (const EntryMeta& entry : package.entries) {
      nlohmann::ordered_json e;
      putExactText(e, "path", listedName(entry.name));
      e["folder"] = entry.folder;
      e["size"] = entry.size;
      e["attributes"] = entry.attributes;
      e["created"] = entry.times.creation;
      e["accessed"] = entry.times.lastAccess;
      e["modified"] = entry.times.lastWrite;
      p["entries"].push_back(e);
    }
    json["packages"].push_back(p);
  }
  std::fputs(
      (json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n").c_str(),
      stdout);
}

void printListing(const ListOutcome& outcome, ConsoleHost&) {
  std::string letters;
  for (const ListedPackage& package : outcome.packages) {
    // A package that showed nothing (a wrong password) gets no header.
    if (package.entries.empty() && package.result != ExtractResult::PackageDone) continue;
    std::printf("package %s\n", toUtf8(package.id).c_str());
    // Column widths match the rows: 19 characters fit one "YYYY-MM-DD hh:mm:ss" time.
    std::printf("%-5s %15s %-19s %-19s %-19s %s\n", "attr", "size", "modified (UTC)",
                "created (UTC)", "accessed (UTC)", "name");
    for (const EntryMeta& entry : package.entries) {
      // The folder flag is merged into the directory bit so 'd' shows even when the stored
      // attributes lack it.
      const uint32_t attributes = entry.attributes | (entry.folder ? platform::kAttrDirectory : 0);
      std::printf("%-5s %15llu %s %s %s %s\n", attributeLetters(attributes, letters),
                  static_cast<unsigned long long>(entry.size),
                  timeText(entry.times.lastWrite).c_str(), timeText(entry.times.creation).c_str(),
                  timeText(entry.times.lastAccess).c_str(),
                  quoteName(listedName(entry.name)).c_str());
    }
  }
}

}  // namespace

namespace {

// The entries unpack restores, from --include and the names after "--";
// `matched` tells which of them took any entry (the patterns first).
RestoreChoices restoreChoices(const UnpackArgs& args, std::shared_ptr<std::vector<bool>> matched) {
  RestoreChoices choices;
  // --no-clobber would win over --keep-newer here, but runUnpack refuses the two together first.
  choices.existing = args.noClobber  ? ExistingFiles::Keep
                     : args.keepNewer ? ExistingFiles::KeepNewer
                                      : ExistingFiles::Replace;
  // With neither patterns nor names, include stays unset and matched stays empty, so nothing can
  // be reported as unmatched.
  if (args.includes.empty() && args.names.empty()) return choices;
  std::vector<std::u16string> patterns, names;
  for (const std::string& p : args.includes) patterns.push_back(platform::pathFromNative(p));
  for (const std::string& n : args.names) names.push_back(platform::pathFromNative(n));
  // One flag per request, patterns first: with 2 --include patterns and 1 name, the name's flag is
  // index 2.
  matched->assign(patterns.size() + names.size(), false);
  // Captures copies of the patterns and names, plus the shared flags, so the callback outlives
  // this function and the print callback can read what it marked.
  choices.include = [patterns, names, matched](const std::u16string& storedName, bool folder) {
    const std::u16string name = slashed(storedName);
    bool taken = false;
    for (size_t k = 0; k < patterns.size(); ++k) {
      // Every pattern and name is tried even after a hit, so each one that matches any entry gets
      // marked.
      if (entryMatches(patterns[k], name, folder)) taken = (*matched)[k] = true;
    }
    for (size_t k = 0; k < names.size(); ++k) {
      if (entryNamed(names[k], name)) taken = (*matched)[patterns.size() + k] = true;
    }
    return taken;
  };
  return choices;
}

}  // namespace

int runUnpack(const UnpackArgs& args, const CommonArgs& common) {
  // The two choices of what to keep cannot both apply, so asking for both is a usage error.
  if (args.noClobber && args.keepNewer) {
    usageError("--no-clobber and --keep-newer exclude each other");
    return kExitUsage;
  }
  for (const std::string& pattern : args.includes) {
    if (pattern.empty()) {
      usageError("--include needs a pattern");
      return kExitUsage;
    }
  }
  // Shared between the include callback inside the job and the print callback below, which reads
  // the flags after restoring.
  auto matched = std::make_shared<std::vector<bool>>();
  const RestoreChoices choices = restoreChoices(args, matched);
  return runReading<RestoreOutcome>(
      args, common, Activity::Restore, &ReadJob::restore, readCancelled,
      [&args, matched](const RestoreOutcome& outcome, ConsoleHost& host) {
        for (const StaleTemporaries& stale : outcome.staleRemoved) {
          host.note("removed " + std::to_string(stale.count) +
                    (stale.count == 1 ? " temporary file" : " temporary files") +
                    " left in " + quoteName(stale.folder) +
                    " by an earlier unpack of the same package that was stopped");
        }
        for (const KeptFile& kept : outcome.kept) {
          host.note(quoteName(kept.path) +
                    (kept.newer ? " was kept: it is newer than the stored file"
                                : " was kept: it exists already"));
        }
        // What was asked for by name and is in no package restored.
        if (!outcome.cancelled && !outcome.restoredPackages.empty()) {
          const size_t patterns = args.includes.size();
          // Index k below the pattern count names an --include pattern, and above it a name given
          // after "--".
          for (size_t k = 0; k < matched->size(); ++k) {
            if ((*matched)[k]) continue;
            host.error(k < patterns
                           ? "--include " + quoteName(args.includes[k]) + " matches no entry"
                           : quoteName(args.names[k - patterns]) + ": no such entry in the package");
          }
        }
        // A package of which nothing was asked for made no folder.
        for (const std::u16string& id : outcome.restoredPackages) {
          // The package's folder is the destination followed directly by the package id.
          const std::u16string folder = outcome.destination + id;
          if (platform::queryPath(folder).kind == platform::PathKind::Folder) printPath(folder);
        }
      },
      choices);
}

int runList(const UnpackArgs& args, const CommonArgs& common) {
  // The choice of printer is the only difference between a JSON and a text listing.
  return runReading<ListOutcome>(args, common, Activity::List, &ReadJob::list, listCancelled,
                                 args.json ? printListingJson : printListing);
}

namespace {

// verify's verdict of a package that read through: whole (every piece
// matched a hash: its checks png's or its recovery pngs'), whole only
// thanks to its recovery pngs, or, with nothing to check against, intact as
// far as the format itself can tell.
std::u16string verdictLine(const std::u16string& id, const RestoreOutcome& outcome) {
  // Set when a recovery verdict for this id is Whole or when a read result for it was checked
  // against hashes.
  bool hashed = false;
  for (const RecoveryVerdict& verdict : outcome.recovery) {
    if (verdict.id != id) continue;
    hashed |= verdict.state == RecoveryState::Whole;
    // The first Repairable verdict for the id decides the line and ends the search.
    if (verdict.state != RecoveryState::Repairable) continue;
    std::u16string line = id + u": damaged, repairable (pxc repair):";
    for (const RebuiltPng& png : verdict.rebuilt) {
      // Every rebuilt png but the last is followed by a comma, told apart by address.
      line += u" " + png.name + (png.damaged ? u" damaged" : u" missing") +
              (&png == &verdict.rebuilt.back() ? u"" : u",");
    }
    return line;
  }
  for (const PackageResult& result : outcome.results) hashed |= result.id == id && result.checked;
  if (hashed) return id + u": whole";
  return id + u": intact as far as the format can tell (no checksums: its checks png was not given)";
}

}  // namespace

int runVerify(const UnpackArgs& args, const CommonArgs& common) {
  return runReading<RestoreOutcome>(
      args, common, Activity::Verify, &ReadJob::verify, readCancelled,
      [](const RestoreOutcome& outcome, ConsoleHost&) {
        // One verdict line per package that read through; beyond-repair packages come from the
        // recovery verdicts instead.
        for (const std::u16string& id : outcome.restoredPackages) {
          printLine(verdictLine(id, outcome));
        }
        for (const RecoveryVerdict& verdict : outcome.recovery) {
          if (verdict.state == RecoveryState::BeyondRepair) {
            printLine(verdict.id + u": beyond repair: " + verdict.reason);
          }
        }
      });
}

int runRepair(const RepairArgs& args, const CommonArgs& common) {
  // No progress is drawn for a repair; messages are shown unless quiet.
  ConsoleHost host(false, !common.quiet);
  host.setActivity(Activity::Repair);
  InterruptScope interrupts(host.cancelRequested);
  const std::vector<std::u16string> paths = argumentPaths(args.paths);
  if (reportMissingPaths(paths, host)) return kExitFailure;
  ReadJob job;
  const ScanFacts facts = job.scan(paths);
  bool anyRecovery = false;
  // Repair needs at least one package with a recovery png found; with none, the job is not run.
  for (const PackageFacts& package : facts.packages) anyRecovery |= package.recoveryFound > 0;
  if (!anyRecovery) {
    host.error("no recovery png found; only packages with recovery pngs can be repaired");
    return kExitFailure;
  }
  const std::vector<RecoveryVerdict> verdicts = job.repair(host);
  // Cancellation is read from the host flag, since the repair returns only its verdicts.
  if (host.cancelRequested.load()) return interrupted(host);
  for (const RecoveryVerdict& verdict : verdicts) {
    if (verdict.state == RecoveryState::Whole) printLine(verdict.id + u": whole, nothing to repair");
    for (const RebuiltPng& png : verdict.rebuilt) {
      // A rebuilt png without a path was not written and is not printed.
      if (png.path.empty()) continue;
      printPath(png.path);
      if (!png.keptAs.empty()) host.note("the damaged png was kept as " + quoteName(png.keptAs));
    }
  }
  return exitCode(host);
}

int runAnalyze(const AnalyzeArgs& args, const CommonArgs& common) {
  // No interrupt scope here; the exit code reflects only the errors the host counted.
  ConsoleHost host(false, !common.quiet);
  ReadJob job;
  // A missing path is listed among the other files, as a folder is.
  const ScanFacts facts = job.scan(argumentPaths(args.paths));

  if (!args.json) {
    // The report's own line ends are CR LF; the console gets its own.
    // Line by line, each made safe for a terminal.
    const std::u16string report = job.reportText();
    std::string out;
    size_t begin = 0;
    // Splits on LF and drops a CR before it: "a\r\nb" prints as "a\nb\n". A report ending in a
    // newline adds no empty last line, since the loop stops when begin reaches the size.
    while (begin < report.size()) {
      size_t end = report.find(u'\n', begin);
      if (end == std::u16string::npos) end = report.size();
      std::u16string line = report.substr(begin, end - begin);
      if (!line.empty() && line.back() == u'\r') line.pop_back();
      out += terminalSafe(line) + "\n";
      begin = end + 1;
    }
    std::fputs(out.c_str(), stdout);
    return exitCode(host);
  }

  nlohmann::ordered_json json;
  json["packages"] = nlohmann::ordered_json::array();
  for (const PackageFacts& package : facts.packages) {
    nlohmann::ordered_json entry;
    entry["number"] = package.number;
    entry["id"] = toUtf8(package.id);
    entry["points"] = package.points;
    entry["complete"] = package.complete;
    entry["password"] = package.hasPassword;
    // "sealed" appears only for sealed packages; unsealed ones simply lack the key.
    if (package.sealed) entry["sealed"] = true;
    entry["entries"] = package.entryCount;
    entry["pngCount"] = package.pngCount;
    entry["pngs"] = nlohmann::ordered_json::array();
    for (size_t k = 0; k < package.pngs.size(); ++k) {
      const std::optional<std::u16string>& path = package.pngs[k];
      nlohmann::ordered_json png;
      // pngs are numbered from 1; a png not found gets null for both its file and its path.
      png["number"] = k + 1;
      if (path) {
        // "file" is the name part of the path, taken from nameOffset.
        putExactText(png, "file", path->substr(platform::nameOffset(*path)));
        putExactText(png, "path", *path);
      } else {
        png["file"] = nullptr;
        png["path"] = nullptr;
      }
      entry["pngs"].push_back(png);
    }
    if (package.recoveryCount > 0) {
      nlohmann::ordered_json recovery;
      recovery["count"] = package.recoveryCount;
      recovery["found"] = package.recoveryFound;
      recovery["rebuildable"] = package.rebuildable;
      recovery["pngs"] = nlohmann::ordered_json::array();
      for (const std::u16string& path : package.recoveryPngs) {
        nlohmann::ordered_json png;
        putExactText(png, "path", path);
        // Only the value stored under "path" is pushed, so recovery pngs are listed as plain
        // strings, not objects.
        recovery["pngs"].push_back(png["path"]);
      }
      entry["recovery"] = recovery;
    }
    json["packages"].push_back(entry);
  }
  json["otherFiles"] = nlohmann::ordered_json::array();
  for (const OtherFile& other : facts.others) {
    nlohmann::ordered_json o;
    putExactText(o, "path", other.path);
    o["reason"] = toUtf8(other.reason);
    json["otherFiles"].push_back(o);
  }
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
  // Unreadable inputs stop the export before anything is scanned.
  if (reportMissingPaths(paths, host)) return kExitFailure;

  ReadJob job;
  // The scan's facts are not used here; exportCxp works from what the job kept from the scan.
  job.scan(paths);
  const std::u16string folder =
      args.folder.empty() ? std::u16string() : platform::pathFromNative(args.folder);
  // A cxp file holds the password: never one replaced in silence, and
  // readable by its owner alone.
  const CxpExportOutcome outcome = job.exportCxp(folder, clock.clock(), true);
  for (const std::u16string& name : outcome.written) printPath(name);
  for (const std::u16string& failure : outcome.failed) {
    host.error("cannot write " + terminalSafe(failure));
  }
  for (const std::u16string& refusal : outcome.refused) {
    host.error("no cxp file for package " + terminalSafe(refusal));
  }
  // Reported even when other outcomes were printed, making the run fail whenever no scanned
  // package held a password.
  if (outcome.withPassword == 0) host.error("no package that stores a password was found");
  return exitCode(host);
}

}  // namespace pixcrate::cli
