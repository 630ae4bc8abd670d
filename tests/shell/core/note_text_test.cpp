// The messages of reading a package as the desktop program words them, in
// English and Japanese, from their codes and fields.
#include "shell/core/note_text.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace pixcrate::shell {
namespace {

// Every helper stamps this id into its message, and each expected text begins with it unchanged,
// so the id reaches the wording as it stands.
constexpr char16_t kId[] = u"20260506070809123";

// Error is the default kind. The placeholder text shows up in the output only for codes that
// noteText does not word itself; OtherMessagesKeepTheJobsText relies on that.
JobMessage note(MessageCode code, MessageKind kind = MessageKind::Error) {
  JobMessage m;
  m.code = code;
  m.kind = kind;
  m.packageId = kId;
  m.text = u"(the job's own text)";
  return m;
}

// One mismatched png, and piece 3 of 4 missing. Two of the 3 affected entries are named, so the
// wording adds "and 1 whose names lie in the damaged pngs themselves" (3 - 2 = 1). The 9 is the
// package's total of files and folders.
JobMessage damaged() {
  JobMessage m = note(MessageCode::PackageDamaged);
  m.pngs = {u"C:\\p\\a_0002.png"};
  m.missing = {3};
  m.pieceCount = 4;
  m.names = {u"tree\\big.bin", u"tree\\写真.jpg"};
  m.count = 3;
  m.total = 9;
  return m;
}

// Group 1 brings in the detailed counts: 2 lost of 5 pngs, and 1 usable of 1 recovery png. With
// group 0 the expected texts quote the reason "cancelled" instead.
JobMessage beyondRepair(int64_t group) {
  JobMessage m = note(MessageCode::PackageBeyondRepair);
  m.reason = u"cancelled";
  m.group = group;
  m.lost = 2;
  m.groupPngs = 5;
  m.usable = 1;
  m.groupRecovery = 1;
  return m;
}

// The count holds how many entries were restored before the damage. 0 yields "None of its files
// and folders was restored". 2 of 5 yields "The first 2 of its 5 ... were restored".
JobMessage altered(int64_t done, int64_t total) {
  JobMessage m = note(MessageCode::PackageAltered);
  m.reason = u"the sealed package was altered";
  m.path = u"C:\\p\\a_0001.png";
  m.count = done;
  m.total = total;
  return m;
}

// For PngRebuilt the reason picks the adjective: "missing" gives "the missing png" and "damaged"
// gives "the damaged png". For EntryNotRestored the reason follows a colon in English and sits in
// brackets in Japanese.
JobMessage withPath(MessageCode code, MessageKind kind, const char16_t* path,
                    const char16_t* reason = u"") {
  JobMessage m = note(code, kind);
  m.path = path;
  m.reason = reason;
  return m;
}

// Every row is checked for exact equality in both languages.
TEST(NoteText, WordsEachReadingMessageInBothLanguages) {
  const struct {
    JobMessage message;
    const char16_t* english;
    const char16_t* japanese;
  } cases[] = {
      {damaged(),
       u"Package 20260506070809123 is damaged: C:\\p\\a_0002.png does not match the package's "
       u"checks png; png 3 of 4 is missing. 3 of its 9 files and folders lie in them, and only "
       u"those were left out:\n  tree\\big.bin\n  tree\\写真.jpg\n  and 1 whose names lie in "
       u"the damaged pngs themselves",
       u"パッケージ 20260506070809123 は損傷しています：C:\\p\\a_0002.png は検査用 png と一致しません。"
       u"3 番目の png（全 4 個） が見つかりません。全 9 個のファイル・フォルダのうち、そこに含まれる "
       u"3 個だけを復元しませんでした：\n  tree\\big.bin\n  tree\\写真.jpg\n  ほかに、名前が損傷した"
       u" png の中にあるもの 1 個"},
      {beyondRepair(1),
       u"Package 20260506070809123 cannot be rebuilt: 2 of the 5 pngs of group 1 are missing or "
       u"damaged and 1 of its 1 recovery pngs are usable; it was not restored.",
       u"パッケージ 20260506070809123 は作り直せません：グループ 1 の png 5 個のうち 2 個が"
       u"見つからないか損傷しており、リカバリー png 1 個のうち使えるのは 1 個だけです。"
       u"このパッケージは復元していません。"},
      {beyondRepair(0),
       u"Package 20260506070809123 cannot be rebuilt: cancelled; it was not restored.",
       u"パッケージ 20260506070809123 は作り直せません：cancelled。このパッケージは復元していません。"},
      {withPath(MessageCode::PngRebuilt, MessageKind::Warning, u"pack_0002.png", u"missing"),
       u"Package 20260506070809123: the missing png pack_0002.png was rebuilt from the recovery "
       u"pngs.",
       u"パッケージ 20260506070809123：見つからなかった png pack_0002.png をリカバリー png から作り直しました。"},
      {withPath(MessageCode::PngRebuilt, MessageKind::Warning, u"C:\\p\\b.png", u"damaged"),
       u"Package 20260506070809123: the damaged png C:\\p\\b.png was rebuilt from the recovery "
       u"pngs.",
       u"パッケージ 20260506070809123：損傷していた png C:\\p\\b.png をリカバリー png から作り直しました。"},
      {withPath(MessageCode::RecoveryPngDamaged, MessageKind::Warning, u"r.png"),
       u"Package 20260506070809123: recovery png r.png is damaged and was not used.",
       u"パッケージ 20260506070809123：リカバリー png r.png は損傷しているため使いませんでした。"},
      {withPath(MessageCode::PieceDamaged, MessageKind::Warning, u"x.png"),
       u"Package 20260506070809123: x.png reads as one of its pngs but is damaged and was not "
       u"used.",
       u"パッケージ 20260506070809123：x.png はこのパッケージの png として読めますが、損傷しているため"
       u"使いませんでした。"},
      {withPath(MessageCode::ChecksPngDamaged, MessageKind::Error, u"c.png"),
       u"Package 20260506070809123: its checks png c.png is damaged; the package is read without "
       u"checks.",
       u"パッケージ 20260506070809123：検査用 png c.png が損傷しているため、このパッケージは検査なしで"
       u"読みました。"},
      {withPath(MessageCode::EntryNotRestored, MessageKind::Error, u"tree\\a", u"it is a link"),
       u"Package 20260506070809123: tree\\a was not restored: it is a link.",
       u"パッケージ 20260506070809123：tree\\a は復元されませんでした（it is a link）。"},
      {altered(0, 5),
       u"Package 20260506070809123 is sealed and the sealed package was altered: "
       u"C:\\p\\a_0001.png. None of its files and folders was restored.",
       u"パッケージ 20260506070809123 は封印されていますが、改変されています（the sealed package was "
       u"altered）：C:\\p\\a_0001.png。ファイル・フォルダは一つも復元していません。"},
      {altered(2, 5),
       u"Package 20260506070809123 is sealed and the sealed package was altered: "
       u"C:\\p\\a_0001.png. The first 2 of its 5 files and folders were restored before the "
       u"damage; the rest were not.",
       u"パッケージ 20260506070809123 は封印されていますが、改変されています（the sealed package was "
       u"altered）：C:\\p\\a_0001.png。全 5 個のファイル・フォルダのうち、損傷の前にある最初の 2 個を"
       u"復元しました。残りは復元していません。"},
  };
  // The expected text, converted to UTF-8, is streamed with each check so it shows in the log when
  // the check fails.
  for (const auto& c : cases) {
    EXPECT_EQ(noteText(c.message, Language::English), c.english) << platform::toUtf8(c.english);
    EXPECT_EQ(noteText(c.message, Language::Japanese), c.japanese) << platform::toUtf8(c.japanese);
  }
}

// Names are empty and count is left at its default while total is 4, so the "lie in them" sentence
// becomes "No file or folder lies in them". Two pngs are joined by "and" in English, with the verb
// "do not match", and by "、" in Japanese.
TEST(NoteText, DamagedPackageWhoseDamageHoldsNoFileSaysSo) {
  JobMessage m = note(MessageCode::PackageDamaged);
  m.pngs = {u"a.png", u"b.png"};
  m.total = 4;
  EXPECT_EQ(noteText(m, Language::English),
            u"Package 20260506070809123 is damaged: a.png and b.png do not match the package's "
            u"checks png. No file or folder lies in them.");
  EXPECT_EQ(noteText(m, Language::Japanese),
            u"パッケージ 20260506070809123 は損傷しています：a.png、b.png は検査用 png と一致しません。"
            u"そこに含まれるファイル・フォルダはありません。");
}

// namesFromDamage runs parallel to names by index. Only the entry marked true gets the suffix. The
// Japanese text is checked only for the marked name with its suffix.
TEST(NoteText, ANameReadFromTheDamageIsMarkedAsSuch) {
  JobMessage m = note(MessageCode::PackageDamaged);
  m.pngs = {u"a.png"};
  m.names = {u"tree\\ok.txt", u"tree\\g?rbled"};
  m.namesFromDamage = {false, true};
  m.count = 2;
  m.total = 4;
  EXPECT_EQ(noteText(m, Language::English),
            u"Package 20260506070809123 is damaged: a.png does not match the package's checks png. "
            u"2 of its 4 files and folders lie in them, and only those were left out:"
            u"\n  tree\\ok.txt\n  tree\\g?rbled (name as read from a damaged png)");
  EXPECT_NE(noteText(m, Language::Japanese)
                .find(u"tree\\g?rbled（損傷した png から読んだ名前）"),
            std::u16string::npos);
}

// The first argument is the most allowed and the second is the package's png count, as "a package
// of 4 pngs takes at most 3" shows.
TEST(NoteText, TooManyRecoveryPngsNamesTheLimit) {
  EXPECT_EQ(tooManyRecoveryText(3, 4, Language::English),
            u"More recovery pngs were asked for than fit: a package of 4 pngs takes at most 3. "
            u"Nothing was packed.\nPlease lower the recovery pngs in Options.");
  const std::u16string ja = tooManyRecoveryText(3, 4, Language::Japanese);
  EXPECT_NE(ja.find(u"4 枚"), std::u16string::npos);
  EXPECT_NE(ja.find(u"最大 3 枚"), std::u16string::npos);
}

// With NoteJob::Repair, PackageStopped is worded as "was not written" followed by the reason. A
// package beyond repair loses the "; it was not restored." tail.
TEST(NoteText, RepairWordsItsOwnOutcome) {
  JobMessage failed = withPath(MessageCode::PackageStopped, MessageKind::Error, u"p_0002.png",
                               u"disk full");
  EXPECT_EQ(noteText(failed, Language::English, NoteJob::Repair),
            u"Package 20260506070809123: p_0002.png was not written: disk full.");
  EXPECT_EQ(noteText(beyondRepair(0), Language::English, NoteJob::Repair),
            u"Package 20260506070809123 cannot be rebuilt: cancelled.");
  EXPECT_EQ(noteText(beyondRepair(0), Language::Japanese, NoteJob::Repair),
            u"パッケージ 20260506070809123 は作り直せません：cancelled。");
}

// LeftOut is not among the worded codes, so its own text comes back unchanged even in Japanese.
TEST(NoteText, OtherMessagesKeepTheJobsText) {
  JobMessage m = note(MessageCode::LeftOut, MessageKind::Warning);
  EXPECT_EQ(noteText(m, Language::Japanese), u"(the job's own text)");
}

// The tone is that of the heaviest message. A rebuild alone is a Notice, even though its kind is
// Warning. Adding a RecoveryPngDamaged warning raises the tone to Warning. Any Error, here
// damaged(), makes it Error wherever it stands in the list.
TEST(NotesBox, ARebuildAloneIsANoticeAndTheHeaviestMessageDecides) {
  const JobMessage rebuilt =
      withPath(MessageCode::PngRebuilt, MessageKind::Warning, u"p.png", u"missing");
  const JobMessage recovery =
      withPath(MessageCode::RecoveryPngDamaged, MessageKind::Warning, u"r.png");
  const struct {
    std::vector<JobMessage> notes;
    NoteTone tone;
    const char16_t* english;
    const char16_t* japanese;
  } cases[] = {
      {{rebuilt, rebuilt}, NoteTone::Notice, u"Notice", u"お知らせ"},
      {{rebuilt, recovery}, NoteTone::Warning, u"Warning", u"警告"},
      {{recovery, damaged(), rebuilt}, NoteTone::Error, u"Error", u"エラー"},
  };
  for (const auto& c : cases) {
    const NotesBox english = notesBox(c.notes, Language::English);
    EXPECT_EQ(english.tone, c.tone);
    EXPECT_EQ(english.caption, c.english);
    EXPECT_EQ(notesBox(c.notes, Language::Japanese).caption, c.japanese);
  }
  // The box text is each message's own wording in order, separated by one blank line.
  const NotesBox two = notesBox({rebuilt, recovery}, Language::English);
  EXPECT_EQ(two.text, noteText(rebuilt, Language::English) + u"\n\n" +
                          noteText(recovery, Language::English));
}

// Only Repairable verdicts reach the offer. A verdict left in its default state and a BeyondRepair
// one add nothing, so a list without a repairable verdict gives an empty offer. The names of
// several rebuilt pngs are joined with "and" in English.
TEST(RepairTexts, OfferOnlyWhatTheRecoveryPngsRebuiltAndNameWhatWasWritten) {
  RecoveryVerdict whole;
  whole.id = u"11111111111111111";
  RecoveryVerdict repairable;
  repairable.id = kId;
  repairable.state = RecoveryState::Repairable;
  RebuiltPng missing;
  missing.name = u"p_0001.png";
  missing.path = u"C:\\p\\p_0001.png";
  RebuiltPng damaged;
  damaged.name = u"p_0002.png";
  damaged.damaged = true;
  damaged.path = u"C:\\p\\p_0002.png";
  damaged.keptAs = u"C:\\p\\p_0002.png.damaged";
  repairable.rebuilt = {missing, damaged};
  RecoveryVerdict beyond = repairable;
  beyond.id = u"22222222222222222";
  beyond.state = RecoveryState::BeyondRepair;
  for (RebuiltPng& png : beyond.rebuilt) png.path.clear();  // as a package beyond repair keeps them

  EXPECT_EQ(repairOfferText({whole, beyond}, Language::English), u"");
  EXPECT_EQ(repairOfferText({whole, repairable, beyond}, Language::English),
            u"Restored with the help of the recovery pngs.\nPackage 20260506070809123: 2 of its "
            u"pngs (p_0001.png and p_0002.png) are missing or damaged.\n\nWrite these pngs back "
            u"beside the other pngs? A damaged png is kept aside as NAME.damaged; no good png is "
            u"replaced.");
  EXPECT_EQ(repairOfferText({repairable}, Language::Japanese),
            u"リカバリー png を使って復元しました。\nパッケージ 20260506070809123：png 2 個"
            u"（p_0001.png、p_0002.png）が見つからないか損傷しています。\n\nこれらの png を作り直して、"
            u"他の png の横に書き戻しますか？損傷した png は「名前.damaged」として残し、正常な png は"
            u"置き換えません。");
  // Done text has one line per rebuilt png. A png marked damaged also names the keptAs copy.
  EXPECT_EQ(repairDoneText({repairable}, Language::English),
            u"Written: C:\\p\\p_0001.png\nWritten: C:\\p\\p_0002.png (the damaged png was "
            u"kept as C:\\p\\p_0002.png.damaged)");
  EXPECT_EQ(repairDoneText({repairable}, Language::Japanese),
            u"書き戻しました：C:\\p\\p_0001.png\n書き戻しました：C:\\p\\p_0002.png（損傷した png は "
            u"C:\\p\\p_0002.png.damaged として残しました）");
  EXPECT_EQ(repairDoneText({beyond}, Language::English), u"")
      << "nothing written: the pngs of a package beyond repair have no path";
}

// Only kNotesShown messages are worded. The rest are counted in a closing line, so kNotesShown + 3
// copies end with "... and 3 more."
TEST(NotesBox, CountsTheMessagesBeyondTheShownOnes) {
  const std::vector<JobMessage> notes(kNotesShown + 3,
                                      withPath(MessageCode::RecoveryPngDamaged,
                                               MessageKind::Warning, u"r.png"));
  const std::u16string english = notesBox(notes, Language::English).text;
  const std::u16string japanese = notesBox(notes, Language::Japanese).text;
  EXPECT_TRUE(english.ends_with(u"r.png is damaged and was not used.\n\n... and 3 more."));
  EXPECT_TRUE(japanese.ends_with(u"使いませんでした。\n\nほか 3 件。"));
}

}  // namespace
}  // namespace pixcrate::shell
