// One pack with recovery pngs, then random losses and damage, then a
// restore: shared by the recovery fuzz target and its replay in the tests.
//
// Input layout (bytes past the end read as 0):
//
//   format    bit 0 alpha, bit 1 16-bit, bit 2 Full, bit 3 a password
//   size      width = 4 + byte mod 24, height = 4 + next byte mod 24 (fixed size)
//   recovery  1 + byte mod 4 recovery pngs
//   files     1 + byte mod 3 files, each a size byte (× 37) and a pattern byte
//   then damage operations until the input ends, 3 bytes each:
//     png     which png (pieces, then recovery pngs), modulo their number
//     action  bits 0-1: 0 delete, 1 truncate, 2 flip a byte, 3 rewrite the
//             png with one pixel byte changed (valid, other pixels)
//     where   the position for truncate and flip, as a fraction of the file
//
// The restore must give the packed tree exactly when every group lost no
// piece or lost at most as many pngs as it has recovery pngs; otherwise it
// must restore nothing, and say so whenever the reader still finds the
// package among the pngs. A damaged png that claims the number of a piece
// in a group without recovery pngs counts as lost there too: that group
// keeps no hash to tell it from the real piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pixcrate::fuzz {

// Empty when the case behaved; else what went wrong.
std::string runRecoveryCase(const uint8_t* data, size_t size, const std::u16string& workDir);

}  // namespace pixcrate::fuzz
