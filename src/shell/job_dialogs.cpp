// The collection dialog and the Processing dialog: each shows a job that
// runs on a worker, with Cancel.
#include <windows.h>
#include <commctrl.h>

#include "resource.h"
#include "shell/job_dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

// Timer id for the moving title; WM_TIMER tells it from kCloseTimer by this id, and it ticks every
// kTitleTimerMs.
constexpr UINT_PTR kTitleTimer = 0x7FFF;
constexpr UINT kTitleTimerMs = 200;
constexpr UINT_PTR kCloseTimer = 0x7FFE;
// The pause between the closing beep and the dialog going away.
constexpr UINT kClosePauseMs = 500;

// Handed to the collection dialog's handler through runDialog's data pointer; work is moved into
// the worker on WM_INITDIALOG and must not be used after that.
struct CollectionState {
  JobThread& jobs;
  JobThread::Work work;
};

INT_PTR handleCollection(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& s = *static_cast<CollectionState*>(data);
  switch (message) {
    case WM_INITDIALOG:
      // If no worker can start, the dialog ends at once with IDOK as if the job had ended; the
      // reason is then among the job's notes.
      if (!s.jobs.start(std::move(s.work), dialog)) EndDialog(dialog, IDOK);
      return TRUE;
    case kJobProgressMessage: {
      const JobThread::Progress progress = s.jobs.takeProgress();
      // An empty counter leaves the text already shown, e.g. before the job's first
      // setCounterText.
      if (!progress.counter.empty()) SetDlgItemTextW(dialog, IDC_COUNTER, wide(progress.counter));
      return TRUE;
    }
    case kJobEndedMessage:
      // Sent rather than posted, so the handler runs now and the latest counter is drawn before
      // the dialog ends.
      SendMessageW(dialog, kJobProgressMessage, 0, 0);
      EndDialog(dialog, IDOK);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        s.jobs.cancel();
        // Detached before EndDialog so nothing more is sent to a dialog that is going away, while
        // the worker may still be winding down.
        s.jobs.detachDialog();
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

struct ProcessingState {
  ProcessingDialogData& data;
  INT_PTR closing = 0;  // the id the dialog ends with, once it is closing
};

// Takes the latest stored progress once; the bar position is the step count and the percentage
// text is only replaced when the job has set one.
void showProgress(HWND dialog, JobThread& jobs) {
  const JobThread::Progress progress = jobs.takeProgress();
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(progress.steps), 0);
  if (!progress.percent.empty()) SetDlgItemTextW(dialog, IDC_PERCENT, wide(progress.percent));
}

// Stops the title, beeps, and closes after a short pause.
void beginClosing(HWND dialog, ProcessingState& s, INT_PTR id) {
  // A second call, such as the job's end arriving after Cancel, keeps the first id, so the dialog
  // ends with the reason that came first.
  if (s.closing != 0) return;
  s.closing = id;
  KillTimer(dialog, kTitleTimer);
  // Cancel is disabled during the pause so it cannot be pressed again.
  EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
  MessageBeep(MB_ICONASTERISK);
  SetTimer(dialog, kCloseTimer, kClosePauseMs, nullptr);
}

INT_PTR handleProcessing(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& s = *static_cast<ProcessingState*>(data);
  ProcessingDialogData& d = s.data;
  switch (message) {
    case WM_INITDIALOG: {
      // A range below 1 becomes 1 and one above INT32_MAX is cut to INT32_MAX, since
      // PBM_SETRANGE32 takes 32-bit bounds; e.g. a barRange of 0 gives a bar of 0..1.
      const int64_t range = d.barRange < 1 ? 1 : d.barRange;
      SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0,
                          static_cast<LPARAM>(range > INT32_MAX ? INT32_MAX : range));
      SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETSTEP, 1, 0);
      SetTimer(dialog, kTitleTimer, kTitleTimerMs, nullptr);
      // A failed start still beeps and closes after the pause, with IDOK.
      if (!d.jobs.start(std::move(d.work), dialog)) beginClosing(dialog, s, IDOK);
      return TRUE;
    }
    case WM_TIMER:
      if (wParam == kTitleTimer) {
        // Dots advance by one each tick and wrap from 9 to 0; titleDots belongs to the caller, so
        // the next dialog carries on from here.
        SetWindowTextW(dialog, wide(processingTitle(d.titleDots)));
        d.titleDots = (d.titleDots + 1) % 10;
      } else if (wParam == kCloseTimer) {
        // Killed first so the close runs only once.
        KillTimer(dialog, kCloseTimer);
        EndDialog(dialog, s.closing);
      }
      return TRUE;
    case kJobProgressMessage:
      showProgress(dialog, d.jobs);
      return TRUE;
    case kJobEndedMessage:
      // The final progress is drawn before the closing pause starts.
      showProgress(dialog, d.jobs);
      beginClosing(dialog, s, IDOK);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL) {
        // Once closing, Cancel changes nothing and the id already chosen stands.
        if (s.closing == 0) {
          d.jobs.cancel();
          d.jobs.detachDialog();
          beginClosing(dialog, s, IDCANCEL);
        }
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

// Clamps dots into 0..9, so -3 gives "Processing" with no dots and 12 gives nine dots.
std::u16string processingTitle(int dots) {
  if (dots < 0) dots = 0;
  if (dots > 9) dots = 9;
  return u"Processing" + std::u16string(static_cast<size_t>(dots), u'.');
}

INT_PTR runCollectionDialog(HINSTANCE instance, HWND owner, Language language, JobThread& jobs,
                            JobThread::Work work) {
  CollectionState state{jobs, std::move(work)};
  const WORD id = language == Language::Japanese ? IDD_COLLECTING_JAPANESE : IDD_COLLECTING_ENGLISH;
  const INT_PTR result = runDialog(instance, owner, id, &handleCollection, &state);
  // Detached again after the dialog has ended, whichever way it closed, so later progress is never
  // sent to a destroyed window.
  jobs.detachDialog();
  return result;
}

INT_PTR runProcessingDialog(HINSTANCE instance, HWND owner, ProcessingDialogData& data) {
  // Registers the progress-bar class before the dialog that holds the bar is created.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  ProcessingState state{data};
  const INT_PTR result = runDialog(instance, owner, IDD_PROCESSING, &handleProcessing, &state);
  data.jobs.detachDialog();
  return result;
}

}  // namespace pixcrate::shell
