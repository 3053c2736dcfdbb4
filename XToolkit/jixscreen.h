// The remote-control library's visible aids: a telepointer (a second
// pointer showing where a remote party points, as an XInput 2 master
// pointer or as a shaped window), highlighting a position or a rectangle
// by inverting drawing that undoes itself, a crosshair across a drawable,
// letting the user pick a window with the mouse, an input-only window, and
// the library's answer to mapping changes.
//
// Ownership: a JixTelepointer is the caller's; what it holds on the server
// (the master pointer, or the window and the pixels it allocated) goes
// with jixFreeTelepointer. Windows made here are the caller's. The
// highlights grab the server while they draw and sleep on the calling
// thread; the window selection holds a pointer grab until the click. Calls
// on one display come from one thread.
#pragma once

#include "XToolkit/jixdisplay.h"

enum : int {
  jixTelepointerNone = 0,
  jixTelepointerMaster = 1, // an XInput 2 master pointer
  jixTelepointerWindow = 2,
};

struct JixTelepointer {
  int kind;
  int screen;
  int visible;
  int xiMajorOpcode;   // master pointer
  unsigned masterId;   // master pointer
  Window window;       // window
  Colormap colormap;   // window
  uint16_t hotX, hotY; // window
  uint16_t depth;      // window
  unsigned long foreground, background;
  int pixelsAllocated; // the two pixels are the library's in the colormap
};

// Where a hidden master-pointer telepointer waits.
constexpr int jixTelepointerParking = 16384;

int jixCreateTelepointer(Display *display, int screen, const char *name, Window parent, int depth,
                         Visual *visual, Colormap colormap, int shaped, JixTelepointer *pointer);
int jixAllocTelepointerColors(Display *display, JixTelepointer *pointer, XColor *foreground,
                              XColor *background);
void jixSetTelepointerPixels(Display *display, JixTelepointer *pointer, unsigned long foreground,
                             unsigned long background);
void jixSetTelepointerPixmaps(Display *display, JixTelepointer *pointer, unsigned width,
                              unsigned height, Pixmap picture, Pixmap mask, int hotX, int hotY);
void jixShowTelepointer(Display *display, JixTelepointer *pointer, int x, int y);
void jixHideTelepointer(Display *display, JixTelepointer *pointer);
int jixHasTelepointer(const JixTelepointer *pointer);
int jixIsTelepointerVisible(const JixTelepointer *pointer);
Window jixGetTelepointerWindow(const JixTelepointer *pointer);
void jixFreeTelepointer(Display *display, JixTelepointer *pointer);

void jixHighlightPosition(Display *display, int screen, int x, int y);
void jixHighlightGeometry(Display *display, int screen, int x, int y, unsigned width,
                          unsigned height);
void jixDrawCrosshair(Display *display, Drawable drawable, int x, int y);
// Button 0: any button.
Window jixLetUserSelectWindow(Display *display, int ignored, unsigned button);
Window jixLetUserSelectAppWindow(Display *display, int ignored, unsigned button);
Window jixCreateInputOnlyWindow(Display *display, Window parent, int x, int y, unsigned width,
                                unsigned height, long eventMask);
void jixRefreshMapping(XMappingEvent *event);
