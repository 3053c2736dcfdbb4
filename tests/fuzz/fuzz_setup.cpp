// The set-up check: whatever a client sends before and as its connection
// set-up message, in either byte order, with requests behind it.
#include "fuzz_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzSession session(false, false);
  session.clientSends(data, size);
  session.clientReads();
  return 0;
}
