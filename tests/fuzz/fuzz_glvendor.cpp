// The renderer's vendor-private commands on their own: the input is taken
// as a sequence of (code, payload) pairs, each payload an exact-size copy
// so that the sanitizer sees any read past it, run on a renderer
// connection whose entry points are the table's stubs and whose share
// group keeps the ids the commands record. Codes are drawn mostly from the
// served rows, now and then any value.
#include "Base/logging.h"
#include "Proxy/wire/glcommands.h"
#include "Xext/glxdirect.h"
#include "Xext/glxrendervendor.h"
#include "Xext/glxserve.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    logHook = [](LogType *, const char *, int, const char *) {};
    return true;
  }();
  (void)quiet;
  static DGLConnection *connection = [] {
    auto *c = static_cast<DGLConnection *>(calloc(1, sizeof(DGLConnection)));
    stubGLEntryPoints(&c->gl);
    c->currentTag = 1;
    return c;
  }();
  GLXShareGroup *group = joinGLXShareGroupOf(nullptr);
  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes()) {
    uint32_t code = input.ConsumeBool()
                        ? glVendorCommands[input.ConsumeIntegralInRange<size_t>(0, glVendorCommandCount - 1)].code
                        : input.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> payload =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 512));
    DGLVendorRun run{nullptr, group, true, 0};
    dGLVendorPrivate(connection, 1, code, payload.data(), payload.data() + payload.size(), run);
  }
  leaveGLXShareGroup(group);
  return 0;
}
