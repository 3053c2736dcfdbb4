// Fail-safe display connections, display targets and the process's X error
// handling.
//
// Ownership: a target is the caller's (on its stack as a rule); the open
// reads it during the call only. A display opened here is its opener's,
// closed with XfsCloseDisplay. The error-swallowing stack and the marker
// flag are process-wide; main thread only.
#pragma once

#include "Base/error.h"

#include <X11/Xlib.h>

struct XDisplayTarget {
  const char *displayName;
  uint64_t connectTimeout; // ms, the whole open from its start to the deadline
  const char *authorizationName; // null: the authority file decides
  const char *authorizationData;
  int authorizationDataLength;
  uint8_t impervious; // the connection prefix carries the marker
  uint8_t synchronize;
  uint64_t secondTimeout;      // kept with the target; the open does not read it
  int authorizationNameLength; // 0 with a name: its strlen
  uint8_t secondImpervious;
  uint32_t reserved[2];
};

// Non-zero while a fail-safe open asking for the marker runs.
extern int imperviousXOpenDisplay;

constexpr size_t maxXErrorSwallowDepth = 16;

void initXDisplayTarget(XDisplayTarget *target);
Error XfsOpenDisplay(const XDisplayTarget *target, const char *programName,
                     struct _XDisplay **display);
int XfsCloseDisplay(struct _XDisplay *display);
int isXDisplayImpervious(struct _XDisplay *display);

// Swallow the X errors of the display's requests made from now until the
// matching unignoreXErrors, which answers 1 when one came in between (an
// error of an earlier request, flushed without waiting, arriving meanwhile
// is reported as any other). Calls nest: an inner stretch
// never clears what an outer one has seen, and an error in the inner
// stretch counts for the outer stretches of the same display too.
void ignoreXErrors(struct _XDisplay *display);
int unignoreXErrors();

int onXCoreError(struct _XDisplay *display, XErrorEvent *event);
int onXExtensionError(struct _XDisplay *display, const char *extension, const char *reason);
