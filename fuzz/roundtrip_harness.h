// One pack-and-restore round trip, shared by the round-trip fuzz target, its
// replay driver and the regression tests.
//
// The input bytes describe a small tree of files and folders and the
// options it is packed with. The tree is written to a work folder, packed
// through the jobs as `pxc pack` packs it, restored through the scanner,
// the extractor and the restore job as `pxc unpack` restores it, and the
// restored tree must equal the original: the same names, folders, contents
// and last-write times, and nothing else.
//
// Input layout (bytes past the end read as 0, so every input is a case):
//
//   format   bit 0 alpha, bit 1 16-bit, bit 2 full encryption,
//            bits 4-7 shape (modulo 5: square, near square, fixed width,
//            fixed height, fixed size)
//   levels   low nibble: pack memory level, high nibble: restore memory
//            level (each modulo 9)
//   width, height   1 + byte modulo 48
//   password        low nibble 0: none, 1: empty, n >= 2: n - 1 UTF-16
//                   units follow, two bytes each, any values; bit 4: the
//                   first restore is answered with a wrong password
//                   (bit 5: declined instead), and must restore nothing
//   png name        0: the package id; n: n modulo 13 name characters follow
//   clock           4 bytes of tick count (the scramble seed), then year,
//                   month, day, hour, minute, second, millisecond (2 bytes)
//                   of the package stamp, each folded into its valid range
//   rotation        the pieces are handed to the scanner starting here
//   entries, until the input ends or the tree is full (12 entries, folders
//   4 deep, 32 KiB of contents; a fixed size gets taller where it would
//   otherwise take more than 16 pngs):
//     op      bits 0-1: 0, 1 file, 2 folder (the next entries go inside
//             it), 3 end of the current folder (ignored at the top);
//             bit 6 on a top-level entry: not dropped
//     name    a length byte (1 + byte modulo 12), then one byte per
//             character, an index into a fixed alphabet that holds
//             non-ASCII letters, a character outside the BMP and, on
//             POSIX, capitals and the characters Windows refuses
//     file    a size byte (0-15: one of the sizes around the 32 bytes kept
//             in the record; 16-239: byte - 16; 240-255: 1 to 16 KiB), a
//             content byte (0: all zeros, 1: all 0xFF, else a pattern
//             seeded by it), then 2 bytes of last-write time
//     folder  2 bytes of last-write time
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/plan.h"
#include "platform/platform.h"

namespace pixcrate::fuzz {

struct TreeItem {
  std::u16string path;  // below the input folder, '/' between names
  bool folder = false;
  std::vector<uint8_t> content;  // files only
  platform::FileTime lastWrite = 0;
};

struct RoundTripCase {
  PackOptions options;  // outputParent is set by the run
  int restoreMemoryLevel = 4;
  bool wrongPasswordFirst = false;
  bool declinePasswordFirst = false;  // with wrongPasswordFirst: no answer at all
  platform::LocalTime stamp;
  uint32_t ticks = 0;
  size_t pieceRotation = 0;
  // Which piece is changed afterwards, which byte and which bit (a hash of
  // the whole input).
  uint32_t damage = 0;
  std::vector<TreeItem> items;         // every folder before what it holds
  std::vector<std::u16string> dropped;  // top-level names, in drop order
};

RoundTripCase decodeRoundTripCase(const uint8_t* data, size_t size);

// Options and tree, for a finding's report.
std::string describeCase(const RoundTripCase& c);

struct RoundTripOutcome {
  // The options cannot hold the package (a fixed size below the header),
  // and the pack refused it as it should.
  bool refused = false;
  // Empty when the round trip was exact; else what went wrong first.
  std::string failure;
};

// Runs the case in `workDir`, an empty folder it may fill.
RoundTripOutcome runRoundTrip(const RoundTripCase& c, const std::u16string& workDir);

}  // namespace pixcrate::fuzz
