// libFuzzer target: arbitrary bytes as the entry stream of a well-formed
// piece, so that names, record lengths, sizes and slice boundaries reach
// the extractor without first having to survive libpng's checksums.
#include <cstdlib>

#include "fuzz_work_dir.h"
#include "package_reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("package-stream-fuzz");
  const pixcrate::fuzz::ReaderOutcome outcome =
      pixcrate::fuzz::readPackageStream(data, size, work.fresh());
  work.fresh();
  if (outcome.stalled || outcome.escaped) std::abort();
  return 0;
}
