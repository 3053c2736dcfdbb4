#include "XToolkit/fbpm.h"

#include "XToolkit/jixlib.h"
#include "XToolkit/misc.h"

#include <X11/extensions/Xext.h>

namespace {

enum : uint8_t {
  fbpmGetVersion = 0,
  fbpmCapable = 1,
  fbpmEnable = 4,
  fbpmDisable = 5,
  fbpmInfo = 7,
};

// The extension's major opcode, or 0 after reporting it missing.
int majorOpcode(Display *display) {
  XExtCodes *codes = xextHasExtension(display, fbpmExtensionName);
  if (!codes) {
    XMissingExtension(display, fbpmExtensionName);
    return 0;
  }
  return codes->major_opcode;
}

int roundTrip(Display *display, uint8_t minor, uint8_t reply[32]) {
  int major = majorOpcode(display);
  if (!major)
    return 0;
  uint8_t request[8] = {static_cast<uint8_t>(major), minor};
  // Only the version query carries a body (the client's version, 1.0).
  size_t length = 4;
  if (minor == fbpmGetVersion) {
    storeField<uint16_t>(request + 4, 1);
    length = 8;
  }
  return jixRoundTrip(display, request, length, reply);
}

} // namespace

int FBPMQueryExtension(Display *display, int *firstEvent, int *firstError) {
  XExtCodes *codes = xextHasExtension(display, fbpmExtensionName);
  if (!codes)
    return 0;
  *firstEvent = codes->first_event;
  *firstError = codes->first_error;
  return 1;
}

int FBPMGetVersion(Display *display, int *major, int *minor) {
  uint8_t reply[32];
  if (!roundTrip(display, fbpmGetVersion, reply))
    return 0;
  *major = loadField<uint16_t>(reply + 8);
  *minor = loadField<uint16_t>(reply + 10);
  return 1;
}

int FBPMCapable(Display *display) {
  uint8_t reply[32];
  if (!roundTrip(display, fbpmCapable, reply))
    return 0;
  return reply[8] ? 1 : 0;
}

int FBPMInfo(Display *display, uint16_t *level, uint8_t *state) {
  uint8_t reply[32];
  if (!roundTrip(display, fbpmInfo, reply))
    return 0;
  *level = loadField<uint16_t>(reply + 8);
  *state = reply[10];
  return 1;
}

int FBPMEnable(Display *display, int level) {
  int major = majorOpcode(display);
  if (!major)
    return 0;
  uint8_t request[8] = {static_cast<uint8_t>(major), fbpmEnable};
  storeField<uint16_t>(request + 4, static_cast<uint16_t>(level));
  return jixQueueRequest(display, request, sizeof request);
}

int FBPMDisable(Display *display) {
  int major = majorOpcode(display);
  if (!major)
    return 0;
  uint8_t request[4] = {static_cast<uint8_t>(major), fbpmDisable};
  return jixQueueRequest(display, request, sizeof request);
}
