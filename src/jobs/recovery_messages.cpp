// What the user is told of recovery pngs: the messages of a verdict, and
// the guarantee a pack prints.
#include "jobs/recovery_job.h"

#include <algorithm>

#include "jobs/recovery_internal.h"

namespace pixcrate {

using recovery_internal::text;

void reportVerdict(const RecoveryVerdict& verdict, JobHost& host, bool repairing) {
  for (const std::u16string& path : verdict.damagedRecovery) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.code = MessageCode::RecoveryPngDamaged;
    message.packageId = verdict.id;
    message.path = path;
    message.text = u"Package " + verdict.id + u": recovery png " + path +
                   u" is damaged and was not used.";
    host.showMessage(message);
  }
  for (const std::u16string& path : verdict.damagedPieces) {
    // A rebuilt png's own damaged png is named with it, below.
    const bool named = std::any_of(verdict.rebuilt.begin(), verdict.rebuilt.end(),
                                   [&](const RebuiltPng& png) { return png.damagedPath == path; });
    if (named && verdict.state != RecoveryState::BeyondRepair) continue;
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.code = MessageCode::PieceDamaged;
    message.packageId = verdict.id;
    message.path = path;
    message.text = u"Package " + verdict.id + u": " + path +
                   u" reads as one of its pngs but is damaged and was not used.";
    host.showMessage(message);
  }
  if (verdict.state == RecoveryState::BeyondRepair) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::PackageBeyondRepair;
    message.packageId = verdict.id;
    message.reason = verdict.reason;
    message.group = verdict.lostGroup;
    message.lost = verdict.lost;
    message.groupPngs = verdict.groupPngs;
    message.usable = verdict.usable;
    message.groupRecovery = verdict.groupRecovery;
    message.text = u"Package " + verdict.id + u" cannot be rebuilt: " + verdict.reason +
                   (repairing ? u"." : u"; it was not restored.");
    host.showMessage(message);
    return;
  }
  if (repairing) return;  // the repair names what it wrote itself
  for (const RebuiltPng& png : verdict.rebuilt) {
    JobMessage message;
    message.kind = MessageKind::Warning;
    message.code = MessageCode::PngRebuilt;
    message.packageId = verdict.id;
    message.path = png.damaged ? png.damagedPath : png.name;
    message.reason = png.damaged ? u"damaged" : u"missing";
    message.text = u"Package " + verdict.id + u": rebuilt " + png.name + u" (" + message.reason +
                   (png.damaged ? u": " + png.damagedPath : std::u16string()) +
                   u") from its recovery pngs.";
    host.showMessage(message);
  }
}

std::u16string recoveryGuaranteeText(const std::vector<RecoveryGroup>& groups) {
  if (groups.empty()) return {};
  int recovery = 0;
  for (const RecoveryGroup& group : groups) recovery += group.parityCount;
  if (groups.size() == 1) {
    const RecoveryGroup& group = groups.front();
    return text("any ") + decimalText(group.parityCount) + text(" of its ") +
           decimalText(group.dataCount + group.parityCount) +
           text(" pngs may be lost or damaged and the package still restores whole");
  }
  const std::u16string coded = text("coded in ") + decimalText(static_cast<int64_t>(groups.size())) +
                              text(" groups of up to ") + decimalText(kMaxGroupPieces) + text(" pngs");
  if (guaranteedLosses(groups) == 0) {
    // Fewer recovery pngs than groups: each group has one or none. A group
    // without one keeps no hash of its pngs, so nothing tells a damaged png
    // that claims one of its numbers (damage to a header can make any png
    // claim any) from the real one.
    int unprotected = 0;
    for (const RecoveryGroup& group : groups) unprotected += group.parityCount == 0 ? 1 : 0;
    return coded + text(", ") + decimalText(unprotected) +
           text(" of them without a recovery png and not protected: a png lost from those, or a "
                "damaged png anywhere, may spoil the package; from each of the other groups any 1 "
                "png may be lost; ") +
           decimalText(static_cast<int64_t>(groups.size())) +
           text(" recovery pngs would protect every group");
  }
  return coded + text("; in every group any ") + decimalText(guaranteedLosses(groups)) +
         text(" of its pngs (pieces or recovery pngs) may be lost or damaged") +
         (guaranteedLosses(groups) * static_cast<int>(groups.size()) != recovery
              ? text(", some groups one more")
              : std::u16string());
}

}  // namespace pixcrate
