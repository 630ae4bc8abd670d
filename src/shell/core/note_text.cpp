/*
 * Words job messages in English or Japanese from their code and fields, and builds the end-of-job
 * box and the repair texts. noteText dispatches on the message code to one wording function per
 * code, and codes without one keep the job's own `m.text`. notesBox joins the worded notes, and
 * its caption follows the heaviest tone among them. NoteJob changes only the wording of
 * PackageStopped and PackageBeyondRepair messages. The repair offer and the repair report are
 * built from RecoveryVerdict lists, not from messages.
 */
#include "shell/core/note_text.h"

#include <algorithm>

namespace pixcrate::shell {
namespace {

using Text = std::u16string;

bool japanese(Language language) { return language == Language::Japanese; }

Text number(int64_t value) { return decimalText(value); }

// "a", "a and b", "a, b and c"; in Japanese "a、b、c".
Text joined(const std::vector<Text>& items, Language language) {
  // An empty list gives empty text, and a single item comes back alone.
  Text text;
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) {
      // English puts " and " before the last item and ", " before the others, so {"a","b","c"}
      // gives "a, b and c". Japanese puts "、" between every pair.
      text += japanese(language) ? u"、" : (k + 1 == items.size() ? u" and " : u", ");
    }
    text += items[k];
  }
  return text;
}

Text entryNotRestored(const JobMessage& m, Language language) {
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + u"：" + m.path + u" は復元されませんでした（" +
           m.reason + u"）。";
  }
  return u"Package " + m.packageId + u": " + m.path + u" was not restored: " + m.reason + u".";
}

Text packageStopped(const JobMessage& m, Language language, NoteJob job) {
  // A repair words the outcome as a png not written. A restore words it as the package not
  // restored to the end.
  if (job == NoteJob::Repair) {
    if (japanese(language)) {
      return u"パッケージ " + m.packageId + u"：" + m.path + u" は書き込まれませんでした（" +
             m.reason + u"）。";
    }
    return u"Package " + m.packageId + u": " + m.path + u" was not written: " + m.reason + u".";
  }
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + u" は最後まで復元されませんでした（" + m.reason +
           u"）" + (m.path.empty() ? Text() : u"：" + m.path) + u"。";
  }
  // The English restore wording is the job's own text as it came.
  return m.text;
}

Text ranShort(const JobMessage& m, Language language) {
  if (japanese(language)) {
    return u"パッケージ " + m.packageId +
           u" は、すべてのファイル・フォルダを復元する前に終わっています。";
  }
  return u"Package " + m.packageId + u" ended before all of its files and folders were restored.";
}

Text pngRebuilt(const JobMessage& m, Language language) {
  // Only the reason "damaged" picks the damaged wording; any other reason is worded as a missing
  // png.
  const bool damaged = m.reason == u"damaged";
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + (damaged ? u"：損傷していた png " : u"：見つからなかった png ") +
           m.path + u" をリカバリー png から作り直しました。";
  }
  return u"Package " + m.packageId + (damaged ? u": the damaged png " : u": the missing png ") +
         m.path + u" was rebuilt from the recovery pngs.";
}

Text recoveryPngDamaged(const JobMessage& m, Language language) {
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + u"：リカバリー png " + m.path +
           u" は損傷しているため使いませんでした。";
  }
  return u"Package " + m.packageId + u": recovery png " + m.path +
         u" is damaged and was not used.";
}

Text pieceDamaged(const JobMessage& m, Language language) {
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + u"：" + m.path +
           u" はこのパッケージの png として読めますが、損傷しているため使いませんでした。";
  }
  return u"Package " + m.packageId + u": " + m.path +
         u" reads as one of its pngs but is damaged and was not used.";
}

Text beyondRepair(const JobMessage& m, Language language, NoteJob job) {
  if (japanese(language)) {
    // With a group number above 0, the reason is built from the group's counts; otherwise m.reason
    // is used as it stands.
    Text why = m.group > 0
                   ? u"グループ " + number(m.group) + u" の png " + number(m.groupPngs) +
                         u" 個のうち " + number(m.lost) +
                         u" 個が見つからないか損傷しており、リカバリー png " + number(m.groupRecovery) +
                         u" 個のうち使えるのは " + number(m.usable) + u" 個だけです"
                   : m.reason;
    return u"パッケージ " + m.packageId + u" は作り直せません：" + why +
           (job == NoteJob::Repair ? u"。" : u"。このパッケージは復元していません。");
  }
  // Example: lost 3, groupPngs 10, group 2, usable 1 and groupRecovery 2 give "3 of the 10 pngs of
  // group 2 are missing or damaged and 1 of its 2 recovery pngs are usable".
  Text why = m.group > 0
                 ? number(m.lost) + u" of the " + number(m.groupPngs) + u" pngs of group " +
                       number(m.group) + u" are missing or damaged and " + number(m.usable) +
                       u" of its " + number(m.groupRecovery) + u" recovery pngs are usable"
                 : m.reason;
  // A repair ends the sentence there; a restore adds that the package was not restored.
  return u"Package " + m.packageId + u" cannot be rebuilt: " + why +
         (job == NoteJob::Repair ? u"." : u"; it was not restored.");
}

Text packageAltered(const JobMessage& m, Language language) {
  // The path suffix, with the language's own separator, or empty when the message has no path.
  const Text at = m.path.empty() ? Text() : (japanese(language) ? u"：" : u": ") + m.path;
  if (japanese(language)) {
    Text text = u"パッケージ " + m.packageId + u" は封印されていますが、改変されています（" +
                m.reason + u"）" + at + u"。";
    // A count of zero or less means nothing was restored, so the total is not mentioned.
    if (m.count <= 0) return text + u"ファイル・フォルダは一つも復元していません。";
    // The total is named only when it is known, that is, when it is above 0.
    text += m.total > 0 ? u"全 " + number(m.total) + u" 個のファイル・フォルダのうち、" : Text();
    return text + u"損傷の前にある最初の " + number(m.count) +
           u" 個を復元しました。残りは復元していません。";
  }
  const Text altered = u"the sealed package was altered";
  // rfind at position 0 tests whether m.reason starts with the phrase. A reason that already
  // starts with it is used as is; any other reason, such as "x", becomes "the sealed package was
  // altered (x)".
  const Text reason = m.reason.rfind(altered, 0) == 0 ? m.reason : altered + u" (" + m.reason + u")";
  Text text = u"Package " + m.packageId + u" is sealed and " + reason + at + u".";
  if (m.count <= 0) return text + u" None of its files and folders was restored.";
  return text + u" The first " + number(m.count) +
         (m.total > 0 ? u" of its " + number(m.total) : Text()) +
         u" files and folders were restored before the damage; the rest were not.";
}

Text packageDamaged(const JobMessage& m, Language language) {
  const bool ja = japanese(language);
  std::vector<Text> missing;
  // Each missing piece number becomes its own item, worded with the package's piece count.
  for (const int64_t n : m.missing) {
    missing.push_back(ja ? number(n) + u" 番目の png（全 " + number(m.pieceCount) + u" 個）"
                         : u"png " + number(n) + u" of " + number(m.pieceCount));
  }
  Text what;
  // The damage is described in two parts: pngs that fail the checks png, then missing pngs. In
  // English the parts are joined with "; ".
  if (!m.pngs.empty()) {
    what = joined(m.pngs, language) +
           (ja ? u" は検査用 png と一致しません"
               : (m.pngs.size() == 1 ? u" does" : u" do") +
                     Text(u" not match the package's checks png"));
  }
  if (!missing.empty()) {
    if (!what.empty()) what += ja ? u"。" : u"; ";
    what += joined(missing, language) +
            (ja ? u" が見つかりません" : (missing.size() == 1 ? u" is missing" : u" are missing"));
  }
  Text text = ja ? u"パッケージ " + m.packageId + u" は損傷しています：" + what + u"。"
                 : u"Package " + m.packageId + u" is damaged: " + what + u".";
  // A count of zero or less means the damaged pngs held no entries, so no list follows.
  if (m.count <= 0) {
    return text + (ja ? u"そこに含まれるファイル・フォルダはありません。"
                      : u" No file or folder lies in them.");
  }
  text += ja ? u"全 " + number(m.total) + u" 個のファイル・フォルダのうち、そこに含まれる " +
                   number(m.count) + u" 個だけを復元しませんでした："
             : u" " + number(m.count) + u" of its " + number(m.total) +
                   u" files and folders lie in them, and only those were left out:";
  for (size_t k = 0; k < m.names.size(); ++k) {
    text += u"\n  " + m.names[k];
    // namesFromDamage may be shorter than names; a name without a matching flag is not marked.
    if (k < m.namesFromDamage.size() && m.namesFromDamage[k]) {
      text += ja ? u"（損傷した png から読んだ名前）" : u" (name as read from a damaged png)";
    }
  }
  // Entries counted but not named get a single line. For example, a count of 5 with 3 names adds
  // "and 2 whose names lie in the damaged pngs themselves"; nothing is added at 0 or below.
  const int64_t unnamed = m.count - static_cast<int64_t>(m.names.size());
  if (unnamed > 0) {
    text += ja ? u"\n  ほかに、名前が損傷した png の中にあるもの " + number(unnamed) + u" 個"
               : u"\n  and " + number(unnamed) + u" whose names lie in the damaged pngs themselves";
  }
  return text;
}

Text checksPngDamaged(const JobMessage& m, Language language) {
  if (japanese(language)) {
    return u"パッケージ " + m.packageId + u"：検査用 png " + m.path +
           u" が損傷しているため、このパッケージは検査なしで読みました。";
  }
  return u"Package " + m.packageId + u": its checks png " + m.path +
         u" is damaged; the package is read without checks.";
}

Text caption(NoteTone tone, Language language) {
  switch (tone) {
    case NoteTone::Notice: return japanese(language) ? u"お知らせ" : u"Notice";
    case NoteTone::Warning: return japanese(language) ? u"警告" : u"Warning";
    case NoteTone::Error: break;
  }
  // Error, and any tone not listed, takes the error caption.
  return japanese(language) ? u"エラー" : u"Error";
}

}  // namespace

NoteTone noteTone(const JobMessage& message) {
  // A rebuilt png is a notice whatever its kind; other messages follow their kind.
  if (message.code == MessageCode::PngRebuilt) return NoteTone::Notice;
  return message.kind == MessageKind::Error ? NoteTone::Error : NoteTone::Warning;
}

std::u16string noteText(const JobMessage& m, Language language, NoteJob job) {
  switch (m.code) {
    case MessageCode::EntryNotRestored: return entryNotRestored(m, language);
    case MessageCode::PackageStopped: return packageStopped(m, language, job);
    case MessageCode::PackageRanShort: return ranShort(m, language);
    case MessageCode::PngRebuilt: return pngRebuilt(m, language);
    case MessageCode::RecoveryPngDamaged: return recoveryPngDamaged(m, language);
    case MessageCode::PieceDamaged: return pieceDamaged(m, language);
    case MessageCode::PackageBeyondRepair: return beyondRepair(m, language, job);
    case MessageCode::PackageAltered: return packageAltered(m, language);
    case MessageCode::PackageDamaged: return packageDamaged(m, language);
    case MessageCode::ChecksPngDamaged: return checksPngDamaged(m, language);
    // Codes without wording of their own keep the job's text in both languages.
    default: return m.text;
  }
}

NotesBox notesBox(const std::vector<JobMessage>& notes, Language language, NoteJob job) {
  NotesBox box;
  for (size_t i = 0; i < notes.size(); ++i) {
    // The tone is taken over every note, including those past kNotesShown. Scoped enums compare in
    // declaration order, so Error outweighs Warning and Warning outweighs Notice.
    box.tone = std::max(box.tone, noteTone(notes[i]));
    if (i < kNotesShown) {
      if (!box.text.empty()) box.text += u"\n\n";
      box.text += noteText(notes[i], language, job);
    }
  }
  // For example, 15 notes show the first 12 and end with "... and 3 more.".
  if (notes.size() > kNotesShown) {
    const Text more = number(static_cast<int64_t>(notes.size() - kNotesShown));
    box.text += japanese(language) ? u"\n\nほか " + more + u" 件。" : u"\n\n... and " + more + u" more.";
  }
  // With no notes, the box has the Notice caption and empty text.
  box.caption = caption(box.tone, language);
  return box;
}

std::u16string repairOfferText(const std::vector<RecoveryVerdict>& verdicts, Language language) {
  const bool ja = japanese(language);
  Text packages;
  for (const RecoveryVerdict& verdict : verdicts) {
    // Only packages that are repairable and have pngs to rebuild get a line.
    if (verdict.state != RecoveryState::Repairable || verdict.rebuilt.empty()) continue;
    std::vector<Text> names;
    for (const RebuiltPng& png : verdict.rebuilt) names.push_back(png.name);
    const Text count = number(static_cast<int64_t>(names.size()));
    packages += ja ? u"パッケージ " + verdict.id + u"：png " + count + u" 個（" +
                         joined(names, language) + u"）が見つからないか損傷しています。\n"
                   : u"Package " + verdict.id + u": " + count + u" of its pngs (" +
                         joined(names, language) + u") " +
                         (names.size() == 1 ? u"is" : u"are") + u" missing or damaged.\n";
  }
  // Empty text tells the caller there is nothing to offer.
  if (packages.empty()) return {};
  return ja ? u"リカバリー png を使って復元しました。\n" + packages +
                  u"\nこれらの png を作り直して、他の png の横に書き戻しますか？"
                  u"損傷した png は「名前.damaged」として残し、正常な png は置き換えません。"
            : u"Restored with the help of the recovery pngs.\n" + packages +
                  u"\nWrite these pngs back beside the other pngs? A damaged png is kept "
                  u"aside as NAME.damaged; no good png is replaced.";
}

std::u16string tooManyRecoveryText(int limit, int64_t pngs, Language language) {
  if (japanese(language)) {
    return u"リカバリー png の数が多すぎます。" + number(pngs) + u" 枚の png のパッケージには最大 " +
           number(limit) + u" 枚までです。何も作成しませんでした。\n"
           u"オプションでリカバリー png の数を減らしてください。";
  }
  return u"More recovery pngs were asked for than fit: a package of " + number(pngs) +
         u" pngs takes at most " + number(limit) + u". Nothing was packed.\n"
         u"Please lower the recovery pngs in Options.";
}

std::u16string repairCaption(Language language) {
  return japanese(language) ? u"修復" : u"Repair";
}

std::u16string repairDoneText(const std::vector<RecoveryVerdict>& verdicts, Language language) {
  const bool ja = japanese(language);
  Text text;
  for (const RecoveryVerdict& verdict : verdicts) {
    for (const RebuiltPng& png : verdict.rebuilt) {
      // A png with no path was not written back and gets no line.
      if (png.path.empty()) continue;
      // Lines are separated by newlines, with no newline at the end.
      if (!text.empty()) text += u"\n";
      text += ja ? u"書き戻しました：" + png.path : u"Written: " + png.path;
      if (!png.keptAs.empty()) {
        text += ja ? u"（損傷した png は " + png.keptAs + u" として残しました）"
                   : u" (the damaged png was kept as " + png.keptAs + u")";
      }
    }
  }
  return text;
}

}  // namespace pixcrate::shell
