/*
 * Sizes a package's pngs from its stream length and the pack options, and turns a collected drop
 * into a begun package. planPackage checks the drop list and password, collects the entries, then
 * hands over to planCollectedPackage. That function refuses on collection problems, picks the
 * output folder and png name, sets the writer's encoding and seal, sizes the pngs with
 * planDimensions and begins the package. planDimensions takes fixed sides or sizes a full piece
 * from the pixel count the stream and header need. planPieces then splits the stream, and a partly
 * filled last piece is sized on its own.
 */
#include "jobs/plan.h"

#include <algorithm>
#include <cmath>

#include "engine/package/format.h"
#include "jobs/drop_paths.h"
#include "jobs/password_text.h"
#include "platform/platform.h"

namespace pixcrate {

namespace {

// Division rounded up; for example, ceilDiv(10, 4) is 3. The divisor must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

int limitSide(uint64_t side) {
  return side > static_cast<uint64_t>(kMaxDimension) ? kMaxDimension : static_cast<int>(side);
}

// A side is never below 1, so the divisions by a fixed side in sideForFixed and
// lastPieceDimensions never divide by zero.
int clampDimension(int value) { return std::clamp(value, 1, kMaxDimension); }

// The fixed side is taken as given; the other one holds px pixels but stops
// at the limit once px / side exceeds it. When px / side is exactly the
// limit with a remainder, the side comes out one above the limit: planning
// has always done so and the readers accept it.
uint64_t sideForFixed(uint64_t px, uint64_t fixed) {
  if (px / fixed > static_cast<uint64_t>(kMaxDimension)) return kMaxDimension;
  return ceilDiv(px, fixed);
}

// Any value outside the five enumerators, such as a cast integer, is treated as Square.
ShapeMode knownShape(ShapeMode shape) {
  switch (shape) {
    case ShapeMode::Square:
    case ShapeMode::NearSquare:
    case ShapeMode::FixedWidth:
    case ShapeMode::FixedHeight:
    case ShapeMode::FixedSize: return shape;
  }
  return ShapeMode::Square;
}

}  // namespace

// Only the refusals listed with a text get a message here; every other result returns an empty
// string.
std::u16string planResultText(PlanResult result) {
  switch (result) {
    case PlanResult::PngTooSmall:
      return u"Png size is too small to hold info & files.\nPlease make output dimension larger.";
    case PlanResult::TooManyEntries:
      return u"Over 65535 files are dropped.\nPlease reduce files to drop.";
    case PlanResult::TooManyPieces:
      return u"Over 9999 png's will be created because png size is too small.\n"
             u"Please make output dimension larger.";
    case PlanResult::PasswordTooLong:
      return u"The password is longer than 65535 characters, which a package cannot hold.";
    case PlanResult::SealNeedsPassword:
      return u"A sealed package needs a password. Nothing was packed.";
    case PlanResult::TooManyRecoveryPngs:
      return u"More recovery pngs were asked for than fit the package. Nothing was packed.";
    case PlanResult::Planned:
    case PlanResult::PlanOutOfMemory:
    case PlanResult::NothingToPlan:
    case PlanResult::CollectionCancelled:
    case PlanResult::DuplicateNames:
    case PlanResult::OutputExists: break;
  }
  return {};
}

// Floor square root. For example, with v = 15 the double gives 3; 3 > 15/3 is false and 4 <= 15/4
// is false, so the result is 3. Comparing against v / r rather than r * r keeps every step within
// 64 bits, and v = 0 returns 0.
uint64_t isqrt(uint64_t v) {
  // The double square root can be one off for large v; the two loops put
  // it right without ever squaring past 64 bits.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0 && r > v / r) --r;
  while (r + 1 <= v / (r + 1)) ++r;
  return r;
}

// The integer division drops any remainder and the + 1 covers it, so an exact multiple still gets
// one pixel more. For example, with 1000 stream bytes, a 40-byte header and 3 bytes per pixel:
// 1040 / 3 = 346, plus 1 is 347.
int64_t pixelsNeeded(int64_t totalStreamLength, int headerLength, bool alpha, bool sixteenBit) {
  return (totalStreamLength + headerLength) / bytesPerPixel(alpha, sixteenBit) + 1;
}

// This is the same rule as pixelsNeeded, computed in 32 bits for the bytes the last piece holds.
uint32_t lastPiecePixels(int64_t lastUsedBytes, int headerLength, bool alpha, bool sixteenBit) {
  const auto bytes = static_cast<uint32_t>(lastUsedBytes + headerLength);
  return bytes / static_cast<uint32_t>(bytesPerPixel(alpha, sixteenBit)) + 1u;
}

// A pixel count below 1 is raised to 1, so isqrt never returns 0 and ceilDiv never divides by it.
Dimensions pieceDimensions(ShapeMode shape, int64_t px, int width, int height) {
  const uint64_t pixels = static_cast<uint64_t>(std::max<int64_t>(px, 1));
  switch (knownShape(shape)) {
    case ShapeMode::NearSquare: {
      const uint64_t w = isqrt(pixels);
      // For 347 pixels the width is 18 and the height is ceil(347 / 18) = 20, giving 360 pixels.
      return {limitSide(w), limitSide(ceilDiv(pixels, w))};
    }
    case ShapeMode::FixedWidth: {
      const int w = clampDimension(width);
      return {w, static_cast<int>(sideForFixed(pixels, static_cast<uint64_t>(w)))};
    }
    case ShapeMode::FixedHeight: {
      const int h = clampDimension(height);
      return {static_cast<int>(sideForFixed(pixels, static_cast<uint64_t>(h))), h};
    }
    case ShapeMode::FixedSize: return {clampDimension(width), clampDimension(height)};
    case ShapeMode::Square: break;
  }
  // Square adds one to the floor root: for 347 pixels the side is 19, giving 361 pixels.
  const int side = limitSide(isqrt(pixels) + 1);
  return {side, side};
}

// Unlike pieceDimensions, these sides are not capped at kMaxDimension. FixedSize keeps the full
// piece for the last one.
Dimensions lastPieceDimensions(ShapeMode shape, uint32_t x, Dimensions piece) {
  const uint64_t pixels = std::max<uint32_t>(x, 1);
  switch (knownShape(shape)) {
    case ShapeMode::NearSquare: {
      const uint64_t w = isqrt(pixels);
      return {static_cast<int>(w), static_cast<int>(ceilDiv(pixels, w))};
    }
    case ShapeMode::FixedWidth:
      return {piece.width, static_cast<int>(ceilDiv(pixels, static_cast<uint64_t>(piece.width)))};
    case ShapeMode::FixedHeight:
      return {static_cast<int>(ceilDiv(pixels, static_cast<uint64_t>(piece.height))), piece.height};
    case ShapeMode::FixedSize: return piece;
    case ShapeMode::Square: break;
  }
  const int side = static_cast<int>(isqrt(pixels) + 1);
  return {side, side};
}

PlanResult planDimensions(int64_t totalStreamLength, const PackOptions& options,
                          PackageDimensions& out) {
  out = PackageDimensions{};
  // The password is checked before its length is used for the header.
  if (options.password && options.password->size() > kMaxPasswordLength) {
    return PlanResult::PasswordTooLong;
  }
  const bool alpha = options.alpha;
  const bool sixteenBit = options.sixteenBit;
  const size_t passwordLength = options.password ? options.password->size() : 0;
  const ShapeMode shape = knownShape(options.shapeMode);
  Dimensions piece{clampDimension(options.width), clampDimension(options.height)};
  // With FixedSize the clamped option sides are used as they stand; every other shape is sized
  // from the pixels needed.
  if (shape != ShapeMode::FixedSize) {
    const int64_t px =
        pixelsNeeded(totalStreamLength, headerLength(passwordLength), alpha, sixteenBit);
    piece = pieceDimensions(shape, px, options.width, options.height);
  }
  const PiecePlan pieces =
      planPieces(totalStreamLength, piece.width, piece.height, alpha, sixteenBit, passwordLength);
  switch (pieces.fit) {
    case PieceFit::Fits: break;
    case PieceFit::TooSmall: return PlanResult::PngTooSmall;
    // The sides are clamped and the password's length checked: only a
    // stream longer than any package can hold gets here.
    case PieceFit::OutOfRange: return PlanResult::TooManyPieces;
  }
  if (pieces.pieceCount > kMaxPieces) return PlanResult::TooManyPieces;

  // When the stream fills the last piece exactly, it keeps the piece's
  // dimensions; otherwise it is sized for what it holds.
  Dimensions last = piece;
  // The last piece is resized only when there are at least two pieces and the stream does not fill
  // the last one exactly. A single piece was already sized from the whole stream.
  if (shape != ShapeMode::FixedSize && pieces.pieceCount >= 2 && pieces.lastUsedBytes != 0) {
    const uint32_t x =
        lastPiecePixels(pieces.lastUsedBytes, pieces.headerLength, alpha, sixteenBit);
    last = lastPieceDimensions(shape, x, piece);
  }
  out.piece = piece;
  out.last = last;
  out.pieceCount = pieces.pieceCount;
  out.lastUsedBytes = pieces.lastUsedBytes;
  return PlanResult::Planned;
}

PlanResult planPackage(const std::vector<std::u16string>& droppedPaths, const PackOptions& options,
                       SealingWriter& writer, JobHost& host, PackagePlan& plan) {
  plan = PackagePlan{};
  // These checks run before collectEntries, so a refused drop reads nothing from the disk.
  if (droppedPaths.empty()) return PlanResult::NothingToPlan;
  // The header counts the password's units in 16 bits; a longer one would
  // make a package no password opens.
  if (options.password && options.password->size() > kMaxPasswordLength) {
    return PlanResult::PasswordTooLong;
  }
  if (options.seal && (!options.password || options.password->empty())) {
    return PlanResult::SealNeedsPassword;
  }

  // This collection runs without a filter.
  plan.collection = collectEntries(droppedPaths, writer, host);
  return planCollectedPackage(droppedPaths, options, writer, host, plan);
}

PlanResult planCollectedPackage(const std::vector<std::u16string>& droppedPaths,
                                const PackOptions& options, SealingWriter& writer, JobHost& host,
                                PackagePlan& plan) {
  // The password checks are repeated because PackJob::plan calls this directly after its own
  // collection.
  if (options.password && options.password->size() > kMaxPasswordLength) {
    writer.releaseWriter();
    return PlanResult::PasswordTooLong;
  }
  if (options.seal && (!options.password || options.password->empty())) {
    writer.releaseWriter();
    return PlanResult::SealNeedsPassword;
  }
  // Duplicate names, too many entries and a failed table return without releasing the writer; the
  // other refusals below release it.
  if (plan.collection.duplicateNames) return PlanResult::DuplicateNames;
  // Cancellation counts whether the collection saw it or the host's flag was set afterwards.
  if (plan.collection.cancelled || host.cancelRequested.load()) {
    writer.releaseWriter();
    return PlanResult::CollectionCancelled;
  }
  if (plan.collection.entryTotal > kMaxEntries) return PlanResult::TooManyEntries;
  if (plan.collection.tableFailed) return PlanResult::PlanOutOfMemory;
  if (plan.collection.stored == 0) {
    writer.releaseWriter();
    return PlanResult::NothingToPlan;
  }

  // An explicit output parent is given a trailing separator; otherwise the folder of the first
  // drop is used.
  const std::u16string parent = options.outputParent.empty() ? firstDropFolder(droppedPaths)
                                                             : platform::withTrailingSeparator(options.outputParent);
  // Every drop gets a folder of its own, named by its package id.
  plan.outputFolder = parent + writer.idText() + platform::kNativeSeparator;
  // Any result other than Unreadable counts as an existing path, and the pack is refused with a
  // message.
  if (platform::queryPath(parent + writer.idText()).kind != platform::PathKind::Unreadable) {
    JobMessage message;
    message.kind = MessageKind::Error;
    message.code = MessageCode::PackageFolderExists;
    message.path = parent + writer.idText();
    message.text = u"The package folder " + parent + writer.idText() +
                   u" exists already: a package with the same id was made there. Nothing was "
                   u"packed.";
    host.showMessage(message);
    writer.releaseWriter();
    return PlanResult::OutputExists;
  }
  // With no png name in the options, the package id text is used.
  plan.pngName = options.pngName.empty() ? writer.idText() : options.pngName;

  writer.setPngEncoding(options.pngEncoding);
  // A sealed package's header holds the marker, not the password.
  writer.setSeal(options.seal ? options.password : std::nullopt, options.sealParams);
  // The header is sized from a copy whose password is swapped for the sealed marker when sealing,
  // so its length matches what the header holds. WipeOnExit wipes the copy on every return below.
  PackOptions sizing = options;
  const WipeOnExit<std::optional<std::u16string>> wipeSizing(sizing.password);
  if (options.seal) {
    wipePasswordText(sizing.password);
    sizing.password = sealedPasswordMarker();
  }
  PackageDimensions dimensions;
  const PlanResult sized = planDimensions(writer.totalStreamLength(), sizing, dimensions);
  if (sized != PlanResult::Planned) {
    writer.releaseWriter();
    return sized;
  }
  // beginPackage gets the real options password, not the sizing copy. A failure here is reported
  // as PlanOutOfMemory.
  if (!writer.beginPackage(dimensions.piece.width, dimensions.piece.height,
                           dimensions.last.width, dimensions.last.height, options.alpha,
                           options.sixteenBit, options.fullEncryption, options.password,
                           plan.outputFolder, plan.pngName)) {
    writer.releaseWriter();
    return PlanResult::PlanOutOfMemory;
  }
  // The plan records the full piece's sides; the last piece's sides went only to beginPackage.
  plan.outputWidth = dimensions.piece.width;
  plan.outputHeight = dimensions.piece.height;
  return PlanResult::Planned;
}

}  // namespace pixcrate
