// The real X server, the master display, and the server-side state of the
// meta screens; and the helpers the proxy uses on its own connections to
// real X servers and on display names.
//
// Ownership: static result texts (noted per function) are overwritten by
// the next call; heap results are the caller's to free. The default-GC
// cache is kept in the DisplayContext per display and goes with its
// display. Main thread only.
#pragma once

#include "Base/error.h"
#include "Proxy/wire/records.h"
#include "XToolkit/misc.h"

#include <X11/Xlib.h>

Error setupXProxyDisplay(int reset);
Error setupXProxyRootWindows(int first);
void removeXProxyResources();
const char *getXServerVendor();
uint32_t getXServerRelease();

// Capabilities of a real display.
Error isXDisplaySupportingSharedMem(Display *display);
bool isXDisplaySupportingDoubleBuffering(Display *display, int *major, int *minor);
int isXDisplaySupportingMultiBuffering(Display *display);

// Hosts and display names.
constexpr unsigned displayLookupDeadlineMs = 10000;
const char *getXDisplayHostname(Display *display); // static, 256 bytes
bool isXDisplayRemote(Display *display);
// The result is the name itself or a static text of 256 bytes.
Error resolveXDisplayName(const char *name, const char **result);
const char *findFasterXDisplayName(const char *name);
bool getXDisplayNameValues(const char *name, char **host, int *displayNumber, int *screenNumber,
                           int *family);
const char *getXServerInXDisplayName(const char *name); // static, 1,024 bytes
const char *resolveHostName(const char *host);          // static
const char *getXServerHostOfName(const char *name);     // static
bool sameXServer(const char *a, const char *b);

// Per-display resources and values.
GC getXDefaultGC(Display *display, int screenNumber, int depth);
// Frees every display's GCs now (each display frees its own as it closes).
void dropXDefaultGCs();
void xGetBlackAndWhitePixel(Display *display, Colormap colormap, unsigned long *black,
                            unsigned long *white);
Error allocAllXColorCells(Display *display, Colormap colormap, unsigned long **pixels,
                          int *count);
Error getXWindowProperty(Display *display, Window window, Atom property, uint8_t **data,
                         unsigned long *count, Atom *type, int *format);
void copyXWindowProperty(Display *from, Window fromWindow, Atom fromProperty, Display *to,
                         Window toWindow, Atom toProperty);
void copyXWindowProperties(Display *from, Window fromWindow, Display *to, Window toWindow);
// Whether a property of that type and format cannot hold a resource id.
bool isXPropertyFreeOfXids(Atom type, int format);
// As copyXWindowProperties, leaving out every property that may hold the
// ids of the source's resources.
void copyXWindowPropertiesWithoutXids(Display *from, Window fromWindow, Display *to,
                                      Window toWindow);
void setXScreenCenter(Display *display, Window window, int x, int y);
// Makes the server expose each rectangle of the window anew: a child with
// no background is mapped there and destroyed at once, so that what lies
// beneath it gets Expose events and repaints.
void refreshXWindow(Display *display, Window window, const XRectangle *rectangles, int count);
Time getXDisplayTime(Display *display);
Window *getXDisplayAtomOwner(Display *display, int *count);

struct XSharedMem {
  int32_t id;
  void *address;
  bool removed; // the id went already: the segment lives while attached
};
XSharedMem *allocXSharedMem(size_t size, bool readOnly);
// Removes the segment's id at once, so that the system frees it when its
// last attachment goes, whatever becomes of the proxy; others may still
// attach it by the id until then.
void removeXSharedMemId(XSharedMem *segment);
// Detaches, removes the id unless it went already, and frees the record.
void freeXSharedMem(XSharedMem *segment);

int Xmm2int(double value);
void xwmSetWindowName(Display *display, Window window, const char *format, ...)
    ZELVO_PRINTF(3, 4);

// Opens the master display of the real server within `timeout`, trying the
// faster local form of the name first.
Error openXProxyDisplay(const char *name, uint64_t timeout, struct _XDisplay **display);
