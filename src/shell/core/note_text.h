// The job messages as the desktop program words them, in its own language:
// the messages of reading a package (damage, recovery, sealing, checks)
// are worded here from their code and fields; the others keep the job's
// own text. One box at the end of a job shows them all.
#pragma once

#include <string>
#include <vector>

#include "jobs/host.h"
#include "jobs/recovery_verdict.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {

// How a message weighs: a notice reports something that went right by
// other means (a png rebuilt from the recovery pngs), a warning that the
// job went on with less than it could have used, an error that something
// asked for did not happen.
enum class NoteTone { Notice, Warning, Error };

NoteTone noteTone(const JobMessage& message);

// Which job the messages come from: a repair words its own outcome.
enum class NoteJob { Restore, Repair };

std::u16string noteText(const JobMessage& message, Language language,
                        NoteJob job = NoteJob::Restore);

// The box of a job's messages: the heaviest tone decides the caption and
// the icon; the first `kNotesShown` messages are shown, the rest counted.
struct NotesBox {
  NoteTone tone = NoteTone::Notice;
  std::u16string caption;
  std::u16string text;
};
constexpr size_t kNotesShown = 12;
NotesBox notesBox(const std::vector<JobMessage>& notes, Language language,
                  NoteJob job = NoteJob::Restore);

// After a restore: the offer to write back the pngs that packages restored
// whole only thanks to their recovery pngs are missing or damaged; empty
// when no package is such.
std::u16string repairOfferText(const std::vector<RecoveryVerdict>& verdicts, Language language);
std::u16string repairCaption(Language language);
// What a repair wrote back, and where it kept the damaged pngs; empty when
// it wrote nothing.
std::u16string repairDoneText(const std::vector<RecoveryVerdict>& verdicts, Language language);

// A pack refused before any png was written: more recovery pngs asked for
// than fit a package of `pngs` pngs (at most `limit`).
std::u16string tooManyRecoveryText(int limit, int64_t pngs, Language language);

}  // namespace pixcrate::shell
