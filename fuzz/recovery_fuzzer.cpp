// libFuzzer target: a package packed with recovery pngs, then pngs deleted,
// truncated, flipped or re-encoded with other pixels as the input says; the
// restore must be exact within the guarantee and restore nothing beyond it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_work_dir.h"
#include "recovery_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("recovery-fuzz");
  const std::string failure = pixcrate::fuzz::runRecoveryCase(data, size, work.fresh());
  work.fresh();
  if (!failure.empty()) {
    work.remove();
    std::fprintf(stderr, "recovery case failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
