// The checks at the entry of every test, before anything is selected or published.
#ifndef TARVIK_MEASURE_ENTRY_CHECK_H
#define TARVIK_MEASURE_ENTRY_CHECK_H

namespace tarvik {

// Which checks a test makes, each in this order.
enum class test_entry {
  // The latency test: the host, then the cancel flag.
  latency,
  // The download and upload tests: the host, then the length, then the cancel flag.
  throughput,
  // The full run: the host, then the length; then it re-arms the library (clears the
  // cancel request and the last error) and looks at the cancel flag again, so that a
  // cancel that lands in between is honoured.
  full_run,
};

// True when the test may run. False with the message written when it must not; a
// failed argument check changes nothing else. duration_ms is not looked at for the
// latency test.
bool entry_checks_pass(test_entry kind, const char *host, int duration_ms);

}  // namespace tarvik

#endif
