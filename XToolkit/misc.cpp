#include "XToolkit/misc.h"

#include "Base/filesys.h"
#include "XToolkit/fbpm.h"
#include "XToolkit/jixlib.h"

#include <X11/Xmd.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/sync.h>

#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Digits only, into *value; false for none or for a value above `limit`.
bool readNumber(const char *from, const char *to, int limit, int *value) {
  if (from == to)
    return false;
  long v = 0;
  for (const char *p = from; p < to; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + (*p - '0');
    if (v > limit)
      return false;
  }
  *value = static_cast<int>(v);
  return true;
}

} // namespace

bool parseXDisplayName(const char *name, XDisplayNameParts *parts) {
  if (!name)
    return false;
  *parts = XDisplayNameParts{};
  const char *colon = strrchr(name, ':');
  if (!colon)
    return false;
  // A protocol is a word before a '/' that comes before the host.
  const char *host = name;
  if (const char *slash = static_cast<const char *>(memchr(name, '/', colon - name))) {
    size_t n = static_cast<size_t>(slash - name);
    if (n >= sizeof parts->protocol)
      return false;
    memcpy(parts->protocol, name, n);
    host = slash + 1;
  }
  const char *hostEnd = colon;
  // "host::N" is DECnet, but "::1:0" (an IPv6 host) is not.
  if (hostEnd > host && hostEnd[-1] == ':' && !memchr(host, ':', hostEnd - 1 - host)) {
    parts->decnet = true;
    --hostEnd;
  }
  size_t n = static_cast<size_t>(hostEnd - host);
  if (n >= sizeof parts->host)
    return false;
  memcpy(parts->host, host, n);
  const char *number = colon + 1;
  const char *dot = strchr(number, '.');
  const char *end = number + strlen(number);
  if (!readNumber(number, dot ? dot : end, 65535, &parts->display))
    return false;
  if (dot && !readNumber(dot + 1, end, 65535, &parts->screen))
    return false;
  return true;
}

const char *describeXDisplay(struct _XDisplay *display) {
  const char *name = XDisplayName(XDisplayString(display));
  if (strncmp(name, "localhost:", 10) == 0)
    return name + 9;
  if (strncmp(name, "unix:", 5) == 0)
    return name + 4;
  return name;
}

const char *getXDisplayName(Display *display) {
  static char result[256];
  const char *name = XDisplayName(XDisplayString(display));
  const char *rest = nullptr;
  if (name[0] == ':')
    rest = name;
  else if (strncmp(name, "unix:", 5) == 0)
    rest = name + 4;
  else if (strncmp(name, "localhost:", 10) == 0)
    rest = name + 9;
  if (rest)
    snprintf(result, sizeof result, "%s%s", getHostname(), rest);
  else
    snprintf(result, sizeof result, "%s", name);
  return result;
}

int getXDisplayNumber(Display *display) {
  const char *colon = strrchr(getXDisplayName(display), ':');
  return colon ? atoi(colon + 1) : 0;
}

const char *describeXResourceID(XID id) {
  char *text = newTempString(20);
  snprintf(text, 20, id >= 1000 ? "0x%lx" : "%lu", static_cast<unsigned long>(id));
  return text;
}


int getPortInXDisplayName(const char *name) {
  const char *colon = name ? strrchr(name, ':') : nullptr;
  return colon ? atoi(colon + 1) : 0;
}

XExtCodes *xextHasExtension(Display *display, const char *name) {
  if (!display || jixIsDisplayBroken(display))
    return nullptr;
  if (XExtCodes *codes = jixFindInitialisedExtension(display, name))
    return codes;
  return XInitExtension(display, name);
}

namespace {

uint16_t versionCode(int major, int minor) {
  if (major < 0 || minor < 0 || minor > 63 || major > 1023)
    return 0;
  return static_cast<uint16_t>(major * 64 + minor);
}

} // namespace

uint16_t getXShapeVersion(Display *display) {
  int major = 0, minor = 0;
  if (!xextHasExtension(display, "SHAPE") || !XShapeQueryVersion(display, &major, &minor))
    return 0;
  return versionCode(major, minor);
}

uint16_t getXSyncVersion(Display *display) {
  int major = 0, minor = 0;
  if (!xextHasExtension(display, "SYNC") || !XSyncInitialize(display, &major, &minor))
    return 0;
  return versionCode(major, minor);
}

int getXDisplayScreenNumber(Display *display, Window window) {
  for (int i = 0; i < ScreenCount(display); ++i)
    if (RootWindow(display, i) == window)
      return i;
  return -1;
}

// ---------------------------------------------------------------------------
// Screen saver and power settings

namespace {

bool isDpmsCapable(Display *display) {
  return xextHasExtension(display, "DPMS") && DPMSCapable(display);
}

bool isFbpmCapable(Display *display) {
  return xextHasExtension(display, fbpmExtensionName) && FBPMCapable(display);
}

} // namespace

Error getXScreenSaverSettings(Display *display, XScreenSaverSettings *s) {
  *s = XScreenSaverSettings{};
  int timeout, interval, blanking, exposures;
  XGetScreenSaver(display, &timeout, &interval, &blanking, &exposures);
  s->timeout = timeout;
  s->interval = interval;
  s->preferBlanking = blanking;
  s->allowExposures = exposures;
  XExtCodes *dpms = xextHasExtension(display, "DPMS");
  if (dpms && DPMSCapable(display)) {
    s->dpmsPresent = 1;
    s->dpmsMajorOpcode = static_cast<uint8_t>(dpms->major_opcode);
    CARD16 level = 0;
    BOOL state = 0;
    DPMSInfo(display, &level, &state);
    s->dpmsPowerLevel = level;
    s->dpmsEnabled = state ? 1 : 0;
    CARD16 standby = 0, suspend = 0, off = 0;
    DPMSGetTimeouts(display, &standby, &suspend, &off);
    s->dpmsStandby = standby;
    s->dpmsSuspend = suspend;
    s->dpmsOff = off;
  }
  if (isFbpmCapable(display)) {
    s->fbpmPresent = 1;
    uint16_t level = 0;
    uint8_t state = 0;
    FBPMInfo(display, &level, &state);
    s->fbpmLevel = level;
    s->fbpmEnabled = state ? 1 : 0;
  }
  return nullptr;
}

void setXScreenSaverSettings(Display *display, const XScreenSaverSettings *s) {
  XSetScreenSaver(display, s->timeout, s->interval, s->preferBlanking, s->allowExposures);
  if (s->dpmsPresent && isDpmsCapable(display)) {
    if (s->dpmsEnabled) {
      DPMSEnable(display);
      DPMSForceLevel(display, s->dpmsPowerLevel);
      DPMSSetTimeouts(display, s->dpmsStandby, s->dpmsSuspend, s->dpmsOff);
    } else
      DPMSDisable(display);
  }
  if (s->fbpmPresent && isFbpmCapable(display)) {
    if (s->fbpmEnabled)
      FBPMEnable(display, s->fbpmLevel);
    else
      FBPMDisable(display);
  }
}

Error copyXScreenSaverSettings(Display *from, Display *to) {
  if (from == to)
    return nullptr;
  XScreenSaverSettings settings;
  Error e = getXScreenSaverSettings(from, &settings);
  if (!e)
    setXScreenSaverSettings(to, &settings);
  return e;
}

void resetXScreenSaverAndPowerManagement(Display *display, const XScreenSaverSettings *s) {
  jixResetScreenSaver(display);
  if (s ? s->dpmsPresent : isDpmsCapable(display)) {
    CARD16 level = 0;
    BOOL state = 0;
    if (DPMSInfo(display, &level, &state) && state && level != DPMSModeOn)
      DPMSForceLevel(display, DPMSModeOn);
  }
  if (s ? s->fbpmPresent : isFbpmCapable(display)) {
    uint16_t level = 0;
    uint8_t state = 0;
    if (FBPMInfo(display, &level, &state) && state && level != 0)
      FBPMEnable(display, 0);
  }
}

void jixResetScreenSaver(Display *display) {
  // A warp by nothing counts as user input on the server.
  XWarpPointer(display, None, None, 0, 0, 0, 0, 0, 0);
  XResetScreenSaver(display);
  XFlush(display);
}

Error jixResetScreenSaverAndPowerManagement(Display *display) {
  XScreenSaverSettings settings;
  Error e = getXScreenSaverSettings(display, &settings);
  if (e)
    return e;
  resetXScreenSaverAndPowerManagement(display, &settings);
  XFlush(display);
  return nullptr;
}

void jixActivateScreenSaver(Display *display) {
  XActivateScreenSaver(display);
  XFlush(display);
}

// ---------------------------------------------------------------------------
// Error texts

namespace {

XRequestNamer requestNamer;

constexpr const char *coreErrorNames[] = {
    "0",           "BadRequest", "BadValue",    "BadWindow", "BadPixmap",         "BadAtom",
    "BadCursor",   "BadFont",    "BadMatch",    "BadDrawable", "BadAccess",        "BadAlloc",
    "BadColor",    "BadGC",      "BadIDChoice", "BadName",   "BadLength",          "BadImplementation",
};

const char *nameRequest(Display *display, int major, int minor) {
  if (requestNamer)
    if (const char *name = requestNamer(major, minor))
      return name;
  char *text = newTempString(64);
  if (major < 128) {
    char key[16];
    snprintf(key, sizeof key, "%d", major);
    XGetErrorDatabaseText(display, "XRequest", key, "", text, 64);
    if (text[0])
      return text;
  }
  snprintf(text, 64, "%d.%d", major, minor);
  return text;
}

} // namespace

void setXRequestNamer(XRequestNamer namer) { requestNamer = namer; }

const char *describeXError(const XErrorEvent *event) {
  const char *name;
  char other[80];
  if (event->error_code < std::size(coreErrorNames))
    name = coreErrorNames[event->error_code];
  else {
    XGetErrorText(event->display, event->error_code, other, sizeof other);
    name = other;
  }
  const char *request = nameRequest(event->display, event->request_code, event->minor_code);
  char *text = newTempString(256);
  snprintf(text, 256, "X error %s %s in %s #%u from %s", name,
           describeXResourceID(event->resourceid), request,
           static_cast<unsigned>(event->serial), describeXDisplay(event->display));
  return text;
}
