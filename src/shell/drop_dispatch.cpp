// What a drop does in each mode: file -> png packs the dropped items,
// png -> file restores the dropped packages, png analysis shows the report.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/drop_paths.h"
#include "jobs/pack_job.h"
#include "jobs/password_text.h"
#include "jobs/read_job.h"
#include "shell/app.h"
#include "shell/core/note_text.h"
#include "shell/core/pack_settings.h"
#include "shell/dialogs.h"
#include "shell/job_dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

constexpr wchar_t kErrorCaption[] = L"Error";
constexpr char16_t kNoPackagePng[] =
    u"No pxc png's found in dropped files for the process.\n"
    u"Please analyze your png's and make sure that they are cxp png's.";
constexpr char16_t kIncompletePackage[] =
    u"This package is incomplete.\n"
    u"Please analyze your png's and make sure that they are cxp png's.";
void showError(HWND owner, const std::u16string& text) {
  MessageBoxW(owner, wide(text), kErrorCaption, MB_ICONERROR);
}

// Messages the planning step gives on the window's thread; kept for the
// job's one box like the worker's.
class NoteHost final : public JobHost {
 public:
  explicit NoteHost(std::vector<JobMessage>& notes) : notes_(notes) {}
  void showMessage(const JobMessage& message) override { notes_.push_back(message); }

 private:
  std::vector<JobMessage>& notes_;
};

void append(std::vector<JobMessage>& to, std::vector<JobMessage> more) {
  for (JobMessage& m : more) to.push_back(std::move(m));
}

// Everything a job had to say, in one box at its end, in the program's
// language: a notice when all went right by other means, else a warning
// or an error.
void showNotes(HWND owner, const std::vector<JobMessage>& notes, Language language,
               NoteJob job = NoteJob::Restore) {
  if (notes.empty()) return;
  const NotesBox box = notesBox(notes, language, job);
  const UINT icon = box.tone == NoteTone::Error     ? MB_ICONERROR
                    : box.tone == NoteTone::Warning ? MB_ICONWARNING
                                                    : MB_ICONINFORMATION;
  MessageBoxW(owner, wide(box.text), wide(box.caption), icon);
}

// After a cancel the user knows the job stopped; that its unfinished pngs
// were cleared away goes without saying.
void dropCancelNotes(std::vector<JobMessage>& notes) {
  std::erase_if(notes, [](const JobMessage& m) { return m.code == MessageCode::UnfinishedRemoved; });
}

bool isPlanningRefusal(PlanResult result) {
  return result == PlanResult::PngTooSmall || result == PlanResult::TooManyEntries ||
         result == PlanResult::TooManyPieces;
}

void packDrop(HWND hwnd, App& app) {
  PasswordDialogData password{app.settings, [&app] { app.saveSettings(); }};
  runPasswordDialog(app.instance, hwnd, password);
  PngNameDialogData pngName{app.settings};
  runPngNameDialog(app.instance, hwnd, pngName);
  const std::vector<std::u16string>& paths = app.droppedPaths.all();
  if (paths.empty()) return;

  JobThread& jobs = app.jobs();
  PackJob job(app.clockOrSystem());
  const INT_PTR collected =
      runCollectionDialog(app.instance, hwnd, app.settings.language, jobs,
                          [&job, &paths](JobHost& host) { job.collect(paths, host); });
  jobs.waitUntilEnded();
  std::vector<JobMessage> notes = jobs.takeNotes();
  if (collected == IDCANCEL || jobs.cancelled()) return;

  NoteHost planHost(notes);
  const PlanResult plan = job.plan(packOptionsFrom(app.settings), planHost);
  if (plan != PlanResult::Planned) {
    showNotes(hwnd, notes, app.settings.language);
    const std::u16string refusal = planResultText(plan);
    if (!refusal.empty()) showError(hwnd, refusal);
    if (isPlanningRefusal(plan)) {
      OptionsDialogData options{app.settings, [&app] { app.saveSettings(); }};
      runOptionsDialog(app.instance, hwnd, options);
    }
    return;
  }

  ProcessingDialogData processing{jobs, [&job](JobHost& host) { job.encode(host); },
                                  job.encodeSteps().barRange, app.titleDots};
  runProcessingDialog(app.instance, hwnd, processing);
  jobs.waitUntilEnded();
  append(notes, jobs.takeNotes());
  if (jobs.cancelled()) dropCancelNotes(notes);
  showNotes(hwnd, notes, app.settings.language);
}

void restoreDrop(HWND hwnd, App& app) {
  const std::vector<std::u16string>& paths = app.droppedPaths.all();
  ReadJob job;
  HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  const ScanFacts facts = job.scan(paths);
  SetCursor(previous);
  // A package with recovery pngs too few to rebuild it is still read: the
  // job then says what is lost and what the recovery pngs cannot cover.
  const bool anyRecovery =
      std::any_of(facts.packages.begin(), facts.packages.end(),
                  [](const PackageFacts& package) { return package.recoveryFound > 0; });
  if (facts.packages.empty() || (!facts.anyComplete() && !anyRecovery)) {
    showError(hwnd, facts.packages.empty() ? kNoPackagePng : kIncompletePackage);
    setMode(hwnd, app, Mode::PngAnalysis);
    return;
  }

  JobThread& jobs = app.jobs();
  const std::u16string initialFolder = firstDropFolder(paths);
  jobs.setPasswordPrompt([&app, &initialFolder](HWND owner, const std::u16string& packageId) {
    PackagePasswordData prompt;
    prompt.language = app.settings.language;
    prompt.packageId = packageId;
    prompt.initialFolder = initialFolder;
    prompt.lastTextFile = &app.lastPasswordFile;
    prompt.chooseTextFile = app.chooseTextFile;
    runPackagePasswordDialog(app.instance, owner, prompt);
    std::optional<std::u16string> answer = prompt.password;
    wipePasswordText(prompt.password);
    return answer;
  });
  const int level = app.settings.memoryLevel;
  ProcessingDialogData processing{jobs, [&job, level](JobHost& host) { job.restore(level, host); },
                                  job.progressRange(level), app.titleDots};
  runProcessingDialog(app.instance, hwnd, processing);
  jobs.waitUntilEnded();
  jobs.setPasswordPrompt(nullptr);
  std::vector<JobMessage> notes = jobs.takeNotes();
  if (jobs.cancelled()) dropCancelNotes(notes);
  showNotes(hwnd, notes, app.settings.language);
  // Nothing could be restored: the analysis tells what is there.
  if (!facts.anyComplete()) setMode(hwnd, app, Mode::PngAnalysis);
}

void analyseDrop(HWND hwnd, App& app) {
  ResultDialogData result;
  result.droppedPaths = app.droppedPaths.all();
  result.clock = app.clock;
  result.chooseFolder = app.chooseFolder;
  runResultDialog(app.instance, hwnd, result);
}

}  // namespace

void dispatchDrop(HWND hwnd, App& app) {
  switch (app.settings.mode) {
    case Mode::FileToPng: packDrop(hwnd, app); break;
    case Mode::PngToFile: restoreDrop(hwnd, app); break;
    case Mode::PngAnalysis: analyseDrop(hwnd, app); break;
  }
}

}  // namespace pixcrate::shell
