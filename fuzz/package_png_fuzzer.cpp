// libFuzzer target: arbitrary bytes as a package png, through the scanner
// and, when they form a complete package, the extractor.
#include <cstdlib>

#include "fuzz_work_dir.h"
#include "package_reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("package-png-fuzz");
  const pixcrate::fuzz::ReaderOutcome outcome =
      pixcrate::fuzz::readPackagePng(data, size, work.fresh());
  work.fresh();
  if (outcome.stalled || outcome.escaped) std::abort();
  return 0;
}
