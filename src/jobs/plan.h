// Dimension planning: collects a drop, decides where the pngs go and what
// they are called, works out their dimensions from the shape rule and the
// size of the package, and begins the package in the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/package/package_writer.h"
#include "engine/sealed/sealing_writer.h"
#include "jobs/collection.h"
#include "jobs/host.h"

namespace pixcrate {

enum class ShapeMode : int {
  Square = 0,
  NearSquare = 1,
  FixedWidth = 2,
  FixedHeight = 3,
  FixedSize = 4,
};

enum class PlanResult : int {
  Planned = 0,
  PlanOutOfMemory = 1,
  NothingToPlan = 2,
  CollectionCancelled = 3,
  PngTooSmall = 4,
  TooManyEntries = 5,
  TooManyPieces = 6,
  PasswordTooLong = 7,   // more units than the header's 16-bit length can count
  DuplicateNames = 8,    // two dropped items of one name (the host heard which)
  OutputExists = 9,      // the package folder is there already (the host heard which)
  SealNeedsPassword = 10,  // a sealed package was asked for without a password
  TooManyRecoveryPngs = 11,  // more recovery pngs asked than fit the planned pngs
};

// The message a front end shows for a refusal; empty for the results that
// show nothing or that were reported through the host already.
std::u16string planResultText(PlanResult result);

// The memory level that sizes a job's steps: 0..7 for 2^level rows, or a
// whole png at once.
constexpr int kMemoryLevelMax = 8;

// The options a pack is made with, filled by the front end.
struct PackOptions {
  ShapeMode shapeMode = ShapeMode::Square;  // any other value counts as Square
  int width = 640;                          // 1..kMaxDimension
  int height = 480;
  bool alpha = true;
  bool sixteenBit = true;
  bool fullEncryption = false;
  int memoryLevel = 4;                     // 0..kMemoryLevelMax
  PngEncoding pngEncoding;                 // Standard unless the front end asks
  std::optional<std::u16string> password;  // empty means none
  // Seal the package with the password (engine/sealed/sealed_format.h): the
  // files are encrypted and authenticated, and only the password opens
  // them. Needs a password.
  bool seal = false;
  SealParams sealParams;  // the key derivation's costs and the chunk length
  std::u16string pngName;                  // empty: the package id text
  // Folder that receives the package folder; empty: the folder of the
  // first dropped path, next to the dropped items.
  std::u16string outputParent;
  // Recovery pngs written after the pieces: a count, or a percentage of the
  // pieces rounded up when the count is 0 (both 0: none, as before).
  int recoveryCount = 0;
  int recoveryPercent = 0;
  // A checks png beside the pieces (engine/recovery/checks_format.h), so
  // that a reader finds any change to any piece; off: the package exactly
  // as the original format writes it.
  bool checks = true;
  // Items left out at the front end's asking (see CollectionFilter); empty:
  // none. Used by PackJob::run.
  CollectionFilter exclude;
};

struct PackagePlan {
  CollectionResult collection;
  int outputWidth = 0;  // dimensions of every piece but possibly the last
  int outputHeight = 0;
  std::u16string outputFolder;  // ends with a separator
  std::u16string pngName;
};

// Collects `droppedPaths` into the writer and begins the package. On
// Planned the writer is ready for the encode job; every other result leaves
// it released. A package is never planned into a folder that exists, so a
// second package of the same id cannot replace the first one's pngs;
// NothingToPlan also covers a drop whose every item was left out.
PlanResult planPackage(const std::vector<std::u16string>& droppedPaths, const PackOptions& options,
                       SealingWriter& writer, JobHost& host, PackagePlan& plan);
// The planning half alone, for a table `plan.collection` says was
// collected from `droppedPaths` (the desktop collects on a worker first).
PlanResult planCollectedPackage(const std::vector<std::u16string>& droppedPaths,
                                const PackOptions& options, SealingWriter& writer, JobHost& host,
                                PackagePlan& plan);

// The planner's arithmetic, exposed for the options estimate and tests.
struct Dimensions {
  int width = 0;
  int height = 0;
};
// (T + H) / bytes per pixel + 1: the pixels one png needs for the whole
// stream plus the header.
int64_t pixelsNeeded(int64_t totalStreamLength, int headerLength, bool alpha, bool sixteenBit);
// (lastUsedBytes + H) / bytes per pixel + 1. lastUsedBytes already holds
// the header, so the last piece gets room for it twice.
uint32_t lastPiecePixels(int64_t lastUsedBytes, int headerLength, bool alpha, bool sixteenBit);
// Largest integer whose square does not exceed v.
uint64_t isqrt(uint64_t v);
// Piece dimensions for `px` pixels by the shape rule (not FixedSize, whose
// dimensions are the options' own).
Dimensions pieceDimensions(ShapeMode shape, int64_t px, int width, int height);
// Last-piece dimensions for `x` pixels, keeping the fixed side of the piece.
Dimensions lastPieceDimensions(ShapeMode shape, uint32_t x, Dimensions piece);

struct PackageDimensions {
  Dimensions piece;  // every piece but possibly the last
  Dimensions last;
  int64_t pieceCount = 0;
  int64_t lastUsedBytes = 0;  // as planPieces gives it
};
// The dimensions of a stream of `totalStreamLength` bytes packed with
// `options`: Planned, PasswordTooLong, PngTooSmall when a piece cannot hold
// more than the header, or TooManyPieces.
PlanResult planDimensions(int64_t totalStreamLength, const PackOptions& options,
                          PackageDimensions& out);

}  // namespace pixcrate
