// Per-display services: extension presence, screens, screen-saver and power
// settings, and the texts that name displays and resource ids.
//
// Ownership: texts returned here are either the connection's own, a static
// buffer overwritten by the next call, or a TempString, as said per
// function. Main thread only.
#pragma once

#include "Base/error.h"

#include <X11/Xlib.h>

// The parts of "[protocol/][host]:display[.screen]"; "host::display" is
// the DECnet form.
struct XDisplayNameParts {
  char protocol[32];
  char host[256];
  int display;
  int screen;
  bool decnet;
};

bool parseXDisplayName(const char *name, XDisplayNameParts *parts);

const char *describeXDisplay(struct _XDisplay *display);
const char *getXDisplayName(Display *display); // static buffer of 256 bytes
int getXDisplayNumber(Display *display);
const char *describeXResourceID(XID id); // TempString
XID getXIDBaseMask(Display *display);
XID getXIDResourceMask(Display *display);
// The number after the name's last ':' (the screen part is not read); 0
// without a name or a ':'.
int getPortInXDisplayName(const char *name);

// The library's codes record of the extension, or null; asks the server
// only for extensions not initialised on the display yet.
XExtCodes *xextHasExtension(Display *display, const char *name);
int getXDisplayScreenNumber(Display *display, Window window);
// The version the display's server answers for SHAPE and for SYNC, as
// major × 64 + minor; 0 when it lacks the extension or does not answer.
uint16_t getXShapeVersion(Display *display);
uint16_t getXSyncVersion(Display *display);

struct XScreenSaverSettings {
  int32_t timeout;
  int32_t interval;
  int32_t preferBlanking;
  int32_t allowExposures;
  uint8_t dpmsPresent;
  uint8_t dpmsMajorOpcode;
  uint8_t dpmsEnabled;
  uint16_t dpmsPowerLevel;
  uint16_t dpmsStandby, dpmsSuspend, dpmsOff;
  uint8_t fbpmPresent;
  uint8_t fbpmEnabled;
  uint16_t fbpmLevel;
};

Error getXScreenSaverSettings(Display *display, XScreenSaverSettings *settings);
void setXScreenSaverSettings(Display *display, const XScreenSaverSettings *settings);
Error copyXScreenSaverSettings(Display *from, Display *to);
void resetXScreenSaverAndPowerManagement(Display *display, const XScreenSaverSettings *settings);
void jixResetScreenSaver(Display *display);
Error jixResetScreenSaverAndPowerManagement(Display *display);
void jixActivateScreenSaver(Display *display);

// "X error %s %s in %s #%u from %s" for the error event, as a TempString.
const char *describeXError(const XErrorEvent *event);
// Who names requests in describeXError; without one, the X library's
// error database names the core requests and numbers the others.
using XRequestNamer = const char *(*)(int major, int minor);
void setXRequestNamer(XRequestNamer namer);
