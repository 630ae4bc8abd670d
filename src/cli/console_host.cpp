#include "cli/console_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/output_text.h"
#include "cli/terminal.h"
#include "jobs/password_text.h"
#include "jobs/restore_job.h"
#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

using platform::toUtf8;

// Width of the bar between its brackets, in characters; filled cells are '#' and the rest '.'.
constexpr int kBarWidth = 30;
// Shared by the counter and the bar: a redraw sooner than this after the last one is skipped while
// a line is open.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string q(const std::u16string& path) { return quoteName(path); }

// Free text from the jobs (a reason), on one line and safe for a terminal.
std::string words(const std::u16string& text) {
  std::u16string line = text;
  // Line breaks become spaces, so a reason reads as one line instead of holding the \n escapes
  // that terminalSafe would write for them.
  for (char16_t& c : line) {
    if (c == u'\n' || c == u'\r') c = u' ';
  }
  return terminalSafe(line);
}

std::string package(const JobMessage& message) {
  return "package " + terminalSafe(message.packageId) + ": ";
}

std::string count(int64_t value) { return std::to_string(value); }

// What a read that did not happen did not do.
const char* notDone(Activity activity) {
  switch (activity) {
    case Activity::Restore: return "not restored";
    case Activity::List: return "not listed";
    case Activity::Verify: return "not checked";
    // Pack, Repair and Other share the plain wording.
    default: return "not read";
  }
}

const char* done(Activity activity) {
  switch (activity) {
    case Activity::Restore: return "restored";
    case Activity::List: return "listed";
    case Activity::Verify: return "checked";
    default: return "read";
  }
}

std::string systemWords(const JobMessage& message) {
  // An operating system error number, when present, is worded by the platform and takes precedence
  // over the job's own reason.
  return message.systemError != 0 ? words(platform::errorText(message.systemError))
                                  : words(message.reason);
}

std::string leftOutLine(const JobMessage& message) {
  const std::string path = q(message.path);
  // detail holds a LeftOutReason here; Unknown and any value without a case fall through to the
  // generic line that follows the switch.
  switch (static_cast<LeftOutReason>(message.detail)) {
    case LeftOutReason::Unreadable: return path + ": left out: " + systemWords(message);
    case LeftOutReason::NotRegular:
      return path + ": left out: not a regular file (a pipe, socket or device)";
    case LeftOutReason::BrokenLink:
      return path + ": left out: a link that leads nowhere (" + systemWords(message) + ")";
    case LeftOutReason::DriveName:
      return path + ": left out: its name would read as a drive letter where it is restored";
    case LeftOutReason::StoredSeparator:
      return path + ": left out: its name holds a backslash, which packages use between folders";
    case LeftOutReason::NameUnstorable:
      return path + ": left out: its stored name would be empty or too long";
    case LeftOutReason::OutOfMemory: return path + ": left out: out of memory";
    case LeftOutReason::FolderUnlisted:
      // A count of 1 marks a folder that was listed only partly, which adds " in part".
      return path + ": contents left out" + (message.count == 1 ? " in part" : "") + ": " +
             systemWords(message);
    case LeftOutReason::FolderReplaced:
      return path + ": contents left out: it was replaced by a link while it was read";
    case LeftOutReason::OpenFailedLater:
      return path + ": left out: it could no longer be opened when it was packed" +
             (message.systemError != 0 ? " (" + systemWords(message) + ")" : std::string());
    case LeftOutReason::Unknown: break;
  }
  return path + ": left out: " + words(message.reason);
}

std::string entryNotRestoredLine(const JobMessage& message) {
  const std::string path = q(message.path);
  // With no otherPath, the problem is about the entry itself, so the sentence says "it".
  const std::string at = message.otherPath.empty() ? "it" : q(message.otherPath);
  std::string why;
  switch (static_cast<EntryProblem>(message.detail)) {
    case EntryProblem::LinkInPath: why = at + " is a link, which a restore never follows"; break;
    case EntryProblem::NotAFolder: why = at + " is a file where a folder belongs"; break;
    case EntryProblem::PathTooLong: why = words(message.reason); break;
    case EntryProblem::CreateFailed:
      why = (message.otherPath.empty() ? "" : at + ": ") + systemWords(message);
      break;
  }
  return path + " was not restored: " + why;
}

// These results make the package read as damaged; any other stop is worded as "not restored
// completely" and the like.
bool damageResult(ExtractResult result) {
  switch (result) {
    case ExtractResult::PngReaderFailed:
    case ExtractResult::BadRecord:
    case ExtractResult::StreamOverrun:
    case ExtractResult::TrailingData:
    case ExtractResult::UnsafeEntryName:
    case ExtractResult::SealedAltered: return true;
    default: return false;
  }
}

// The path a stopped read names: a png, a restored file, or a name as
// stored, shown with this system's separator.
std::string stopPath(const JobMessage& message, Activity activity) {
  // With no path, nothing is appended after the reason.
  if (message.path.empty()) return {};
  const auto result = static_cast<ExtractResult>(message.detail);
  const bool png = result == ExtractResult::PngOpenFailed || result == ExtractResult::PngReaderFailed;
  if (png) return ": " + q(message.path);
  // The name as stored in the package is shown, with native separators, when nothing was restored
  // to disk, when the stored name itself was unsafe, or when the package was altered; otherwise
  // the path is the restored file's.
  const bool stored = activity != Activity::Restore || result == ExtractResult::UnsafeEntryName ||
                      message.code == MessageCode::PackageAltered;
  return ": " + q(stored ? nativeName(message.path) : message.path);
}

std::string packageStoppedLine(const JobMessage& message, Activity activity) {
  if (message.detail == 0) {
    // A repair that could not write a png.
    return package(message) + q(message.path) + " was not written: " + words(message.reason);
  }
  const auto result = static_cast<ExtractResult>(message.detail);
  // Damage results lead with "damaged:", while others say which part of the work was left undone.
  if (damageResult(result)) {
    return package(message) + "damaged: " + words(message.reason) + stopPath(message, activity);
  }
  return package(message) + "not " + done(activity) + " completely: " + words(message.reason) +
         stopPath(message, activity);
}

std::string alteredLine(const JobMessage& message, Activity activity) {
  std::string line = package(message);
  if (static_cast<ExtractResult>(message.detail) == ExtractResult::SealedAltered) {
    line += words(message.reason);
  } else {
    line += "the sealed package was altered (" + words(message.reason) + ")";
  }
  line += stopPath(message, activity);
  if (activity == Activity::Restore) {
    // A count of 0 or less means the damage came before the first entry. Example: count 3, total
    // 10, otherPath "a\b" gives "the first 3 of its 10 files and folders were restored before the
    // damage, 'a/b' and those after it were not" on POSIX.
    if (message.count <= 0) {
      line += "; none of its files and folders was restored";
    } else {
      line += "; the first " + count(message.count) + " of its " + count(message.total) +
              " files and folders were restored before the damage, " +
              (message.otherPath.empty() ? std::string("the rest were not")
                                         : q(nativeName(message.otherPath)) +
                                               " and those after it were not");
    }
  }
  return line;
}

// The first line in pxc's words, then the names the jobs listed, one a
// line, quoted.
std::string damagedLines(const JobMessage& message, Activity activity) {
  std::string out = package(message) + "damaged: " + words(message.reason);
  // A count of 0 means the damaged pngs hold no entry, so no list follows.
  if (message.count == 0) return out + "; no file or folder lies in them";
  out += "; " + count(message.count) + " of its " + count(message.total) +
         " files and folders lie in them" +
         (activity == Activity::Restore ? " and only those were left out:" : ":");
  for (size_t k = 0; k < message.names.size(); ++k) {
    std::u16string name = message.names[k];
    // Stored names use a backslash between folders; each is shown with this system's separator.
    std::replace(name.begin(), name.end(), u'\\', platform::kNativeSeparator);
    out += "\n  " + q(name);
    // namesFromDamage may be shorter than names; a name without a flag is shown without the note.
    if (k < message.namesFromDamage.size() && message.namesFromDamage[k]) {
      out += " (name as read from a damaged png)";
    }
  }
  // The jobs may name fewer entries than they count; the remainder is given as a number. Example:
  // count 5 with 3 names adds "and 2 whose names lie in the damaged pngs themselves".
  const int64_t unnamed = message.count - static_cast<int64_t>(message.names.size());
  if (unnamed > 0) {
    out += "\n  and " + count(unnamed) + " whose names lie in the damaged pngs themselves";
  }
  return out;
}

std::string pngName(const std::u16string& path) {
  // Only the last component of the path is shown, starting where platform::nameOffset says the
  // name begins.
  return q(path.substr(platform::nameOffset(path)));
}

std::string messageWords(const JobMessage& message, Activity activity) {
  switch (message.code) {
    case MessageCode::Other: break;
    case MessageCode::LeftOut: return leftOutLine(message);
    case MessageCode::DuplicateNames:
      // The path here is free text listing the names, so it is made terminal-safe but not quoted.
      return words(message.path) + " would all be stored under one name; nothing was packed";
    case MessageCode::EntriesAppeared:
      return count(message.count) +
             " files or folders appeared while the inputs were collected and were left out";
    case MessageCode::PackageFolderExists:
      return q(message.path) +
             " exists already: a package of the same id was made there; nothing was packed";
    case MessageCode::PackStopped:
      switch (static_cast<PackStopDetail>(message.detail)) {
        case PackStopDetail::ChecksPng:
          return "no checks png was written (the package's pngs are complete): " +
                 words(message.reason) + ": " + q(message.path);
        case PackStopDetail::RecoveryPngs:
          return "no recovery pngs were written (the package's pngs are complete): " +
                 words(message.reason) + (message.path.empty() ? "" : ": " + q(message.path));
        case PackStopDetail::Step: break;
      }
      return "packing stopped at " + q(message.path) + ": " + words(message.reason);
    case MessageCode::UnfinishedRemoved:
      return "the unfinished package's pngs were removed from " + q(message.path);
    case MessageCode::FileShortRead:
      return q(message.path) + " delivered " + count(message.count) + " of " +
             count(message.total) +
             " bytes while it was packed; the missing bytes were stored as zeros";
    case MessageCode::FileGrew:
      return q(message.path) + " grew from " + count(message.count) + " to " +
             count(message.total) + " bytes while it was packed; only the first " +
             count(message.count) + " bytes were stored";
    case MessageCode::WrongPassword:
      return package(message) + "wrong password; " + notDone(activity);
    case MessageCode::PackageStopped: return packageStoppedLine(message, activity);
    case MessageCode::EntryNotRestored: return entryNotRestoredLine(message);
    case MessageCode::PackageIncomplete:
      return package(message) + "incomplete (" + count(message.count) + " of " +
             count(message.total) + " pngs found); " + notDone(activity);
    case MessageCode::PackageRanShort:
      return package(message) + "ended before all of its files and folders were " +
             done(activity);
    case MessageCode::PngRebuilt:
      return package(message) + "rebuilt " + pngName(message.path) + " (" +
             words(message.reason) + ") from its recovery pngs";
    case MessageCode::RecoveryPngDamaged:
      return package(message) + "recovery png " + q(message.path) +
             " is damaged and was not used";
    case MessageCode::PieceDamaged:
      return package(message) + q(message.path) +
             " reads as one of its pngs but is damaged and was not used";
    case MessageCode::PackageBeyondRepair:
      return package(message) + "cannot be rebuilt: " + words(message.reason) +
             (activity == Activity::Repair ? std::string() : std::string("; ") + notDone(activity));
    case MessageCode::PackageAltered: return alteredLine(message, activity);
    case MessageCode::PackageDamaged: return damagedLines(message, activity);
    case MessageCode::ChecksPngDamaged:
      return package(message) + "its checks png " + q(message.path) +
             " is damaged; the package is read without checks";
  }
  // A message with no code of its own: its text, in the style of the rest.
  std::u16string text = message.text;
  while (!text.empty() && (text.back() == u'.' || text.back() == u'\n')) text.pop_back();
  // After trailing periods and newlines are stripped, a leading capital is lowercased only when a
  // lowercase letter follows, so "Cannot open" becomes "cannot open" while "PNG missing" stays as
  // it is; this fits the text after "pxc: error: ".
  if (text.size() > 1 && text[0] >= u'A' && text[0] <= u'Z' && text[1] >= u'a' && text[1] <= u'z') {
    text[0] = static_cast<char16_t>(text[0] - u'A' + u'a');
  }
  return words(text);
}

}  // namespace

std::string messageLine(const JobMessage& message, Activity activity) {
  // Any kind other than Error is printed as a warning.
  const char* kind = message.kind == MessageKind::Error ? "pxc: error: " : "pxc: warning: ";
  return kind + messageWords(message, activity);
}

void ConsoleHost::setProgressRange(int64_t range) {
  // The collection is over: its counter stays, at its last number, on a
  // line of its own.
  if (showProgress_ && !counterDrawn_) {
    drawLine(counter_);
    counterDrawn_ = true;
  }
  // Whatever line was open, whether the counter or an earlier bar, ends here, so the new bar
  // starts on a fresh line.
  breakLine();
  range_ = range;
  // Steps count afresh against the new range; stepProgress only adds to this, and the next
  // setProgressText draws it.
  steps_ = 0;
}

// Draws nothing; the bar moves at the next setProgressText.
void ConsoleHost::stepProgress() { ++steps_; }

void ConsoleHost::setProgressText(const std::u16string& text) {
  if (!showProgress_) return;
  text_ = terminalSafe(text);
  draw();
}

void ConsoleHost::setCounterText(const std::u16string& text) {
  // The counter moves once per entry; ten redraws a second are plenty.
  if (!showProgress_) return;
  // Marked undrawn first, so that if the throttle skips this value, breakLine or setProgressRange
  // still shows the last count.
  counter_ = terminalSafe(text) + " files & folders collected";
  counterDrawn_ = false;
  const auto now = std::chrono::steady_clock::now();
  // The first draw, with no line open, is never throttled.
  if (lineOpen_ && now - drawnAt_ < kRedrawInterval) return;
  drawnAt_ = now;
  drawLine(counter_);
  counterDrawn_ = true;
}

void ConsoleHost::draw() {
  // A job sets its text at every step; redrawing at most ten times a
  // second (and at the end) keeps the terminal from slowing the job.
  const auto now = std::chrono::steady_clock::now();
  // Reaching the range forces a redraw past the throttle, so the bar ends full even if the last
  // steps came quickly.
  const bool finished = range_ > 0 && steps_ >= range_;
  if (lineOpen_ && !finished && now - drawnAt_ < kRedrawInterval) return;
  // The full bar is drawn once; drawnFinished_ stays set until breakLine clears it.
  if (finished && drawnFinished_) return;
  drawnAt_ = now;
  drawnFinished_ = finished;
  std::string bar;
  if (range_ > 0) {
    // Steps beyond the range are capped, so filled never exceeds kBarWidth. Example: 7 of 20 steps
    // gives 7 * 30 / 20 = 10 '#' and 20 '.'.
    const int64_t filled = std::min<int64_t>(steps_, range_) * kBarWidth / range_;
    bar.push_back('[');
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    bar.append("] ");
  }
  drawLine(bar + text_);
}

void ConsoleHost::drawLine(const std::string& text) {
  // Spaces wipe what a longer earlier line (the collection counter) left.
  const size_t wipe = drawnLength_ > text.size() ? drawnLength_ - text.size() : 0;
  // The carriage return goes back to the start of the line, and the trailing spaces cover what is
  // left of a longer earlier line.
  std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(wipe, ' ').c_str());
  std::fflush(stderr);
  // Kept so the next draw knows how much to wipe, and so breakLine knows a line is open.
  drawnLength_ = text.size();
  lineOpen_ = true;
}

void ConsoleHost::breakLine() {
  // A counter value that the throttle skipped is drawn before the line ends, so the final count
  // stays on screen.
  if (showProgress_ && !counterDrawn_) {
    counterDrawn_ = true;
    drawLine(counter_);
  }
  // With no open line, no empty line is printed.
  if (!lineOpen_) return;
  std::fputs("\n", stderr);
  lineOpen_ = false;
  // Reset so the next progress line starts with no wipe and can draw its finished bar again.
  drawnFinished_ = false;
  drawnLength_ = 0;
}

void ConsoleHost::finishProgress() { breakLine(); }

ConsoleHost::~ConsoleHost() { wipePasswordText(password_); }

void ConsoleHost::setPassword(const std::optional<std::u16string>& password) {
  // The old password is wiped before being replaced, so no earlier copy lingers in this object.
  wipePasswordText(password_);
  password_ = password;
}

std::optional<std::u16string> ConsoleHost::askPassword(const std::u16string& packageId) {
  // A given password answers every package, with no prompt.
  if (password_) return password_;
  if (!mayPrompt_ || !stdinIsTerminal()) {
    // Remembered so the wrong-password message that follows can say how to give a password
    // instead.
    unaskedPackages_.push_back(packageId);
    return std::nullopt;
  }
  // The prompt must not land on the progress line.
  breakLine();
  std::optional<std::string> line =
      readHiddenLine("Password for package " + terminalSafe(packageId) + ": ");
  // The UTF-8 line read from the terminal is wiped on every return path from here on.
  const WipeOnExit<std::optional<std::string>> wipeLine(line);
  if (!line) return std::nullopt;
  return platform::fromUtf8(*line);
}

void ConsoleHost::showMessage(const JobMessage& message) {
  // Counted before any holding, so the counts include held messages; dropHeld subtracts them
  // again.
  if (message.kind == MessageKind::Error) ++errors_;
  if (message.kind == MessageKind::Warning) ++warnings_;
  if (hold_) {
    held_.push_back(message);
    return;
  }
  print(message);
}

void ConsoleHost::print(const JobMessage& message) {
  // Hidden warnings are still counted, in showMessage, because they are counted before reaching
  // here.
  if (message.kind == MessageKind::Warning && !showWarnings_) return;
  breakLine();
  // For a package that could not be asked, the usual wrong-password line is replaced by advice on
  // how to give a password.
  if (message.code == MessageCode::WrongPassword &&
      std::find(unaskedPackages_.begin(), unaskedPackages_.end(), message.packageId) !=
          unaskedPackages_.end()) {
    std::fprintf(stderr,
                 "pxc: error: package %s: needs a password; give it with --password-file or "
                 "--password-stdin, or run on a terminal to be asked\n",
                 terminalSafe(message.packageId).c_str());
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "%s\n", messageLine(message, activity_).c_str());
  std::fflush(stderr);
}

void ConsoleHost::releaseHeld() {
  hold_ = false;
  std::vector<JobMessage> held;
  // Swapping leaves held_ empty before printing starts, so the messages are released exactly once.
  held.swap(held_);
  for (const JobMessage& message : held) print(message);
}

void ConsoleHost::dropHeld() {
  // hold_ stays as it was, so messages arriving after a drop are still held, as a rerun pack
  // needs.
  for (const JobMessage& message : held_) {
    if (message.kind == MessageKind::Error) --errors_;
    if (message.kind == MessageKind::Warning) --warnings_;
  }
  held_.clear();
}

void ConsoleHost::error(const std::string& text) {
  JobMessage message;
  message.kind = MessageKind::Error;
  // Built as a message with only text, it goes through showMessage: it is counted, may be held,
  // and is worded by the text fallback in messageWords.
  message.text = platform::fromUtf8(text);
  showMessage(message);
}

void ConsoleHost::note(const std::string& text) {
  // Notes are silenced together with warnings and are never counted.
  if (!showWarnings_) return;
  breakLine();
  std::fprintf(stderr, "pxc: note: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace pixcrate::cli
