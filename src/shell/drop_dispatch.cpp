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
void showBox(HWND owner, const NotesBox& box) {
  if (box.text.empty()) return;
  const UINT icon = box.tone == NoteTone::Error     ? MB_ICONERROR
                    : box.tone == NoteTone::Warning ? MB_ICONWARNING
                                                    : MB_ICONINFORMATION;
  MessageBoxW(owner, wide(box.text), wide(box.caption), icon);
}

void showNotes(HWND owner, const std::vector<JobMessage>& notes, Language language) {
  if (notes.empty()) return;
  showBox(owner, notesBox(notes, language));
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

void showLocalError(HWND owner, Language language, const char16_t* english,
                    const char16_t* japanese) {
  const bool ja = language == Language::Japanese;
  MessageBoxW(owner, wide(ja ? japanese : english), ja ? L"エラー" : kErrorCaption, MB_ICONERROR);
}

// With sealing on: the seal password, asked twice in place of the
// set-password dialog and never stored. Nullopt when the drop must end:
// cancelled, the entries differ, or the password is empty.
std::optional<std::u16string> askSealPassword(HWND hwnd, App& app) {
  SealPasswordData seal;
  seal.language = app.settings.language;
  seal.initialFolder = firstDropFolder(app.droppedPaths.all());
  seal.lastTextFile = &app.lastPasswordFile;
  seal.chooseTextFile = app.chooseTextFile;
  runSealPasswordDialog(app.instance, hwnd, seal);
  const WipeOnExit<std::optional<std::u16string>> wipeAnswer(seal.password);
  if (seal.mismatch) {
    showLocalError(hwnd, seal.language,
                   u"The two seal passwords differ, so nothing was written.\n"
                   u"A mistyped seal password would lose the files: drop again and type it twice.",
                   u"2 回入力した封印のパスワードが一致しないため、何も書き出していません。\n"
                   u"封印のパスワードを打ち間違えるとファイルを失います。もう一度ドロップして 2 回入力してください。");
    return std::nullopt;
  }
  if (!seal.password) return std::nullopt;  // cancelled: nothing is written
  if (seal.password->empty()) {
    showLocalError(hwnd, seal.language,
                   u"A sealed package needs a password, so nothing was written.",
                   u"封印したパッケージにはパスワードが必要なため、何も書き出していません。");
    return std::nullopt;
  }
  return std::u16string(*seal.password);
}

void packDrop(HWND hwnd, App& app) {
  const bool sealing = app.settings.package.seal;
  std::optional<std::u16string> sealPassword;
  const WipeOnExit<std::optional<std::u16string>> wipeSeal(sealPassword);
  if (sealing) {
    sealPassword = askSealPassword(hwnd, app);
    if (!sealPassword) return;
  } else {
    PasswordDialogData password{app.settings, [&app] { app.saveSettings(); }};
    runPasswordDialog(app.instance, hwnd, password);
  }
  PngNameDialogData pngName{app.settings};
  runPngNameDialog(app.instance, hwnd, pngName);
  const std::vector<std::u16string>& paths = app.droppedPaths.all();
  if (paths.empty()) return;

  PackOptions options = packOptionsFrom(app.settings);
  const WipeOnExit<std::optional<std::u16string>> wipeOptions(options.password);
  JobThread& jobs = app.jobs();
  PackJob job(app.clockOrSystem());
  if (sealing) {
    // The key derivation runs while the inputs are walked.
    options.seal = true;
    options.password = sealPassword;
    job.startSeal(options.password, options.sealParams);
  }
  const INT_PTR collected =
      runCollectionDialog(app.instance, hwnd, app.settings.language, jobs,
                          [&job, &paths](JobHost& host) { job.collect(paths, host); });
  jobs.waitUntilEnded();
  std::vector<JobMessage> notes = jobs.takeNotes();
  if (collected == IDCANCEL || jobs.cancelled()) return;

  NoteHost planHost(notes);
  const PlanResult plan = job.plan(options, planHost);
  if (plan != PlanResult::Planned) {
    showNotes(hwnd, notes, app.settings.language);
    const std::u16string refusal = planResultText(plan);
    if (!refusal.empty()) showError(hwnd, refusal);
    if (isPlanningRefusal(plan)) {
      OptionsDialogData optionsDialog{app.settings, [&app] { app.saveOptions(); }};
      runOptionsDialog(app.instance, hwnd, optionsDialog);
    }
    return;
  }

  PackOutcome packed;
  ProcessingDialogData processing{jobs,
                                  [&job, &packed](JobHost& host) { packed = job.encodeAndRecover(host); },
                                  job.encodeSteps().barRange, app.titleDots};
  runProcessingDialog(app.instance, hwnd, processing);
  jobs.waitUntilEnded();
  append(notes, jobs.takeNotes());
  if (jobs.cancelled()) dropCancelNotes(notes);
  showNotes(hwnd, notes, app.settings.language);
  if (packed.plan == PlanResult::TooManyRecoveryPngs) {
    showError(hwnd, tooManyRecoveryText(packed.recoveryLimit, packed.plannedPngs,
                                        app.settings.language));
  }
}

// After a restore that needed the recovery pngs: offers to write the
// missing and damaged pngs back beside the others, as pxc repair does (a
// damaged png kept aside as NAME.damaged, no good png replaced).
void offerRepair(HWND hwnd, App& app, const std::vector<RecoveryVerdict>& restored) {
  const Language language = app.settings.language;
  const std::u16string offer = repairOfferText(restored, language);
  if (offer.empty()) return;
  const std::u16string caption = repairCaption(language);
  if (MessageBoxW(hwnd, wide(offer), wide(caption), MB_YESNO | MB_ICONQUESTION) != IDYES) return;

  ReadJob job;
  job.scan(app.droppedPaths.all());
  JobThread& jobs = app.jobs();
  std::vector<RecoveryVerdict> repaired;
  ProcessingDialogData processing{
      jobs, [&job, &repaired](JobHost& host) { repaired = job.repair(host); }, 1, app.titleDots};
  runProcessingDialog(app.instance, hwnd, processing);
  jobs.waitUntilEnded();
  std::vector<JobMessage> notes = jobs.takeNotes();
  if (jobs.cancelled()) dropCancelNotes(notes);
  // What was written first, then what the repair had to say; written
  // pngs alone make a notice.
  NotesBox box = notesBox(notes, language, NoteJob::Repair);
  const std::u16string written = repairDoneText(repaired, language);
  if (!written.empty()) box.text = written + (box.text.empty() ? u"" : u"\n\n" + box.text);
  showBox(hwnd, box);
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
  const bool cancelled = jobs.cancelled();
  if (cancelled) dropCancelNotes(notes);
  showNotes(hwnd, notes, app.settings.language);
  // Nothing could be restored: the analysis tells what is there.
  if (!facts.anyComplete()) setMode(hwnd, app, Mode::PngAnalysis);
  if (!cancelled) offerRepair(hwnd, app, job.recoveryVerdicts());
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
