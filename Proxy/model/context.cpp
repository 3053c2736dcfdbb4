#include "Proxy/model/context.h"

#include "Proxy/model/upcalls.h"

#include "Base/logging.h"
#include "Base/process.h"

#include <bit>
#include <cstdlib>
#include <cstring>

XProxy proxy;
static DisplayContext theDisplayContext;
DisplayContext *const displayContext = &theDisplayContext;

namespace {
const char resetCode[] = "Reset";
} // namespace

void resetXMetaDisplay() {
  DisplayContext &d = *displayContext;
  d.maxRequestSize = 0x3fffc;
  d.maxBigRequestSize = 0xffffffff;
  d.screens = nullptr;
  d.screenCount = 0;
  d.headCount = 0;
  d.resourceIdMask = 0xfffff;
  // The mask's one bits and its trailing zeros.
  d.clientIdShift =
      static_cast<uint32_t>(std::popcount(d.resourceIdMask) + std::countr_zero(d.resourceIdMask));
  d.pointerHead = nullptr;
  d.pointerX = d.pointerY = 0;
  d.pointerMoves = {};
  d.motionBufferSize = 0xffffffff;
  d.minKeycode = d.maxKeycode = 0;
  d.keycodeCount = 248;
  d.focusHead = nullptr;
  d.focusWindow = d.focusRevertTo = d.focusTime = 0;
  d.proxyDisplayName[0] = 0;
  d.pixmapFormatCount = 0;
  proxy.protocolMajorVersion = 11;
  proxy.protocolMinorVersion = 0;
  proxy.buttonCount = 32;
  proxy.headsPerScreen = 0;
  proxy.restrictedHeads = 0;
  proxy.serverImageFormat = {};
}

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
