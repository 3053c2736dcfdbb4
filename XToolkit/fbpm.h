// Client side of the frame-buffer power management extension "FBPM".
//
// The extension's codes live in the X library's own list of a display's
// initialised extensions (xextHasExtension), so they go with the display
// and need no record of ours. Main thread only.
#pragma once

#include "Base/base.h"

#include <X11/Xlib.h>

constexpr char fbpmExtensionName[] = "FBPM";

// 1 when the server has "FBPM", with its first event and first error.
int FBPMQueryExtension(Display *display, int *firstEvent, int *firstError);
// One round trip each; 0 without a reply (and, without the extension,
// after reporting it missing).
int FBPMGetVersion(Display *display, int *major, int *minor);
int FBPMCapable(Display *display);
int FBPMInfo(Display *display, uint16_t *level, uint8_t *state);
// Queued; 0 without the extension.
int FBPMEnable(Display *display, int level);
int FBPMDisable(Display *display);
