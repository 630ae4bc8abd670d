// libFuzzer target: arbitrary bytes as the plaintext of a sealed package
// (in either layout: one stream, or runs), sealed as a writer seals it (or
// damaged on purpose), so that the sealed reader's record parser, its
// padding check and its refusals all meet hostile input.
#include <cstdlib>

#include "fuzz_work_dir.h"
#include "package_reader_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("sealed-stream-fuzz");
  const pixcrate::fuzz::ReaderOutcome outcome =
      pixcrate::fuzz::readSealedStream(data, size, work.fresh());
  work.fresh();
  if (outcome.stalled || outcome.escaped) std::abort();
  return 0;
}
