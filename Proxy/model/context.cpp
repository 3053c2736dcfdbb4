#include "Proxy/model/context.h"

#include "Proxy/model/upcalls.h"

#include "Base/logging.h"
#include "Base/process.h"

#include <cstdlib>
#include <cstring>

XProxy proxy;
static DisplayContext theDisplayContext;
DisplayContext *displayContext = &theDisplayContext;

namespace {
const char resetCode[] = "Reset";
} // namespace

void markXProxyForExit(const char *reason) {
  proxy.exitReason = reason;
  quitOrderLoop(toWord(reason));
}

void markXProxyForReset(const char *reason) {
  logXHint("Resetting %s (#%u, %s, noReset=%d, delay=%us)...", getProgramName(),
           proxy.resetCount + 1u, reason, proxy.noReset ? 1 : 0,
           static_cast<unsigned>(proxy.resetDelay));
  quitOrderLoop(toWord(resetCode));
}

void exitXProxyNow(const char *reason, int code) {
  if (upcalls.exit)
    upcalls.exit(reason, code);
  exit(code);
}

void freeXCredentials(XCredentials *credentials) {
  if (!credentials)
    return;
  if (credentials->data)
    explicit_bzero(credentials->data, credentials->dataLength);
  free(credentials->name);
  free(credentials->data);
  *credentials = {};
}
