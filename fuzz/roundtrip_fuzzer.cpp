// libFuzzer target: a small tree of files and folders and the options to
// pack it with, both derived from the input, packed and restored through
// the jobs; anything but an identical restored tree is a finding.
#include <cstdio>
#include <cstdlib>

#include "fuzz_work_dir.h"
#include "roundtrip_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pixcrate::fuzz::WorkDir work("roundtrip-fuzz");
  const pixcrate::fuzz::RoundTripCase roundTrip = pixcrate::fuzz::decodeRoundTripCase(data, size);
  const pixcrate::fuzz::RoundTripOutcome outcome =
      pixcrate::fuzz::runRoundTrip(roundTrip, work.fresh());
  work.fresh();
  if (!outcome.failure.empty()) {
    work.remove();
    // The reason last, so that it sits right above the stack trace.
    std::fprintf(stderr, "round trip of\n%sfailed: %s\n",
                 pixcrate::fuzz::describeCase(roundTrip).c_str(), outcome.failure.c_str());
    std::abort();
  }
  return 0;
}
