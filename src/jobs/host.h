// JobHost: everything a long job needs from the front end that runs it.
//
// The jobs never print, never show a window and never read the console;
// they report progress, ask for passwords and hand over messages through
// this interface, which the command line and the desktop dialogs each
// implement. A job calls the host only from the thread it runs on, so an
// implementation that drives windows marshals the calls itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pixcrate {

enum class MessageKind {
  Error,    // something the user asked for did not happen, or happened only in part
  Warning,  // the job went on, but the result differs from what was asked (a file fell short)
};

// What a message is about, so that a front end can word it its own way or
// act on it (pxc explains how to give a password that nobody was asked for).
enum class MessageCode {
  Other,
  LeftOut,            // path, reason: an input that was not stored
  DuplicateNames,     // path: the clashing paths joined by " and "
  EntriesAppeared,    // count: entries that appeared during the collection
  PackageFolderExists,  // path: the package folder
  PackStopped,        // path, reason: the file a failed step concerns
  UnfinishedRemoved,  // path: the folder the removed pngs were in
  FileShortRead,      // path, count delivered of total planned bytes
  FileGrew,           // path, count planned bytes, total bytes now
  WrongPassword,      // packageId
  PackageStopped,     // packageId, reason, path (the file concerned, if any)
  EntryNotRestored,   // packageId, path, reason
  PackageIncomplete,  // packageId, count pngs found of total
  PackageRanShort,    // packageId
  PngRebuilt,         // packageId, path (the damaged png, or the missing one's name), reason
  RecoveryPngDamaged, // packageId, path
  PieceDamaged,       // packageId, path: read as a piece, but not the piece it claims to be
  PackageBeyondRepair,  // packageId, reason
  PackageAltered,     // packageId, reason, path; count sealed entries restored of total
                      // (-1 when unknown)
  PackageDamaged,     // packageId, path (the first damaged png); count entries left out of
                      // total; the text lists the damaged pngs and the entries
  ChecksPngDamaged,   // packageId, path: read without checks
};

struct JobMessage {
  MessageKind kind = MessageKind::Error;
  MessageCode code = MessageCode::Other;
  // Complete on its own, as a message box shows it; may hold line breaks.
  std::u16string text;
  std::u16string packageId;  // 17 digits, for messages about a package
  std::u16string path;       // the file or folder it is about
  std::u16string reason;     // why, in the system's words where it gave them
  int64_t count = 0;
  int64_t total = 0;
  // What a front end needs to word these messages itself.
  // PackageDamaged: the entries left out (`names`, as stored, folders
  // joined by '\\'), the damaged pngs (`pngs`), and the missing pngs by
  // number from 1 (`missing`) of the package's `pieceCount`.
  // PackageBeyondRepair, when too much of a group is lost: `group` (from 1)
  // misses `lost` of its `groupPngs` pngs and `usable` of its `groupRecovery`
  // recovery pngs are usable; `group` is 0 when only `reason` says why.
  std::vector<std::u16string> names;
  // PackageDamaged: for each of `names`, true when its record lay in a
  // damaged png, so that the name is as read from the damage.
  std::vector<bool> namesFromDamage;
  std::vector<std::u16string> pngs;
  std::vector<int64_t> missing;
  int64_t pieceCount = 0;
  int64_t group = 0;
  int64_t lost = 0;
  int64_t groupPngs = 0;
  int64_t usable = 0;
  int64_t groupRecovery = 0;
  // What a front end needs to word the message itself; its meaning
  // depends on the code. LeftOut: a LeftOutReason. PackageStopped and
  // PackageAltered: the ExtractResult. EntryNotRestored: the EntryProblem.
  // PackStopped: a PackStopDetail.
  int detail = 0;
  int systemError = 0;     // the system's error behind `reason`, when there was one
  // EntryNotRestored: the folder on its way that stood in the way.
  // PackageAltered: the entry (its name as stored) the damage stopped at.
  std::u16string otherPath;
};

// Why an input was left out (JobMessage::detail of LeftOut).
enum class LeftOutReason : int {
  Unknown = 0,
  Unreadable,        // systemError says why
  NotRegular,        // a pipe, socket or device
  BrokenLink,        // systemError says why
  DriveName,         // its name would read as a drive letter
  StoredSeparator,   // its name holds the "\\" stored names use between folders
  NameUnstorable,    // its stored name would be empty or too long
  OutOfMemory,
  FolderUnlisted,    // the folder's contents (some of them when count is 1): systemError
  FolderReplaced,    // the folder's contents: it was replaced by a link while it was read
  OpenFailedLater,   // it could no longer be opened when its contents were read: systemError
};

// What a PackStopped message is about (JobMessage::detail).
enum class PackStopDetail : int {
  Step = 0,        // a step of the encode failed at `path`
  ChecksPng,       // no checks png was written; the pngs are complete
  RecoveryPngs,    // no recovery pngs were written; the pngs are complete
};

class JobHost {
 public:
  virtual ~JobHost() = default;

  // The progress bar runs from 0 to `range`; a job calls stepProgress at
  // most `range` times.
  virtual void setProgressRange(int64_t range) { (void)range; }
  virtual void stepProgress() {}
  // Share of the job done, formatted "%.2f%%" (for example "37.50%").
  virtual void setProgressText(const std::u16string& text) { (void)text; }
  // The collection's counter: entries handed to the writer so far.
  virtual void setCounterText(const std::u16string& text) { (void)text; }
  // The password for the package named by its 17-digit id text; nullopt
  // when the user declined. An empty password is a password too.
  virtual std::optional<std::u16string> askPassword(const std::u16string& packageId) {
    (void)packageId;
    return std::nullopt;
  }
  virtual void showMessage(const JobMessage& message) = 0;

  // Set by the front end from any thread; jobs poll it between steps and
  // between the bounded sub-calls a step is made of (kStepChunkBytes).
  std::atomic<bool> cancelRequested{false};
};

// Progress bars hold fewer than this many steps; longer jobs move the bar
// on every (mask + 1)-th step only.
constexpr int64_t kProgressStepLimit = 65536;

struct ProgressReduction {
  int64_t mask = 0;      // the bar moves when (step & mask) is 0
  int64_t barRange = 0;  // the steps the bar shows
};
// Halves `totalSteps` until it is below the limit; `wholePngs` (a png a
// step) reduces nothing, as such jobs have few steps anyway.
ProgressReduction reduceProgressSteps(int64_t totalSteps, bool wholePngs);

// The most pixel bytes a job hands the writer or the extractor in one call
// before it looks at the cancel flag again. A step of the plan (up to a
// whole png of 20480 rows of 160 KiB at kMemoryLevelMax) is written or read
// in sub-calls of at most this many bytes of rows; the slowest path, the
// standard encode, gets through 4 MiB in about a quarter of a second, so a
// cancel takes effect well within a second, while a sub-call still carries
// enough rows that the calls themselves cost nothing measurable.
constexpr int64_t kStepChunkBytes = int64_t{4} << 20;

// Rows of `rowBytes` bytes one sub-call takes: as many as fit in
// `chunkBytes`, at least 1.
int chunkRows(int64_t rowBytes, int64_t chunkBytes);

// "%.2f%%" of done * 100 / total, the progress text every job shows.
std::u16string percentText(int64_t done, int64_t total);
// Decimal digits of a count, for counters and messages.
std::u16string decimalText(int64_t value);

}  // namespace pixcrate
