// What the recovery pngs of a package made of it, for messages and
// outcomes. Kept apart so that outcomes can carry it without the rebuild.
#pragma once

#include <string>
#include <vector>

namespace pixcrate {

enum class RecoveryState {
  Whole,        // every piece present and matching its recorded hash
  Repairable,   // pieces missing or damaged, every one rebuilt from the rest
  BeyondRepair, // too much lost in some group (`reason` says which), or the rebuild failed
};

struct RebuiltPng {
  int number = 0;             // piece number
  std::u16string name;        // the file name the piece has in the package
  bool damaged = false;       // present but damaged (else missing)
  std::u16string damagedPath; // the damaged png, when one was given
  std::u16string path;        // where the rebuilt png was written (empty when it was not)
  std::u16string keptAs;      // a repair: where the damaged png was moved aside to
};

struct RecoveryVerdict {
  std::u16string id;
  RecoveryState state = RecoveryState::Whole;
  std::vector<RebuiltPng> rebuilt;
  std::vector<std::u16string> damagedRecovery;  // recovery pngs that failed their checks
  // Pngs read as pieces of the package that failed their checks (unreadable,
  // or not the piece whose number they claim) and were not used: the
  // damaged pngs of `rebuilt`, and any other png claiming a piece's number.
  std::vector<std::u16string> damagedPieces;
  int recoveryFound = 0;
  int recoveryCount = 0;
  std::u16string reason;  // BeyondRepair: why
  // BeyondRepair because too much of a group is lost: the group (from 1),
  // its pngs missing or damaged of all its pngs, and its recovery pngs
  // usable of all; group 0 for any other reason.
  int lostGroup = 0;
  int lost = 0;
  int groupPngs = 0;
  int usable = 0;
  int groupRecovery = 0;
};

}  // namespace pixcrate
