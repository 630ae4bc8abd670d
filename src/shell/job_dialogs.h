// The dialogs a long job runs behind: the collection dialog with its
// counter, and the Processing dialog with its bar, percentage and moving
// title. Both start the job on `jobs` when they open and close when it has
// ended; Cancel asks the job to stop and closes at once. The worker may
// then still be winding down: callers wait for it with
// JobThread::waitUntilEnded before they read what it made.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "shell/core/settings.h"
#include "shell/dialogs.h"
#include "shell/job_thread.h"

namespace pixcrate::shell {

// IDOK when the work ended by itself, IDCANCEL when the user cancelled.
INT_PTR runCollectionDialog(HINSTANCE instance, HWND owner, Language language, JobThread& jobs,
                            JobThread::Work work);

struct ProcessingDialogData {
  JobThread& jobs;
  JobThread::Work work;
  int64_t barRange = 1;  // the job calls stepProgress at most this often
  // The title's dots, 0..9, kept by the caller from one dialog to the next.
  int& titleDots;
};
// IDOK when the job ended by itself, IDCANCEL when the user cancelled.
INT_PTR runProcessingDialog(HINSTANCE instance, HWND owner, ProcessingDialogData& data);

// "Processing" followed by `dots` dots.
std::u16string processingTitle(int dots);

}  // namespace pixcrate::shell
